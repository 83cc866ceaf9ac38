/*
 * Holds at most one upload session at a time, guarded by mu_, which the private helpers expect to
 * be held already. start issues a token per file, claim takes a slot from waiting to receiving,
 * and complete or fail settles it as received or waiting again. No timer runs: idle sessions are
 * ended when a later call looks. holders_ remembers the clock of senders whose session ended
 * unfinished, so starting over does not buy them fresh time.
 */
#include "receivers/localsend/sessions.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "core/text.hpp"

namespace qv::localsend {

namespace {

// Compares without leaking through timing how much of a guess was right.
bool sameSecret(std::string_view a, std::string_view b) {
  // The sizes must match first, since CRYPTO_memcmp reads the same number of bytes from both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string randomToken() {
  std::array<unsigned char, 16> bytes{};
  // Without randomness no token may be handed out: a guessable one would let anyone send.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
  // 16 random bytes at two hex digits each make 32 characters.
  std::string out;
  out.reserve(32);
  for (unsigned char b : bytes) text::appendHex(out, b, 2);
  return out;
}

// Records too old to matter to start are dropped first. If the table is still full, a new address
// pushes out the one with the oldest bytes, while a known address just overwrites its own record.
void Sessions::remember(const Session& s, Clock::time_point now) {
  std::erase_if(holders_, [&](const auto& e) { return now - e.second.lastBytes > kIdleEnd + kYield; });
  if (holders_.size() >= kHoldersRemembered && !holders_.contains(s.senderIp)) {
    const auto oldest = std::min_element(holders_.begin(), holders_.end(), [](const auto& a, const auto& b) {
      return a.second.lastBytes < b.second.lastBytes;
    });
    holders_.erase(oldest);
  }
  holders_[s.senderIp] = Holder{s.lastBytes, s.othersRefused};
}

void Sessions::endIdle(Clock::time_point now) {
  if (!session_ || now - session_->lastBytes <= kIdleEnd) return;
  remember(*session_, now);
  session_.reset();
}

// One slot still waiting or receiving keeps the session open. A sender whose files all arrived
// leaves no record, so its next start gets a fresh clock.
void Sessions::endIfDone() {
  if (!session_) return;
  for (const auto& [id, slot] : session_->files) {
    if (slot.state != FileState::received) return;
  }
  holders_.erase(session_->senderIp);
  session_.reset();
}

Result<Sessions::Started, Refusal> Sessions::start(std::string_view senderIp, std::string alias,
                                                   std::vector<OfferedFile> files, Clock::time_point now) {
  std::lock_guard lock(mu_);
  endIdle(now);
  if (session_ && session_->senderIp != senderIp) {
    // Remembered for later: once this session has gone idle, its sender must yield to the others
    // for a while.
    session_->othersRefused = true;
    return Refusal{409, "blocked by another session"};
  }
  if (session_) {  // the same sender starting over: the new session keeps the old one's clock
    // Saved before the reset so that the lookup below finds it.
    remember(*session_, now);
    session_.reset();
  }
  Session s;
  s.lastBytes = now;
  // Within kIdleEnd the old clock carries on: a sender whose last bytes came 20 s ago starts its
  // new session already 20 s idle. Past that, and until kYield more has gone by, it gets 429 if
  // others were refused meanwhile. Otherwise it starts afresh.
  if (const auto held = holders_.find(senderIp); held != holders_.end()) {
    const Holder h = held->second;
    if (now - h.lastBytes <= kIdleEnd) {
      s.lastBytes = h.lastBytes;
      s.othersRefused = h.othersRefused;
    } else if (h.othersRefused && now - h.lastBytes <= kIdleEnd + kYield) {
      return Refusal{429, "too many requests"};
    }
    // Kept while no session carries the clock.
    if (!files.empty()) holders_.erase(held);
  }
  Started started;
  // An empty offer opens no session and returns no tokens, which prepare answers with 204. The
  // sender's earlier session, if any, has already been ended above.
  if (files.empty()) return started;

  s.id = randomToken();
  s.senderIp = std::string(senderIp);
  s.alias = std::move(alias);
  started.sessionId = s.id;
  for (OfferedFile& f : files) {
    std::string token = randomToken();
    started.tokens.emplace_back(f.id, token);
    // Copied out because f, id included, is moved into the slot in the next statement.
    std::string id = f.id;
    s.files.emplace(std::move(id), Slot{std::move(f), std::move(token)});
  }
  session_ = std::move(s);
  return started;
}

Result<Sessions::Ticket, Refusal> Sessions::claim(std::string_view sessionId, std::string_view fileId,
                                                  std::string_view token, std::string_view senderIp,
                                                  Clock::time_point now) {
  std::lock_guard lock(mu_);
  endIdle(now);
  // An empty id skips the comparison, as upload passes "" for v1; the address and token checks
  // below still apply.
  if (!session_ || (!sessionId.empty() && !sameSecret(sessionId, session_->id)))
    return Refusal{403, "invalid session"};
  if (session_->senderIp != senderIp) return Refusal{403, "invalid IP address"};
  const auto it = session_->files.find(fileId);
  if (it == session_->files.end() || !sameSecret(token, it->second.token))
    return Refusal{403, "invalid token"};
  // Test and change happen under one lock, so of two uploads with the same token the second gets
  // 409.
  if (it->second.state != FileState::waiting) return Refusal{409, "file already sent"};
  it->second.state = FileState::receiving;
  return Ticket{session_->id, it->first, session_->alias, it->second.file};
}

void Sessions::moved(const Ticket& t, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // A ticket from a session since replaced must not refresh the new one's clock.
  if (session_ && session_->id == t.sessionId) session_->lastBytes = now;
}

bool Sessions::complete(const Ticket& t, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // A file that arrived whole is kept even past the idle time, unless someone ended the session.
  if (!session_ || session_->id != t.sessionId) return false;
  // at() finds the slot because a session's files are neither added nor removed after start.
  session_->files.at(t.fileId).state = FileState::received;
  session_->lastBytes = now;
  endIfDone();
  return true;
}

// The slot returns to waiting, so the same token can be claimed again. The clock is not touched
// here: a failed try does not itself prolong the session.
void Sessions::fail(const Ticket& t) {
  std::lock_guard lock(mu_);
  if (!session_ || session_->id != t.sessionId) return;
  session_->files.at(t.fileId).state = FileState::waiting;
}

Result<void, Refusal> Sessions::cancel(std::string_view sessionId, std::string_view senderIp,
                                       Clock::time_point now) {
  std::lock_guard lock(mu_);
  endIdle(now);
  if (!session_ || (!sessionId.empty() && !sameSecret(sessionId, session_->id)) ||
      session_->senderIp != senderIp)
    return Refusal{403, "invalid session"};
  // Keeps the clock, so cancelling and starting again does not reset the idle time.
  remember(*session_, now);
  session_.reset();
  return {};
}

// Not a pure read: it ends an idle session before answering.
bool Sessions::active(Clock::time_point now) {
  std::lock_guard lock(mu_);
  endIdle(now);
  return session_.has_value();
}

}  // namespace qv::localsend
