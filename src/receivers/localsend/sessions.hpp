#pragma once
// The LocalSend receiver's sessions: which sender may send which file, by session id, file token
// and sender address. One session at a time (the protocol's rule); it ends when every file
// arrived, when cancelled, or once it moved no bytes for kIdleEnd. The table owns its lock.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "receivers/localsend/protocol.hpp"

namespace qv::localsend {

// A refused request: the HTTP status and its text.
struct Refusal {
  int status = 0;
  std::string message;
};

// 32 lower-case hex digits from 128 random bits (session ids, file tokens).
std::string randomToken();

class Sessions {
 public:
  using Clock = std::chrono::steady_clock;
  // A session that moved no bytes for this long ends, running uploads or not: a sender that sends
  // nothing may not hold the receiver. A new session of the same address keeps the clock of the one
  // it replaces (or cancelled shortly before), so starting over renews nothing.
  static constexpr auto kIdleEnd = std::chrono::seconds(60);
  // An address whose session ran out idle while another address was refused waits this long
  // before it may start again: the turn goes to the others.
  static constexpr auto kYield = kIdleEnd;
  // Addresses whose last session's clock is remembered (cancelled or ended idle lately).
  static constexpr std::size_t kHoldersRemembered = 256;

  struct Started {
    std::string sessionId;
    std::vector<std::pair<std::string, std::string>> tokens;  // file id, token; in the order offered
  };
  // A new session for `files` from `senderIp`. Refused 409 while another address has one, and 429
  // while `senderIp` yields its turn (kYield); a session of the same address is replaced (the
  // sender started over). No files: no session.
  Result<Started, Refusal> start(std::string_view senderIp, std::string alias, std::vector<OfferedFile> files,
                                 Clock::time_point now);

  // The right to receive one file, held while its body is read.
  struct Ticket {
    std::string sessionId;
    std::string fileId;
    std::string alias;
    OfferedFile file;
  };
  // `sessionId` empty: the v1 form, the session of `senderIp`. Refused 403 for an unknown session,
  // another sender address, an unknown file or a wrong token; 409 for a file already received or
  // being received.
  Result<Ticket, Refusal> claim(std::string_view sessionId, std::string_view fileId, std::string_view token,
                                std::string_view senderIp, Clock::time_point now);
  // Bytes of the ticket's file arrived: the session is not idle.
  void moved(const Ticket& t, Clock::time_point now);
  // The file arrived whole: true when it may be published (the session is still on), and then it
  // counts as received; false when the session was cancelled or replaced meanwhile.
  bool complete(const Ticket& t, Clock::time_point now);
  // The upload failed: the file may be sent again.
  void fail(const Ticket& t);

  // Ends the session `sessionId` of `senderIp` (`sessionId` empty: the v1 form, whichever session
  // that address has). Refused 403 when there is no such session of that address.
  Result<void, Refusal> cancel(std::string_view sessionId, std::string_view senderIp, Clock::time_point now);

  // Whether a session is on at `now` (tests, the log).
  [[nodiscard]] bool active(Clock::time_point now);

 private:
  enum class FileState { waiting, receiving, received };
  struct Slot {
    OfferedFile file;
    std::string token;
    FileState state = FileState::waiting;
  };
  struct Session {
    std::string id;
    std::string senderIp;
    std::string alias;
    std::map<std::string, Slot, std::less<>> files;
    Clock::time_point lastBytes;  // or when the address's hold began, before any byte moved
    bool othersRefused = false;   // another address got 409 meanwhile
  };
  // What is kept of a session that ended without all its files: its clock, and whether it held
  // others out.
  struct Holder {
    Clock::time_point lastBytes;
    bool othersRefused = false;
  };

  void endIdle(Clock::time_point now);                     // under mu_
  void endIfDone();                                        // under mu_
  void remember(const Session& s, Clock::time_point now);  // under mu_

  std::mutex mu_;
  std::optional<Session> session_;                      // guarded by mu_
  std::map<std::string, Holder, std::less<>> holders_;  // by address; guarded by mu_
};

}  // namespace qv::localsend
