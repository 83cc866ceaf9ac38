/*
 * Writes this device's description as the JSON forms LocalSend peers read, and turns their bodies
 * into a Device or a PrepareRequest. The writers share one convention: an absent optional becomes
 * null. Both parsers parse without exceptions, test a member's type before converting it, and give
 * an Error at the first required member that fails. No state is kept between calls.
 */
#include "receivers/localsend/protocol.hpp"

#include "core/text.hpp"

namespace qv::localsend {

namespace {

Json nullable(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// A missing key, a null and a value of another type all give nullopt, so the caller alone decides
// whether that is an error or a default.
std::optional<std::string> optionalText(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Port, protocol and the two flags keep the struct's defaults.
Device ownDevice(std::string alias, std::string deviceType, std::string fingerprint) {
  Device d;
  d.alias = std::move(alias);
  d.version = std::string(kProtocolVersion);
  d.deviceModel = "Linux";
  d.deviceType = std::move(deviceType);
  d.fingerprint = std::move(fingerprint);
  return d;
}

Json registerJson(const Device& d) {
  Json j = Json::object();
  j["alias"] = d.alias;
  j["version"] = d.version;
  j["deviceModel"] = nullable(d.deviceModel);
  j["deviceType"] = nullable(d.deviceType);
  j["fingerprint"] = d.fingerprint;
  j["port"] = d.port;
  j["protocol"] = d.protocol;
  j["download"] = d.download;
  return j;
}

Json infoJson(const Device& d) {
  Json j = Json::object();
  j["alias"] = d.alias;
  j["version"] = d.version;
  j["deviceModel"] = nullable(d.deviceModel);
  j["deviceType"] = nullable(d.deviceType);
  j["fingerprint"] = d.fingerprint;
  j["download"] = d.download;
  return j;
}

Json infoJsonV1(const Device& d) {
  Json j = Json::object();
  j["alias"] = d.alias;
  j["deviceModel"] = nullable(d.deviceModel);
  j["deviceType"] = nullable(d.deviceType);
  return j;
}

Json announcementJson(const Device& d, bool announce) {
  Json j = registerJson(d);
  j["announce"] = announce;
  return j;
}

Result<Device> parseDevice(std::string_view text) {
  const Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return Error{"not a JSON object", {}};
  Device d;
  const auto alias = optionalText(doc, "alias");
  const auto fingerprint = optionalText(doc, "fingerprint");
  if (!alias) return Error{"no alias", {}};
  if (!fingerprint) return Error{"no fingerprint", {}};
  d.alias = *alias;
  d.fingerprint = *fingerprint;
  d.version = optionalText(doc, "version").value_or("");
  d.deviceModel = optionalText(doc, "deviceModel");
  d.deviceType = optionalText(doc, "deviceType");
  // An absent port keeps the default 53317, while an explicit null is refused because it is not an
  // integer.
  if (const auto it = doc.find("port"); it != doc.end()) {
    // The type test comes first because get would throw on a string. An unsigned value too big for
    // int64 turns negative and fails the lower bound: 18446744073709551615 reads as -1.
    if (!it->is_number_integer() || it->get<std::int64_t>() < 1 || it->get<std::int64_t>() > 65535)
      return Error{"bad port", {}};
    d.port = static_cast<std::uint16_t>(it->get<std::int64_t>());
  }
  if (const auto it = doc.find("protocol"); it != doc.end()) {
    // The match is exact, so "HTTPS" is refused.
    if (!it->is_string() || (*it != "http" && *it != "https")) return Error{"bad protocol", {}};
    d.protocol = it->get<std::string>();
  }
  // Anything but a JSON true counts as false, the string "true" included; a wrong type here is no
  // error.
  const auto flag = [&](const char* key) {
    const auto it = doc.find(key);
    return it != doc.end() && it->is_boolean() && it->get<bool>();
  };
  d.download = flag("download");
  d.announce = flag("announce") || flag("announcement");
  return d;
}

Result<PrepareRequest> parsePrepare(std::string_view text) {
  const Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return Error{"not a JSON object", {}};
  const auto info = doc.find("info");
  if (info == doc.end() || !info->is_object()) return Error{"no info", {}};
  const auto alias = optionalText(*info, "alias");
  if (!alias) return Error{"no alias", {}};
  const auto files = doc.find("files");
  if (files == doc.end() || !files->is_object()) return Error{"no files", {}};
  // Checked before the reserve below, so a peer's count cannot size the vector beyond kMaxFiles.
  if (files->size() > kMaxFiles) return Error{"too many files", {}};

  PrepareRequest out;
  out.alias = *alias;
  out.files.reserve(files->size());
  // Ids are object keys and so unique, which Sessions::start needs for its map of slots. One bad
  // file refuses the whole request.
  for (const auto& [id, f] : files->items()) {
    if (!f.is_object()) return Error{"bad file " + id, {}};
    OfferedFile file;
    file.id = id;
    const auto name = optionalText(f, "fileName");
    if (!name) return Error{"no fileName for " + id, {}};
    file.fileName = *name;
    const auto size = f.find("size");
    // Zero is allowed, so empty files can be offered.
    if (size == f.end() || !size->is_number_integer() || size->get<std::int64_t>() < 0)
      return Error{"bad size for " + id, {}};
    file.size = size->get<std::int64_t>();
    file.fileType = optionalText(f, "fileType").value_or("");
    // Only the case is changed; prepare tests the form with isSha256Hex before it uses the digest.
    file.sha256 = text::asciiLower(optionalText(f, "sha256").value_or(""));
    out.files.push_back(std::move(file));
  }
  return out;
}

}  // namespace qv::localsend
