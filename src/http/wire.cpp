/*
 * Turns a finished response into bytes on a connection. prepareReply has to run before formatHead,
 * which renders the headers as they stand; sendReply then passes that head and the body segments
 * to a ReplySink. On a plain socket the sink ends in writeAll and sendFileAll, which sleep in
 * waitReady while the socket is full. No state is kept between calls, and a write that fails
 * midway may already have sent part of the reply.
 */
#include "http/wire.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "http/http_date.hpp"
#include "http/routing.hpp"

namespace qv::http {

std::string statusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    default:
      return "status code " + std::to_string(status);
  }
}

bool bodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

// Call it once status and body are final, since the headers are derived from both.
void prepareReply(Response& res, const ReplyFraming& framing, std::int64_t unixNow) {
  Headers& h = res.headers();
  const int status = res.status();
  const std::uint64_t size = res.bodySize();
  // The body goes out as plain bytes, so a Transfer-Encoding left by a handler would make the
  // client misread it.
  h.erase("Transfer-Encoding");
  if (bodyAllowed(status)) {
    if (size > 0 && !h.has("Content-Type")) h.set("Content-Type", sniffContentType(bodyPrefix(res, 512)));
    // A HEAD reply with an empty body keeps whatever length the handler set, as 0 would misstate
    // what GET returns. An empty GET reply does get 0, so the client does not wait for more.
    if (!framing.headRequest || size > 0) h.set("Content-Length", std::to_string(size));
  } else if (status != 304) {
    // A 304 may state the length of the full reply, so a handler's value survives there; 1xx and
    // 204 must not have one.
    h.erase("Content-Length");
  }
  if (!h.has("Date")) h.set("Date", formatHttpDate(unixNow));
  if (!framing.keepAlive) {
    h.set("Connection", "close");
  } else if (framing.version == 10) {
    // HTTP/1.0 closes by default, so staying open has to be announced; in 1.1 it is the default.
    h.set("Connection", "keep-alive");
  }
}

namespace {
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61), while '[' (0x5B)
  // becomes 0x7B, just past 'z'.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}
}  // namespace

std::string formatHead(int status, const Headers& headers) {
  // The status line needs exactly three digits, so 42 or 1000 goes out as 500.
  if (status < 100 || status > 999) status = 500;
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + statusText(status) + "\r\n";
  for (const auto& [name, value] : headers.entries()) {
    bool valid = !name.empty();
    for (const char c : name) valid = valid && isTokenChar(static_cast<unsigned char>(c));
    if (!valid) continue;
    std::string v = value;
    for (char& c : v) {
      if (c == '\r' || c == '\n') c = ' ';
    }
    // Trimming after the replacement also removes line breaks at the ends: "\r\n a\nb " is written
    // as "a b". A value of blanks alone leaves b at npos and is written empty.
    const std::size_t b = v.find_first_not_of(" \t");
    const std::size_t e = v.find_last_not_of(" \t");
    out += name;
    out += ": ";
    if (b != std::string::npos) out.append(v, b, e - b + 1);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

std::string bodyPrefix(const Response& res, std::size_t n) {
  std::string out;
  for (const auto& seg : res.body()) {
    if (out.size() >= n) break;
    // With n = 512 and 200 bytes already taken, the next segment gives at most 312.
    const std::size_t want = n - out.size();
    if (!seg.file) {
      out.append(seg.bytes, 0, want);
      continue;
    }
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(want, seg.length));
    const std::size_t at = out.size();
    out.resize(at + len);
    // pread leaves the descriptor's own position alone, so sending the file later is not
    // disturbed.
    const ssize_t got = ::pread(seg.file->get(), out.data() + at, len, static_cast<off_t>(seg.offset));
    out.resize(at + (got > 0 ? static_cast<std::size_t>(got) : 0));
    // A short or failed read ends the prefix, since the next segment's bytes would not follow on
    // from these. A result of -1 turns into a huge size_t and so differs from len too.
    if (static_cast<std::size_t>(got) != len) break;
  }
  return out;
}

bool waitReady(int fd, short events, std::chrono::milliseconds limit) {
  // Fixed once, so that signals interrupting poll cannot stretch the wait.
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Rounded up: 0.4 ms cut down to 0 would report a time-out too early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, events, 0};
    // A deadline already past becomes 0, one last check; a negative value would make poll wait
    // without end.
    const int n = ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT32_MAX)));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // the next call on the descriptor reports the error
  }
}

// The stall limit starts afresh with each wait, so a slow peer that keeps taking bytes can hold
// the call much longer in total.
Status writeAll(int fd, std::string_view data, std::chrono::milliseconds stall, bool more) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A shut-down socket wakes the wait and reports its error at the next send.
        if (!waitReady(fd, POLLOUT, stall)) return Error::fromErrno("write", ETIMEDOUT);
        continue;
      }
      return Error::fromErrno("write", errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status sendFileAll(int sock, int file, std::uint64_t offset, std::uint64_t length,
                   std::chrono::milliseconds stall) {
  auto off = static_cast<off_t>(offset);
  while (length > 0) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 30));
    // sendfile advances off itself; only length is counted down here.
    const ssize_t n = ::sendfile(sock, file, &off, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!waitReady(sock, POLLOUT, stall)) return Error::fromErrno("sendfile", ETIMEDOUT);
        continue;
      }
      return Error::fromErrno("sendfile", errno);
    }
    // End of file with bytes still owed, as when the file was truncated meanwhile; without this
    // check the loop would never end.
    if (n == 0) return Error{"sendfile: file shorter than announced", {}};
    length -= static_cast<std::uint64_t>(n);
  }
  return {};
}

Status copyFileTo(ReplySink& out, int file, std::uint64_t offset, std::uint64_t length) {
  constexpr std::size_t kChunk = 256 * 1024;
  const auto buf =
      std::make_unique<char[]>(static_cast<std::size_t>(std::min<std::uint64_t>(length, kChunk)));
  while (length > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, kChunk));
    const ssize_t n = ::pread(file, buf.get(), want, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("read file", errno);
    }
    if (n == 0) return Error{"read file: file shorter than announced", {}};
    const auto got = static_cast<std::size_t>(n);
    // Compared before length shrinks: of 300 KiB read in full chunks, the first 256 KiB go out
    // with the flag set and the last 44 KiB without it.
    if (Status st = out.write({buf.get(), got}, got < length); !st) return st;
    offset += got;
    length -= got;
  }
  return {};
}

Status sendReply(ReplySink& out, std::string_view head, const Response& res, bool withBody) {
  std::string pending(head);
  if (withBody) {
    for (const auto& seg : res.body()) {
      if (!seg.file) {
        pending += seg.bytes;
        // Small segments gather behind the head and leave in one write; from 64 KiB on they are
        // flushed, which bounds what piles up between segments.
        if (pending.size() < 64 * 1024) continue;
        if (Status st = out.write(pending); !st) return st;
        pending.clear();
        continue;
      }
      // Pending bytes must leave before the file to keep the body in order; the flag lets them
      // share a packet with its first bytes.
      if (Status st = out.write(pending, true); !st) return st;
      pending.clear();
      if (Status st = out.writeFile(seg.file->get(), seg.offset, seg.length); !st) return st;
    }
  }
  return out.write(pending);
}

std::string formatRemoteAddr(const sockaddr* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(addr);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (addr->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(addr);
    const std::string port = std::to_string(ntohs(a->sin6_port));
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], buf, sizeof buf);
      return std::string(buf) + ":" + port;
    }
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    std::string host = buf;
    if (a->sin6_scope_id != 0) host += "%" + std::to_string(a->sin6_scope_id);
    // The brackets keep the colons of the address apart from the one before the port.
    return "[" + host + "]:" + port;
  }
  return {};
}

}  // namespace qv::http
