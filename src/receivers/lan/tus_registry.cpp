/*
 * Maps ids to shared upload objects under one mutex, while each upload guards its own offset and
 * turn with another. A request finds an upload, takes its turn and then checks gone(), because the
 * previous holder may have ended it meanwhile. Removal drops only the map's reference, so waiting
 * requests still hold a live object.
 */
#include "receivers/lan/tus_registry.hpp"

#include <sys/random.h>

#include <algorithm>

#include "core/text.hpp"

namespace qv {

std::string newTusId() {
  unsigned char raw[16] = {};
  std::size_t got = 0;
  // getrandom may fail when interrupted by a signal or return fewer bytes than asked, so the loop
  // continues until all 16 are filled.
  while (got < sizeof raw) {
    const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string id;
  for (unsigned char b : raw) text::appendHex(id, b, 2);
  return id;
}

bool isTusId(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// ---- TusUpload ----

TusUpload::Turn TusUpload::take(http::BodyReader* body) {
  std::unique_lock lock(mu_);
  while (busy_) {
    // The holder may have changed between wake-ups, so its body is aborted anew; a holder without
    // a body is simply waited for.
    if (running_ != nullptr) running_->abort();  // again for each holder: aborting twice is harmless
    settled_.wait(lock);
  }
  busy_ = true;
  running_ = body;
  return Turn(*this);
}

std::optional<TusUpload::Turn> TusUpload::tryTake() {
  std::lock_guard lock(mu_);
  if (busy_) return std::nullopt;
  busy_ = true;
  return Turn(*this);
}

TusUpload::Turn::~Turn() {
  // A moved-from turn holds null, so the release happens once, by the last owner.
  if (u_ == nullptr) return;
  {
    std::lock_guard lock(u_->mu_);
    u_->busy_ = false;
    u_->running_ = nullptr;
  }
  u_->settled_.notify_all();
}

bool TusUpload::busy() const {
  std::lock_guard lock(mu_);
  return busy_;
}

std::int64_t TusUpload::offset() const {
  std::lock_guard lock(mu_);
  return offset_;
}

std::int64_t TusUpload::lastByte() const {
  std::lock_guard lock(mu_);
  return lastByte_;
}

void TusUpload::advance(std::int64_t offset, std::int64_t lastByte) {
  std::lock_guard lock(mu_);
  offset_ = offset;
  lastByte_ = lastByte;
}

bool TusUpload::gone() const {
  std::lock_guard lock(mu_);
  return gone_;
}

void TusUpload::markGone() {
  std::lock_guard lock(mu_);
  gone_ = true;
}

// ---- TusUploads ----

Result<std::shared_ptr<TusUpload>, TusUploads::Refusal> TusUploads::add(std::shared_ptr<TusUpload> upload) {
  std::lock_guard lock(mu_);
  if (uploads_.size() >= limits_.inAll) return Refusal::all;
  // Counting and inserting share one lock, so two simultaneous creations cannot both take a peer's
  // last place.
  const auto fromPeer = std::count_if(uploads_.begin(), uploads_.end(), [&](const auto& e) {
    return e.second->info.peer == upload->info.peer;
  });
  if (static_cast<std::size_t>(fromPeer) >= limits_.perPeer) return Refusal::peer;
  uploads_.emplace(upload->id, upload);
  return upload;
}

void TusUploads::restore(const std::shared_ptr<TusUpload>& upload) {
  std::lock_guard lock(mu_);
  // Keeps an entry already there: if two requests load the same staged id, both must end up
  // sharing one object and its turn.
  uploads_.try_emplace(upload->id, upload);
}

std::shared_ptr<TusUpload> TusUploads::find(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = uploads_.find(std::string(id));
  return it == uploads_.end() ? nullptr : it->second;
}

void TusUploads::remove(std::string_view id, std::optional<Ended> ended) {
  std::lock_guard lock(mu_);
  uploads_.erase(std::string(id));
  if (!ended) return;
  // Only a new id is queued; ending the same id again replaces its record but keeps its place in
  // the order.
  if (ended_.insert_or_assign(std::string(id), std::move(*ended)).second) endedOrder_.emplace_back(id);
  while (endedOrder_.size() > kTusEndedLimit) {
    ended_.erase(endedOrder_.front());
    endedOrder_.pop_front();
  }
}

std::optional<TusUploads::Ended> TusUploads::ended(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = ended_.find(std::string(id));
  if (it == ended_.end()) return std::nullopt;
  return it->second;
}

// Returns a copy so the caller can call remove() while iterating; doing that under this lock would
// deadlock.
std::vector<std::shared_ptr<TusUpload>> TusUploads::all() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<TusUpload>> out;
  out.reserve(uploads_.size());
  for (const auto& [id, u] : uploads_) out.push_back(u);
  return out;
}

}  // namespace qv
