#pragma once
// What the engine puts on the wire, without Asio: the framing headers of a reply, the status line
// and header block, blocking writes on a (possibly non-blocking) socket, and the peer's address text.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace qv::http {

// "OK", "Not Found" ...; "status code 599" for codes without a name.
std::string statusText(int status);

// 1xx, 204 and 304 replies carry no body.
bool bodyAllowed(int status);

struct ReplyFraming {
  bool headRequest = false;  // HEAD: headers only, Content-Length kept
  bool keepAlive = true;     // false: "Connection: close"
  unsigned version = 11;     // of the request; 1.0 keep-alive is announced
};

// Completes the reply's header fields: Content-Type sniffed from the body when the handler set none,
// Content-Length, Date, Connection. Transfer codings are never used.
void prepareReply(Response& res, const ReplyFraming& framing, std::int64_t unixNow);

// "HTTP/1.1 200 OK\r\n" + the header fields (CR and LF in values become blanks, fields with invalid
// names are left out) + "\r\n".
std::string formatHead(int status, const Headers& headers);

// The first `n` bytes of the body, read from its segments.
std::string bodyPrefix(const Response& res, std::size_t n);

// Waits until `fd` reports one of `events` (or an error) within `limit`; false when the time ran out.
bool waitReady(int fd, short events, std::chrono::milliseconds limit);

// Blocking writes; a socket in non-blocking mode is waited for with poll(). Each fails with
// ETIMEDOUT once the peer took no byte for `stall`. Never raises SIGPIPE for plain writes; sendfile
// needs SIGPIPE blocked in the calling thread.
Status writeAll(int fd, std::string_view data, std::chrono::milliseconds stall, bool more = false);
Status sendFileAll(int sock, int file, std::uint64_t offset, std::uint64_t length,
                   std::chrono::milliseconds stall);

// Where a handler's thread writes a connection's bytes, blocking, each write failing once the peer
// took no byte for the stall time-out: the socket itself, or a TLS stream over it.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // `more`: further bytes follow at once (the socket may hold back a partial packet).
  virtual Status write(std::string_view data, bool more = false) = 0;
  virtual Status writeFile(int file, std::uint64_t offset, std::uint64_t length) = 0;
};

// The socket: writeAll, and files with sendfile.
class SocketSink final : public ReplySink {
 public:
  SocketSink(int fd, std::chrono::milliseconds stall) : fd_(fd), stall_(stall) {}
  Status write(std::string_view data, bool more) override { return writeAll(fd_, data, stall_, more); }
  Status writeFile(int file, std::uint64_t offset, std::uint64_t length) override {
    return sendFileAll(fd_, file, offset, length, stall_);
  }

 private:
  int fd_;
  std::chrono::milliseconds stall_;
};

// `length` bytes of `file` from `offset`, read into a buffer and written to `out`: for sinks that
// must see the bytes (encryption), where sendfile cannot serve.
Status copyFileTo(ReplySink& out, int file, std::uint64_t offset, std::uint64_t length);

// The head, then the body segments unless `withBody` is false.
Status sendReply(ReplySink& out, std::string_view head, const Response& res, bool withBody);

// "192.168.1.7:51234" (also for IPv4-mapped IPv6 peers), "[fe80::1%12]:51234".
std::string formatRemoteAddr(const sockaddr* addr);

}  // namespace qv::http
