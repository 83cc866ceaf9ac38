/*
 * Keeps the one transfer session that may exist at a time and decides which sender may deliver
 * which file. start() opens a session and hands out a token for each file; claim() trades a token
 * for a Ticket; the receiver then reports that ticket through complete() or fail(). The session
 * ends when all its files are received, when it is cancelled or replaced, or when it has been idle
 * too long. The public Sessions methods take mu_ themselves, while endIdle() and endIfDone()
 * expect it to be held. Time is passed in by the caller, so expiry happens during calls and needs
 * no timer.
 */
#include "service/localsend_sessions.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>

#include "core/text.hpp"

namespace qv::localsend {

namespace {

// Compares without leaking through timing how much of a guess was right.
bool sameSecret(std::string_view a, std::string_view b) {
  // The sizes must be equal before the byte comparison, which reads a.size() bytes from both. A
  // wrong length is answered early, but that tells nothing new: tokens from randomToken() all have
  // the same length.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Gives 128 random bits as text: 16 bytes at two hex digits each make 32 characters. Used for
// session ids and file tokens alike.
std::string randomToken() {
  std::array<unsigned char, 16> bytes{};
  // Without randomness no token may be handed out: a guessable one would let anyone send.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
  std::string out;
  out.reserve(32);
  for (unsigned char b : bytes) text::appendHex(out, b, 2);
  return out;
}

// Call with mu_ held. A file still being received keeps the session alive however long ago
// lastActive was, so a slow transfer is not cut off; the idle time counts only between files.
void Sessions::endIdle(Clock::time_point now) {
  if (session_ && session_->receiving == 0 && now - session_->lastActive > kIdleEnd) session_.reset();
}

// Call with mu_ held, after a slot has changed. One file waiting or receiving is enough to keep
// the session. When it ends, references into session_ are dead.
void Sessions::endIfDone() {
  if (!session_) return;
  for (const auto& [id, slot] : session_->files) {
    if (slot.state != FileState::received) return;
  }
  session_.reset();
}

// Another address is refused with 409 while a session lives. The same address replaces its own
// session: the old tokens stop working, and tickets from it no longer match in complete() and
// fail(). An empty offer also ends the sender's earlier session, but stores no new one and returns
// an empty session id with no tokens.
Result<Sessions::Started, Refusal> Sessions::start(std::string_view senderIp, std::string alias,
                                                   std::vector<OfferedFile> files, Clock::time_point now) {
  std::lock_guard lock(mu_);
  endIdle(now);
  if (session_ && session_->senderIp != senderIp) return Refusal{409, "blocked by another session"};
  session_.reset();  // the same sender starting over
  Started started;
  if (files.empty()) return started;

  Session s;
  s.id = randomToken();
  s.senderIp = std::string(senderIp);
  s.alias = std::move(alias);
  s.lastActive = now;
  started.sessionId = s.id;
  for (OfferedFile& f : files) {
    std::string token = randomToken();
    started.tokens.emplace_back(f.id, token);
    // The key needs its own copy: f, and f.id with it, is moved into the slot within the same call
    // that takes the key.
    std::string id = f.id;
    s.files.emplace(std::move(id), Slot{std::move(f), std::move(token)});
  }
  // The session is stored only once all its slots exist; until then session_ stays empty.
  session_ = std::move(s);
  return started;
}

// Checks run from session to address to token to state, and nothing changes until all have passed.
// An empty sessionId skips the id check, leaving sender address and file token to decide. On
// success the slot belongs to this caller, who must end the claim with complete() or fail();
// otherwise `receiving` stays above zero and endIdle() can never end the session.
Result<Sessions::Ticket, Refusal> Sessions::claim(std::string_view sessionId, std::string_view fileId,
                                                  std::string_view token, std::string_view senderIp,
                                                  Clock::time_point now) {
  std::lock_guard lock(mu_);
  endIdle(now);
  if (!session_ || (!sessionId.empty() && !sameSecret(sessionId, session_->id)))
    return Refusal{403, "invalid session"};
  if (session_->senderIp != senderIp) return Refusal{403, "invalid IP address"};
  const auto it = session_->files.find(fileId);
  if (it == session_->files.end() || !sameSecret(token, it->second.token))
    return Refusal{403, "invalid token"};
  // Refuses both a file on its way and one already received, so two requests with the same token
  // cannot deliver it twice.
  if (it->second.state != FileState::waiting) return Refusal{409, "file already sent"};
  it->second.state = FileState::receiving;
  ++session_->receiving;
  session_->lastActive = now;
  return Ticket{session_->id, it->first, session_->alias, it->second.file};
}

// False means the session was cancelled or replaced while the file came in, so nothing is counted.
// With two files, the first completion leaves one slot waiting and the session stays; the second
// leaves none and ends it.
bool Sessions::complete(const Ticket& t, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (!session_ || session_->id != t.sessionId) return false;
  // at() finds the slot: the matching id shows this is the session the ticket was issued from, and
  // slots are not removed while it lasts.
  Slot& slot = session_->files.at(t.fileId);
  slot.state = FileState::received;
  --session_->receiving;
  session_->lastActive = now;
  // Comes last, since it may destroy the session that `slot` and the lines above refer to.
  endIfDone();
  return true;
}

// Puts the file back to waiting with its token unchanged, so the sender can try again with what it
// already has. A ticket of an ended session is ignored, which keeps the counter of a newer session
// right.
void Sessions::fail(const Ticket& t, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (!session_ || session_->id != t.sessionId) return;
  session_->files.at(t.fileId).state = FileState::waiting;
  --session_->receiving;
  session_->lastActive = now;
}

// An unknown session, a wrong id and a foreign address get the same refusal, so the answer does
// not tell which it was. Transfers under way are not stopped here; their complete() returns false.
Result<void, Refusal> Sessions::cancel(std::string_view sessionId, std::string_view senderIp,
                                       Clock::time_point now) {
  std::lock_guard lock(mu_);
  endIdle(now);
  if (!session_ || (!sessionId.empty() && !sameSecret(sessionId, session_->id)) ||
      session_->senderIp != senderIp)
    return Refusal{403, "invalid session"};
  session_.reset();
  return {};
}

// Asking may change state: a session past its idle limit is ended first, so it is not reported as
// active.
bool Sessions::active(Clock::time_point now) {
  std::lock_guard lock(mu_);
  endIdle(now);
  return session_.has_value();
}

}  // namespace qv::localsend
