#pragma once
// The HTTP engine's small interface. Endpoints see only these types, never Beast or Asio.
//
// Model: connections are read asynchronously until a request's header block is complete (under the
// header time-out); the handler then runs on a pool thread and may block: it pulls the body through
// Request::body and fills the Response, which the engine sends when the handler returns (files with
// sendfile). Handlers never throw. With a TLS context, one listener serves HTTPS and plain HTTP
// alike: the first byte of a connection tells them apart, and handlers see no difference.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace qv::http {

// Header fields, names compared case-insensitively, kept in the order set.
class Headers {
 public:
  void set(std::string_view name, std::string value);  // replaces every earlier value
  void add(std::string_view name, std::string value);
  void erase(std::string_view name);
  [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;  // the first value
  [[nodiscard]] bool has(std::string_view name) const { return get(name).has_value(); }
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// The request body, decoded from chunked transfer coding, pulled by the handler. Blocking.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to buf.size() bytes; 0 at the end of the body. An error when the peer went away, the
  // connection was closed or the framing is malformed.
  virtual Result<std::size_t> read(std::span<char> buf) = 0;
  // The whole body's length when the request declared it (Content-Length); nothing for a chunked one.
  [[nodiscard]] virtual std::optional<std::uint64_t> length() const { return std::nullopt; }
  // Ends the body from another thread: a read blocked now or made later fails at once, and the
  // connection closes after the handler. Only while the handler that owns the body runs.
  virtual void abort() {}
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Form decoding of a query text: pairs split at '&' (and ';' is not a separator), "+" is a space,
// %XX escapes decoded. Strict: the first malformed escape fails with
// `invalid URL escape "%zz"`. Lenient: malformed pairs are skipped.
Result<QueryPairs> parseQuery(std::string_view raw);
QueryPairs parseQueryLenient(std::string_view raw);

struct Request {
  std::string method;      // as sent; compare case-sensitively
  std::string target;      // the request-target as sent
  std::string path;        // percent-decoded path, without the query
  std::string rawPath;     // the path as sent (still percent-encoded), without the query
  std::string rawQuery;    // the text after '?', as sent
  std::string remoteAddr;  // "192.168.1.7:51234" (mapped IPv4 dotted), "[fe80::1%12]:51234"
  std::string localAddr;   // this side of the connection, in the same form: the address the peer used
  unsigned version = 11;   // 10 or 11
  Headers headers;
  BodyReader* body = nullptr;  // never null inside a handler; an absent body reads 0 at once

  // The first value of `name` in the query (lenient decoding).
  [[nodiscard]] std::optional<std::string> queryValue(std::string_view name) const;
};

// Writes straight to the connection: for replies that never end (Server-Sent Events).
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual Status write(std::string_view bytes) = 0;  // fails once the peer is gone or the server closed
};

class Response {
 public:
  struct Segment {
    std::string bytes;                     // used when file is null
    std::shared_ptr<const UniqueFd> file;  // else: `length` bytes of `file` from `offset`
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };

  Headers& headers() { return headers_; }

  // The status; the first call wins. Without a call the status is 200.
  void writeHeader(int status);
  // Appends bytes to the body.
  void write(std::string_view bytes);
  // Appends part of an open file to the body, which the segments that send parts of it share; sent
  // without copying through user space (over TLS it is read into a buffer and encrypted).
  void writeFile(std::shared_ptr<const UniqueFd> file, std::uint64_t offset, std::uint64_t length);
  // Sends the status line and headers now and returns a writer for an endless body; the connection
  // closes when the handler returns. Call at most once, with nothing written before. Over TLS the
  // connection is one stream: the body must not be read while another thread writes to the writer.
  StreamWriter& startStream();

  // For the engine and tests.
  [[nodiscard]] int status() const { return status_ == 0 ? 200 : status_; }
  [[nodiscard]] const std::vector<Segment>& body() const { return body_; }
  [[nodiscard]] std::uint64_t bodySize() const;
  [[nodiscard]] bool streaming() const { return stream_ != nullptr; }
  void setStream(StreamWriter* s) { stream_ = s; }        // engine: where startStream() writes
  std::function<StreamWriter&(Response&)> onStartStream;  // engine hook

 private:
  Headers headers_;
  int status_ = 0;
  std::vector<Segment> body_;
  StreamWriter* stream_ = nullptr;
};

using Handler = std::function<void(Request&, Response&)>;

// A server certificate and its private key, ready for TLS 1.2 and 1.3; shared by the listeners that
// use it.
class TlsContext;
// From a PEM certificate (its chain may follow) and the PEM private key that belongs to it.
Result<std::shared_ptr<TlsContext>> makeTlsContext(std::string_view certificatePem,
                                                   std::string_view privateKeyPem);

// The engine's limits. Together they keep one peer from holding the service: it can neither use up
// the descriptors, nor the handler threads, nor keep a connection or a thread that makes no progress.
//
// Fair shares: an address's first `fewPerPeer` connections are those of an ordinary client (a phone,
// a browser). Only they may use the reserves: an eighth of the connection cap and a quarter of each
// lane (none where every connection can have a thread or one address may take the cap). When the
// shared part of the cap is full, the keep-alive connection idle the longest is closed for the newcomer.
struct ServerOptions {
  // Request line and header block, counted from the accept (or the first byte of a keep-alive request).
  std::chrono::milliseconds headerTimeout{10'000};
  // An idle keep-alive connection holds a descriptor for nothing; clients reconnect cheaply.
  std::chrono::milliseconds idleTimeout{120'000};
  // A body read or reply write that moves no byte for this long: the peer is gone or stalling on purpose.
  std::chrono::milliseconds stallTimeout{120'000};
  // A body slower than this many bytes a second over a window (each window must bring rate × window
  // bytes) is cut like a stalled one: a byte now and then would otherwise hold a thread for ever.
  // Its first window starts when the request's header was read (or at "100 Continue"). 0: no floor.
  std::size_t minBodyRate = 1024;
  std::chrono::milliseconds bodyRateWindow{30'000};
  std::size_t headerLimit = 64 * 1024;  // larger header blocks get 431
  // Connections from one address: browsers open 6 per host and the phone apps fewer; more is hoarding.
  std::size_t maxPerPeer = 64;
  // Connections from one network (IPv4 /24, IPv6 /64): a host with many addresses is still one host.
  // An address's first fewPerPeer connections are never refused for it, so a LAN's own phones and
  // browsers always get in.
  std::size_t maxPerNetwork = 256;
  std::size_t fewPerPeer = 6;  // browsers open 6 per host
  // Connections in all; 0 derives the cap from the descriptor limit (see connectionCap in caps.cpp).
  std::size_t maxConnections = 0;
  // Handler threads, in two lanes so that handlers blocked on slow bodies never delay a body-less
  // request. Each lane is twice the per-peer cap: one address alone fills at most half of it, and
  // addresses holding more than fewPerPeer connections at most three quarters.
  std::size_t quickThreads = 128;  // requests without a body
  std::size_t bodyThreads = 128;   // requests with a body (Content-Length > 0 or a Transfer-Encoding)
  std::function<void(std::string_view)> log;  // notes on failed connections; may be empty
  // Set: a connection whose first byte starts a TLS handshake (0x16) is served over TLS, any other
  // as plain HTTP. The handshake runs under the header time-out. Unset: plain HTTP only.
  std::shared_ptr<TlsContext> tls;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // host "" = every local address, IPv4 and IPv6 (IPv4 only where the system has no IPv6);
  // port 0 = an ephemeral port.
  Status listen(std::string_view host, std::uint16_t port);
  [[nodiscard]] std::uint16_t port() const;
  // Serves until close(); gives success when close() ended it, the failure otherwise.
  Status serve();
  // Closes the listener and every connection at once; requests in progress are cut. Thread-safe;
  // a serve() that has not begun returns at once.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::http
