#pragma once
// The resumable uploads that are not finished yet, in memory: their state, the one request at a
// time that works on each, and the limits on how many there are. Their bytes live in the staging
// folder (tus_staging.hpp).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.hpp"
#include "core/sha256.hpp"
#include "http/http.hpp"

namespace qv {

// Unfinished uploads one address may hold: a phone sending an album two at a time with retries
// needs a handful; each holds memory and, until it expires, disk space.
inline constexpr std::size_t kTusUploadsPerPeer = 64;
// Unfinished uploads in all: the per-address cap times a busy network's senders.
inline constexpr std::size_t kTusUploadsInAll = 1024;
// An unfinished upload is removed this long after its last byte…
inline constexpr std::chrono::seconds kTusExpiry{24 * 3600};
// … or this long after its creation while it has none: a created upload costs two inodes and a
// slot of its peer's, and one that never sends a byte is not coming back.
inline constexpr std::chrono::seconds kTusEmptyExpiry{3600};
// Ended uploads remembered (a HEAD after a lost final reply, a 410 for an expired one).
inline constexpr std::size_t kTusEndedLimit = 1024;

// What an upload was created with; kept beside its bytes so it survives a restart.
struct TusInfo {
  std::int64_t length = 0;
  std::string filename;      // the client's name, reduced to a name
  std::string tag;           // cleaned
  std::string metadata;      // Upload-Metadata as sent (validated), echoed by HEAD
  std::string peer;          // the address that created it
  std::int64_t created = 0;  // seconds since 1970
};

// 128 random bits as 32 lower-case hexadecimal digits.
std::string newTusId();
bool isTusId(std::string_view id);

class TusUpload {
 public:
  TusUpload(std::string id, std::string folder, TusInfo info, std::int64_t offset, std::int64_t lastByte)
      : id(std::move(id)),
        folder(std::move(folder)),
        info(std::move(info)),
        offset_(offset),
        lastByte_(lastByte) {}

  const std::string id;
  const std::string folder;  // the upload folder it was created in
  const TusInfo info;

  // One request at a time works on an upload. Taking the turn from a PATCH that is still
  // receiving aborts its body (a client that reconnected must not wait for its old connection's
  // stall deadline) and waits until it has settled: synced, its offset recorded.
  class Turn {
   public:
    explicit Turn(TusUpload& u) : u_(&u) {}
    Turn(Turn&& o) noexcept : u_(std::exchange(o.u_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn();

   private:
    TusUpload* u_;
  };
  // `body`: the body this request will read (a PATCH), which a later request may abort.
  Turn take(http::BodyReader* body = nullptr);
  // The turn only when nobody holds it (the expiry sweep, which must never cut a transfer).
  std::optional<Turn> tryTake();

  // Whether a request holds the turn now.
  [[nodiscard]] bool busy() const;

  // Bytes on disk (synced); when the last of them arrived (seconds since 1970).
  [[nodiscard]] std::int64_t offset() const;
  [[nodiscard]] std::int64_t lastByte() const;
  void advance(std::int64_t offset, std::int64_t lastByte);
  // Removed (finished, terminated or expired): a request that waited for its turn finds it gone.
  [[nodiscard]] bool gone() const;
  void markGone();

  // The digest of bytes [0, offset), when every one of them went through it in this run; only
  // under the turn.
  std::optional<Sha256> hash;

 private:
  mutable std::mutex mu_;
  std::condition_variable settled_;
  bool busy_ = false;                    // guarded by mu_
  http::BodyReader* running_ = nullptr;  // the body of the PATCH holding the turn; guarded by mu_
  std::int64_t offset_;                  // guarded by mu_
  std::int64_t lastByte_;                // guarded by mu_
  bool gone_ = false;                    // guarded by mu_
};

class TusUploads {
 public:
  enum class Refusal { peer, all };
  struct Ended {
    bool expired = false;  // else finished
    std::int64_t length = 0;
    std::string metadata;
    std::string url;  // of the stored file, when finished
  };

  struct Limits {
    std::size_t perPeer = kTusUploadsPerPeer;
    std::size_t inAll = kTusUploadsInAll;
  };
  TusUploads() = default;
  explicit TusUploads(Limits limits) : limits_(limits) {}

  // Adds a new upload unless its peer or everyone is at the cap.
  Result<std::shared_ptr<TusUpload>, Refusal> add(std::shared_ptr<TusUpload> upload);
  // Adds one found on disk again (no cap: it was admitted before).
  void restore(const std::shared_ptr<TusUpload>& upload);
  [[nodiscard]] std::shared_ptr<TusUpload> find(std::string_view id) const;
  // Removes an upload, remembering how it ended when `ended` is given.
  void remove(std::string_view id, std::optional<Ended> ended = std::nullopt);
  [[nodiscard]] std::optional<Ended> ended(std::string_view id) const;
  [[nodiscard]] std::vector<std::shared_ptr<TusUpload>> all() const;
  // How long after its last byte an upload expires.
  [[nodiscard]] std::chrono::seconds expiry() const { return expiry_.load(); }
  // The same for an upload holding `offset` bytes: never longer than expiry() for an empty one.
  [[nodiscard]] std::chrono::seconds expiryOf(std::int64_t offset) const {
    const std::chrono::seconds e = expiry_.load();
    return offset > 0 ? e : std::min(e, kTusEmptyExpiry);
  }
  void setExpiry(std::chrono::seconds e) { expiry_.store(e); }

 private:
  Limits limits_;
  std::atomic<std::chrono::seconds> expiry_{kTusExpiry};
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<TusUpload>> uploads_;  // guarded by mu_
  std::unordered_map<std::string, Ended> ended_;                         // guarded by mu_
  std::deque<std::string> endedOrder_;                                   // oldest first; guarded by mu_
};

}  // namespace qv
