#pragma once
// The LocalSend protocol's messages (v2.1, and the v1 forms senders still use): this device's
// description, and the checked reading of what a peer sends. Pure: no sockets, no clock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace qv::localsend {

inline constexpr std::uint16_t kPort = 53317;
inline constexpr std::string_view kMulticastGroup = "224.0.0.167";
inline constexpr std::string_view kProtocolVersion = "2.1";

// A device as it describes itself (announcement, register, info).
struct Device {
  std::string alias;
  std::string version;                     // "" for v1 peers
  std::optional<std::string> deviceModel;  // nullable
  std::optional<std::string> deviceType;   // nullable
  std::string fingerprint;
  std::uint16_t port = kPort;
  std::string protocol = "https";  // "http" | "https"
  bool download = false;
  bool announce = false;  // v2 "announce", v1 "announcement"
};

// This device: alias, "2.1", "Linux", `deviceType`, the certificate's fingerprint, port 53317,
// "https", no download API.
Device ownDevice(std::string alias, std::string deviceType, std::string fingerprint);

// The announcement / UDP answer form (with "announce"); the register call's body (without it); the
// answer to register and info (neither port nor protocol); the v1 info answer.
Json announcementJson(const Device& d, bool announce);
Json registerJson(const Device& d);
Json infoJson(const Device& d);
Json infoJsonV1(const Device& d);

// An announcement or register body. Refused: not a JSON object, no text `alias` or `fingerprint`,
// a `port` outside 1..65535, a `protocol` other than "http"/"https". Unknown members are ignored.
Result<Device> parseDevice(std::string_view text);

// One file a sender offers.
struct OfferedFile {
  std::string id;
  std::string fileName;
  std::int64_t size = 0;
  std::string fileType;
  std::string sha256;  // "" when not given
};

struct PrepareRequest {
  std::string alias;  // the sender's, from "info"
  std::vector<OfferedFile> files;
};

// At most this many files in one request: a sender of a whole photo library still fits, a request
// cannot make the session table grow without end.
inline constexpr std::size_t kMaxFiles = 10'000;

// The body of prepare-upload (v2) or send-request (v1): {"info":{"alias",…},"files":{id:{…}}}.
// Refused: not JSON, no object "info" with a text alias, no object "files", a file without a text
// `fileName`, a `size` that is not a whole number ≥ 0, more than kMaxFiles files. A file's `id` is
// its key in "files".
Result<PrepareRequest> parsePrepare(std::string_view text);

}  // namespace qv::localsend
