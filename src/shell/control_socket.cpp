/*
 * Two ends of a one-line request and answer over a Unix stream socket. claim() takes the file lock
 * before it touches the socket file, then listens; serve() starts a thread whose run() loop
 * accepts one client at a time and hands it to answer(). On the other end, sendControl() connects,
 * sends the command's word and parses the answer. Both ends share the folder check, the peer
 * check, readLine() and sendAll(), so a change to the framing reaches both. The destructor wakes
 * and joins the thread first, and the lock goes last.
 */
#include "shell/control_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qv::shell {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kSocketName = "control";
constexpr std::string_view kLockName = "control.lock";
// How long the holder waits for a client's request line.
constexpr std::chrono::milliseconds kRequestDeadline{2000};

Error noHolder() {
  return Error{"no running instance", std::make_error_code(std::errc::no_such_process)};
}

// Never negative, because poll() takes a negative timeout as "wait without end". A remainder under
// one millisecond becomes 0, which makes poll() look once and return.
int millisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// One line (without its line feed) read before `deadline`; longer than `limit` bytes is an error.
Result<std::string> readLine(int fd, std::size_t limit, Clock::time_point deadline) {
  std::string line;
  char buf[512];
  // The time left is worked out anew on each turn, so the deadline covers the whole line and a
  // peer sending single bytes does not restart the wait.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, millisLeft(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("poll", errno);
    }
    if (ready == 0) return Error{"no answer in time", std::make_error_code(std::errc::timed_out)};
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("recv", errno);
    }
    if (n == 0) return Error{"connection closed before a full line", {}};
    line.append(buf, static_cast<std::size_t>(n));
    // The limit counts the line feed: with 64, a feed at index 63 is accepted, while one at index
    // 64 falls through to the size check and fails. Bytes after the first feed are dropped, so a
    // connection carries one line each way.
    if (const std::size_t end = line.find('\n'); end != std::string::npos && end < limit) {
      line.resize(end);
      return line;
    }
    if (line.size() >= limit) return Error{"line too long", {}};
  }
}

// send() may take only part of the data, so the view shrinks until it is empty. MSG_NOSIGNAL turns
// a vanished peer into an EPIPE error instead of a SIGPIPE, which by default ends the process.
Status sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("send", errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The kernel supplies these credentials, not the peer. A failed lookup counts as a stranger.
bool peerIsUs(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equal length is refused too, since the copy below includes the terminating zero.
  if (path.size() >= sizeof addr.sun_path) return Error{"socket path too long: " + path, {}};
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// The folder as it is, or made: private to us, or an error.
Status privateFolder(const std::string& folder, bool create) {
  // EEXIST passes here because the checks below judge whatever is already there.
  if (create && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error::fromErrno("mkdir " + folder, errno);
  }
  struct stat st {};
  // lstat() sees a symbolic link as itself, so a link fails the folder test even when its target
  // is private. sendControl() relies on this errno to recognise a missing folder.
  if (::lstat(folder.c_str(), &st) != 0) return Error::fromErrno("stat " + folder, errno);
  if (!folderIsPrivate(st, ::geteuid())) {
    return Error{"refusing " + folder + ": not a folder of this user closed to others",
                 std::make_error_code(std::errc::permission_denied)};
  }
  return {};
}

}  // namespace

std::string_view controlWord(ControlCommand command) {
  switch (command) {
    case ControlCommand::activate:
      return "activate";
    case ControlCommand::pause:
      return "pause";
    case ControlCommand::resume:
      return "resume";
    case ControlCommand::page:
      return "page";
  }
  return "";
}

std::optional<ControlCommand> parseControlLine(std::string_view line) {
  // This list is separate from the switch in controlWord(): a command missing here is answered
  // with "error unknown command".
  for (ControlCommand c :
       {ControlCommand::activate, ControlCommand::pause, ControlCommand::resume, ControlCommand::page}) {
    if (line == controlWord(c)) return c;
  }
  return std::nullopt;
}

Result<std::string> parseControlReply(std::string_view line) {
  // A handler's empty text travels as "ok " and comes back as an empty string through this branch.
  if (line.starts_with("ok ")) return std::string(line.substr(3));
  if (line == "ok") return std::string();
  if (line.starts_with("error ")) return Error{std::string(line.substr(6)), {}};
  return Error{"unexpected answer", {}};
}

std::string controlFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");  // NOLINT(concurrency-mt-unsafe)
  if (runtime == nullptr || runtime[0] != '/') return {};
  // Trailing slashes go, so "/run/user/1000//" gives "/run/user/1000/quorvane"; the loop stops at
  // one character to keep a bare "/".
  std::string folder(runtime);
  while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
  return folder + "/quorvane";
}

bool folderIsPrivate(const struct stat& st, uid_t uid) {
  // The mask covers all group and other bits: 0700 passes, 0750 leaves 0050 and fails.
  return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 0077) == 0;
}

Result<std::unique_ptr<ControlServer>> ControlServer::claim(const std::string& folder) {
  if (Status ok = privateFolder(folder, true); !ok) return ok.error();
  // Each early return below destroys this half-built server. The destructor unlinks the socket
  // only when listen_ is set, so losing the lock leaves the other holder's socket alone.
  std::unique_ptr<ControlServer> server(new ControlServer());
  const std::string lockPath = folder + "/" + std::string(kLockName);
  // The lock belongs to the open file description, so without O_CLOEXEC a launched program could
  // inherit it and keep it held after this one ends. The file itself stays behind; only the lock
  // on it counts.
  server->lock_.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!server->lock_) return Error::fromErrno("open " + lockPath, errno);
  if (::flock(server->lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return Error{"another instance holds " + lockPath,
                   std::make_error_code(std::errc::resource_unavailable_try_again)};
    }
    return Error::fromErrno("flock " + lockPath, errno);
  }

  // The lock is ours: whatever socket file is there was left by a holder that is gone.
  server->socketPath_ = folder + "/" + std::string(kSocketName);
  Result<sockaddr_un> addr = socketAddress(server->socketPath_);
  if (!addr) return addr.error();
  // bind() fails on a path that already exists, so a leftover has to go first.
  if (::unlink(server->socketPath_.c_str()) != 0 && errno != ENOENT) {
    return Error::fromErrno("unlink " + server->socketPath_, errno);
  }
  server->listen_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!server->listen_) return Error::fromErrno("socket", errno);
  if (::bind(server->listen_.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return Error::fromErrno("bind " + server->socketPath_, errno);
  }
  if (::listen(server->listen_.get(), 8) != 0) return Error::fromErrno("listen", errno);
  server->wake_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!server->wake_) return Error::fromErrno("eventfd", errno);
  return server;
}

ControlServer::~ControlServer() {
  if (thread_.joinable()) {
    // An eventfd takes exactly eight bytes. run() never reads them back, so a wake sent during an
    // answer is still seen at the next poll(); the join waits for that answer, handler included.
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
  // Removed while the lock is still held, so it never takes away a newer holder's socket.
  if (listen_) ::unlink(socketPath_.c_str());
}

Status ControlServer::serve(ControlHandler handler) {
  if (thread_.joinable()) return Error{"already serving", {}};
  // The closure owns the handler, so the reference run() holds stays good for the thread's whole
  // life.
  thread_ = std::thread([this, handler = std::move(handler)] { run(handler); });
  return {};
}

void ControlServer::run(const ControlHandler& handler) {
  for (;;) {
    pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before the listening socket, so stopping wins over clients still queued.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const UniqueFd client(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    if (peerIsUs(client.get())) answer(client.get(), handler);
  }
}

void ControlServer::answer(int fd, const ControlHandler& handler) const {
  Result<std::string> line = readLine(fd, kControlRequestLimit, Clock::now() + kRequestDeadline);
  // An incomplete, late or overlong request gets no answer; the client just sees the connection
  // close.
  if (!line) return;
  std::string reply;
  if (std::optional<ControlCommand> command = parseControlLine(*line)) {
    Result<std::string> done = handler(*command);
    reply = done ? "ok " + *done : "error " + done.error().message;
  } else {
    reply = "error unknown command";
  }
  // One line, whatever the handler's text held.
  for (char& c : reply) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  // At most 4095 bytes of text plus the line feed make 4096, the longest line the client's
  // readLine() accepts.
  if (reply.size() >= kControlReplyLimit) reply.resize(kControlReplyLimit - 1);
  reply += '\n';
  // The client waits for the answer; a send timeout keeps a client that stopped reading from
  // holding the thread.
  timeval timeout{2, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  (void)sendAll(fd, reply);
}

Result<std::string> sendControl(const std::string& folder, ControlCommand command,
                                std::chrono::milliseconds patience, std::chrono::milliseconds deadline) {
  if (folder.empty()) return noHolder();
  // A folder that someone else could have made holds no socket of ours.
  if (Status ok = privateFolder(folder, false); !ok) {
    if (ok.error().code == std::errc::no_such_file_or_directory) return noHolder();
    return ok.error();
  }
  const std::string path = folder + "/" + std::string(kSocketName);
  Result<sockaddr_un> addr = socketAddress(path);
  if (!addr) return addr.error();

  const Clock::time_point giveUp = Clock::now() + patience;
  UniqueFd fd;
  for (;;) {
    // A fresh socket for each attempt, as POSIX leaves a socket's state unspecified after a failed
    // connect().
    fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return Error::fromErrno("socket", errno);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) break;
    const int err = errno;
    // ENOENT means no socket file yet, ECONNREFUSED a file nobody listens on; a starting holder
    // passes through both, so only these are retried.
    if (err != ENOENT && err != ECONNREFUSED) return Error::fromErrno("connect " + path, err);
    // Checked after an attempt, so zero patience still tries once. With 120 ms the tries fall at
    // about 0, 50, 100 and 150 ms.
    if (Clock::now() >= giveUp) return noHolder();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!peerIsUs(fd.get())) return Error{"the control socket belongs to another user", {}};

  std::string request(controlWord(command));
  request += '\n';
  timeval timeout{2, 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (Status sent = sendAll(fd.get(), request); !sent) return sent.error();
  // The deadline starts after the request is sent, so time spent connecting comes on top of it.
  Result<std::string> line = readLine(fd.get(), kControlReplyLimit, Clock::now() + deadline);
  if (!line) return wrap("the running instance did not answer: ", line.error());
  return parseControlReply(*line);
}

}  // namespace qv::shell
