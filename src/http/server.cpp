// The HTTP/1.1 engine: Asio coroutines accept connections and read each request's header block
// under the header time-out; the handler then runs on a pool thread, where it pulls the body
// synchronously through Beast's parser and the engine writes the reply (files with sendfile).
// After a keep-alive reply the connection goes back to the I/O thread for its next header block.
//
// With a TLS context the first byte of a connection decides: 0x16 (a TLS handshake record) makes it
// a TLS connection, whose handshake runs on the I/O thread under the header time-out; anything else
// is plain HTTP with that byte already in the buffer. Over TLS, handler threads read and write
// through the TLS stream (files are read into a buffer and encrypted instead of sendfile), and an
// orderly close sends close_notify.
//
// Limits (ServerOptions): connections per address, per network and in all, with places kept for
// addresses that hold few; idle keep-alive (the longest idle closed first when the cap is near);
// stalled and too slow bodies, stalled replies; and two bounded lanes of handler threads with
// threads kept for addresses that hold few.
//
// This is the only file that sees Asio and Beast: it is slow to compile.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "core/platform.hpp"
#include "core/text.hpp"
#include "core/timefmt.hpp"
#include "http/body_pace.hpp"
#include "http/handler_pool.hpp"
#include "http/http.hpp"
#include "http/http_date.hpp"
#include "http/socket_io.hpp"
#include "http/target.hpp"
#include "http/tls_context.hpp"
#include "http/wire.hpp"

namespace qv::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kBodyBuffer = 1024 * 1024;   // reads of 64 KiB once this is reserved
constexpr std::size_t kDrainLimit = 256 * 1024;    // unread body we still swallow for keep-alive
constexpr std::size_t kLingerLimit = 1024 * 1024;  // bytes dropped while closing after an error
constexpr std::chrono::seconds kLingerTime{2};
// A first read that tells TLS from HTTP: most ClientHellos fit, and the handshake reads the rest.
constexpr std::size_t kFirstRead = 2048;
constexpr unsigned char kTlsHandshakeRecord = 0x16;
// One TLS record's plain text: what an idle TLS connection reads when its next request begins.
constexpr std::size_t kTlsRecord = 16 * 1024;
// The rest of the process: log, listeners, UDP, the window's toolkit and the UI origin's connections.
constexpr std::size_t kReservedFds = 512;
// What one handler may hold open besides its socket: upload temp file, two folder descriptors of a
// path walk, a file being served.
constexpr std::size_t kFdsPerHandler = 4;
// Whatever the descriptor limit: past this many open connections memory, not descriptors, would run
// out, and 128 busy peers at the per-address cap are more than any home or office network holds.
constexpr std::size_t kConnectionCeiling = 8192;
// Of the connection cap, and of each lane, the part kept for addresses that hold few connections.
constexpr std::size_t kConnectionReserveShare = 8;
constexpr std::size_t kLaneReserveShare = 4;
// A repeated note (refused connections, accept failures) is written at most this often.
constexpr std::chrono::seconds kNoteEvery{60};

// Connections that fit in `fileLimit` descriptors. Every connection holds a socket and a running
// handler up to kFdsPerHandler more, but handlers are bounded by the lanes: with few connections
// each may be handled, with many only the lanes' worth are.
std::size_t connectionCap(std::size_t fileLimit, std::size_t handlers) {
  if (fileLimit <= kReservedFds) return 1;
  const std::size_t room = fileLimit - kReservedFds;
  const std::size_t allHandled = room / (1 + kFdsPerHandler);
  const std::size_t lanesHandled = room > handlers * kFdsPerHandler ? room - handlers * kFdsPerHandler : 0;
  return std::min(kConnectionCeiling, std::max<std::size_t>({1, allHandled, lanesHandled}));
}

// A note that may repeat quickly: the first goes out, then at most one per kNoteEvery with the
// number held back. I/O thread only.
class NoteLimiter {
 public:
  std::optional<std::string> pass(std::string text) {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) {
      ++held_;
      return std::nullopt;
    }
    next_ = now + kNoteEvery;
    if (held_ > 0) text += " (" + std::to_string(held_) + " more since the last note)";
    held_ = 0;
    return text;
  }

 private:
  std::chrono::steady_clock::time_point next_{};
  std::size_t held_ = 0;
};

// The peer's address without the port; IPv4-mapped IPv6 peers count as their IPv4 address.
std::string peerKey(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

// The peer's network: its IPv4 /24 (mapped IPv6 included) or its IPv6 /64, where one host's many
// addresses usually lie.
std::string networkKey(const asio::ip::address& a) {
  if (a.is_v4() || a.to_v6().is_v4_mapped()) {
    auto bytes = a.is_v4() ? a.to_v4().to_bytes()
                           : asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_bytes();
    bytes[3] = 0;
    return asio::ip::address_v4(bytes).to_string() + "/24";
  }
  auto bytes = a.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes, a.to_v6().scope_id()).to_string() + "/64";
}

std::size_t countOf(const std::unordered_map<std::string, std::size_t>& counts, const std::string& key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

void countOut(std::unordered_map<std::string, std::size_t>& counts, const std::string& key) {
  if (auto it = counts.find(key); it != counts.end() && --it->second == 0) counts.erase(it);
}

struct PeerId {
  std::string address;  // counted against maxPerPeer
  std::string network;  // counted against maxPerNetwork
};

struct Conn;
using TlsStream = asio::ssl::stream<TlsTransport>;

// The server's state; Server::Impl is this under the name the header declares.
struct Engine {
  Engine(Handler h, ServerOptions o)
      : handler(std::move(h)),
        opts(std::move(o)),
        maxConnections(opts.maxConnections != 0
                           ? opts.maxConnections
                           : connectionCap(platform::fileLimit(), opts.quickThreads + opts.bodyThreads)),
        // Nothing to keep where one address may take the whole cap, or every connection has a thread.
        sharedConnections(maxConnections -
                          (opts.maxPerPeer < maxConnections ? maxConnections / kConnectionReserveShare : 0)),
        quickLane(opts.quickThreads, laneReserve(opts.quickThreads)),
        bodyLane(opts.bodyThreads, laneReserve(opts.bodyThreads)) {}

  [[nodiscard]] std::size_t laneReserve(std::size_t threads) const {
    return threads < maxConnections ? threads / kLaneReserveShare : 0;
  }

  Handler handler;
  ServerOptions opts;
  const std::size_t maxConnections;
  const std::size_t sharedConnections;  // what addresses holding many may fill; the rest is kept

  // Before io: connections that outlive a stop are released into these when io destroys them.
  std::mutex mu;
  bool closed = false;                                      // guarded by mu
  int listenFd = -1;                                        // guarded by mu
  std::unordered_map<std::uint64_t, int> sockets;           // open connections; guarded by mu
  std::unordered_map<std::string, std::size_t> perPeer;     // open connections by address; guarded by mu
  std::unordered_map<std::string, std::size_t> perNetwork;  // open connections by network; guarded by mu
  std::uint64_t nextId = 1;                                 // guarded by mu

  asio::io_context io{1};
  std::optional<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  error_code serveError;    // I/O thread
  NoteLimiter refusedNote;  // I/O thread
  NoteLimiter acceptNote;   // I/O thread
  // Keep-alive connections waiting for their next request, the longest idle first. I/O thread.
  std::list<std::weak_ptr<Conn>> idle;

  // Last: their threads are joined before the rest goes away.
  HandlerPool quickLane;
  HandlerPool bodyLane;

  bool isClosed() {
    std::lock_guard lock(mu);
    return closed;
  }
  void note(std::string_view text) const {
    if (opts.log) opts.log(text);
  }

  void close();
  bool admit(Conn& c, const PeerId& who);
  bool closeOldestIdle();
  bool holdsFew(const Conn& c);
  void release(Conn& c);
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> startTlsOrPlain(std::shared_ptr<Conn> c);
  asio::awaitable<void> readRequest(std::shared_ptr<Conn> c);
  asio::awaitable<void> reject(std::shared_ptr<Conn> c, int status);
  asio::awaitable<void> lingerClose(std::shared_ptr<Conn> c);
  void serveRequest(const std::shared_ptr<Conn>& c, Request& req);
  void finish(Conn& c);
  void closeSoon(const std::shared_ptr<Conn>& c);
};

using Parser = bhttp::request_parser<bhttp::buffer_body>;

struct Conn {
  Conn(Engine& s, tcp::socket sock) : srv(s), socket(std::move(sock)), timer(s.io) {}
  ~Conn() { srv.release(*this); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Engine& srv;
  tcp::socket socket;
  std::unique_ptr<TlsStream> tls;  // over `socket`, when the connection began with a TLS handshake
  std::unique_ptr<ReplySink> out;  // handler threads write here: the socket, or `tls`
  asio::steady_timer timer;        // header time-out and lingering close
  beast::flat_buffer buffer;
  std::optional<Parser> parser;
  std::string remote;
  std::string local;
  PeerId peer;
  bool admitted = false;  // counted in sockets, perPeer and perNetwork; guarded by srv.mu
  std::optional<std::list<std::weak_ptr<Conn>>::iterator> idleEntry;  // in srv.idle; I/O thread only
  BodyPace::Clock::time_point requestAt;  // when the current request's header block was read
  std::uint64_t id = 0;
  int fd = -1;
  bool firstRequest = true;
  bool deadlineArmed = false;  // I/O thread only
  bool timedOut = false;       // I/O thread only
};

// Cancels the connection's pending I/O when `d` passes, unless disarmed before.
void armDeadline(const std::shared_ptr<Conn>& c, std::chrono::steady_clock::duration d) {
  c->deadlineArmed = true;
  c->timedOut = false;
  c->timer.expires_after(d);
  c->timer.async_wait([weak = std::weak_ptr<Conn>(c)](error_code ec) {
    if (ec) return;
    auto conn = weak.lock();
    if (!conn || !conn->deadlineArmed) return;
    conn->timedOut = true;
    error_code ignored;
    conn->socket.cancel(ignored);
  });
}

void disarmDeadline(Conn& c) {
  c.deadlineArmed = false;
  c.timer.cancel();
}

// A reply written through the connection's TLS stream.
class TlsSink final : public ReplySink {
 public:
  explicit TlsSink(TlsStream& s) : s_(s) {}
  Status write(std::string_view data, bool) override {
    if (data.empty()) return {};
    error_code ec;
    asio::write(s_, asio::buffer(data), ec);
    if (ec) return Error::fromCode("write", ec);
    return {};
  }
  Status writeFile(int file, std::uint64_t offset, std::uint64_t length) override {
    return copyFileTo(*this, file, offset, length);
  }

 private:
  TlsStream& s_;
};

// The request body, read on the handler's thread straight from the socket (or the TLS stream)
// through the parser.
class SocketBody final : public BodyReader {
 public:
  SocketBody(Conn& c, bool expectContinue)
      : c_(c),
        expectContinue_(expectContinue),
        stream_(c.fd, c.srv.opts.stallTimeout),
        pace_(c.srv.opts.minBodyRate, c.srv.opts.bodyRateWindow) {
    // The body may arrive from the header on (while the request waits for a thread too); with
    // 100-continue only once it is asked for.
    pace_.start(c.requestAt);
  }
  ~SocketBody() override {
    if (c_.tls) c_.tls->next_layer().setReadDeadline(BodyPace::Clock::time_point::max());
  }
  SocketBody(const SocketBody&) = delete;
  SocketBody& operator=(const SocketBody&) = delete;

  Result<std::size_t> read(std::span<char> buf) override {
    if (failed_) return *failed_;
    if (aborted_.load()) return fail(Error::fromErrno("read body", ECONNABORTED));
    Parser& p = *c_.parser;
    if (p.is_done() || buf.empty()) return std::size_t{0};
    if (expectContinue_ && !continueSent_) {
      continueSent_ = true;
      if (Status st = c_.out->write("HTTP/1.1 100 Continue\r\n\r\n"); !st) {
        return fail(st.error());
      }
      pace_.start(BodyPace::Clock::now());
    }
    if (!c_.tls && p.content_length()) return readPlain(buf);
    if (!reserved_) {
      reserved_ = true;
      if (c_.buffer.capacity() < kBodyBuffer) c_.buffer.reserve(kBodyBuffer);
    }
    for (;;) {
      p.get().body().data = buf.data();
      p.get().body().size = buf.size();
      error_code ec;
      if (c_.tls) {
        c_.tls->next_layer().setReadDeadline(pace_.deadline());
        bhttp::read_some(*c_.tls, c_.buffer, p, ec);
      } else {
        stream_.setDeadline(pace_.deadline());
        bhttp::read_some(stream_, c_.buffer, p, ec);
      }
      const std::size_t got = buf.size() - p.get().body().size;
      pace_.arrived(got);
      p.get().body().data = nullptr;
      p.get().body().size = 0;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec && aborted_.load()) ec = asio::error::connection_aborted;
      if (ec) {
        Error e = ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream
                      ? Error{"unexpected EOF", ec}
                      : readError(ec);
        if (got > 0) {
          failed_ = std::move(e);
          return got;
        }
        return fail(std::move(e));
      }
      if (got > 0 || p.is_done()) return got;
    }
  }

  [[nodiscard]] std::optional<std::uint64_t> length() const override {
    if (auto n = c_.parser->content_length()) return *n;
    return std::nullopt;
  }

  // shutdown(2) wakes the read blocked in poll() or recvmsg(); the descriptor stays open until the
  // connection is done with it, so the number cannot be reused meanwhile.
  void abort() override {
    aborted_.store(true);
    ::shutdown(c_.fd, SHUT_RDWR);
  }

  [[nodiscard]] bool done() const { return plain_ ? plain_->left() == 0 : c_.parser->is_done(); }
  [[nodiscard]] bool failed() const { return failed_.has_value() || aborted_.load(); }
  // The client waits for "100 Continue" that was never sent: its body may or may not follow.
  [[nodiscard]] bool continuePending() const { return expectContinue_ && !continueSent_; }

  // Reads and drops up to `limit` more body bytes; true when the body ended within them.
  bool drain(std::size_t limit) {
    char scratch[16 * 1024];
    std::size_t total = 0;
    while (!done() && total <= limit) {
      auto n = read(scratch);
      if (!n) return false;
      total += *n;
    }
    return done() && !failed();
  }

 private:
  Result<std::size_t> fail(Error e) {
    failed_ = e;
    return e;
  }

  // A plain HTTP body of known length bypasses the parser: what the header read took ahead is
  // handed out first, then the socket is read straight into `buf`.
  Result<std::size_t> readPlain(std::span<char> buf) {
    if (!plain_) plain_.emplace(c_.fd, c_.srv.opts.stallTimeout, *c_.parser->content_length_remaining());
    if (c_.buffer.size() > 0 && plain_->left() > 0) {
      const std::size_t n = plain_->takeBuffered(static_cast<const char*>(c_.buffer.data().data()),
                                                 c_.buffer.size(), buf.data(), buf.size());
      c_.buffer.consume(n);
      pace_.arrived(n);
      return n;
    }
    error_code ec;
    const std::size_t n = plain_->read(buf.data(), buf.size(), ec, pace_.deadline());
    pace_.arrived(n);
    if (ec && aborted_.load()) ec = asio::error::connection_aborted;
    if (ec == asio::error::eof) return fail(Error{"unexpected EOF", ec});
    if (ec) return fail(readError(ec));
    return n;
  }

  // A wait that ended at the pace's deadline rather than after the stall time-out says so.
  [[nodiscard]] Error readError(const error_code& ec) const {
    if (ec == asio::error::timed_out && BodyPace::Clock::now() >= pace_.deadline()) {
      return Error{"read body: slower than " + std::to_string(c_.srv.opts.minBodyRate) + " bytes a second",
                   ec};
    }
    return Error::fromCode("read body", ec);
  }

  Conn& c_;
  bool expectContinue_;
  StallingReader stream_;
  BodyPace pace_;
  bool continueSent_ = false;
  bool reserved_ = false;
  std::optional<PlainBodyReader> plain_;
  std::optional<Error> failed_;
  std::atomic<bool> aborted_{false};
};

// The endless body of a streamed reply, written straight to the socket.
class SocketStream final : public StreamWriter {
 public:
  explicit SocketStream(Conn& c) : c_(c) {}
  Status write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    if (broken_) return Error{"connection closed", {}};
    Status st = c_.out->write(bytes);
    if (!st) broken_ = true;
    return st;
  }
  void breakOff() {
    std::lock_guard lock(mu_);
    broken_ = true;
  }
  bool broken() {
    std::lock_guard lock(mu_);
    return broken_;
  }

 private:
  Conn& c_;
  std::mutex mu_;
  bool broken_ = false;
};

bool temporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::interrupted ||
         ec == asio::error::try_again;
}

bool expectsContinue(const Request& req) {
  auto v = req.headers.get("Expect");
  return v && req.version >= 11 && text::equalsIgnoreAsciiCase(*v, "100-continue");
}

bool saysClose(const Headers& h) {
  auto v = h.get("Connection");
  return v && text::equalsIgnoreAsciiCase(*v, "close");
}

}  // namespace

struct Server::Impl : Engine {
  using Engine::Engine;
};

void Engine::close() {
  std::lock_guard lock(mu);
  if (closed) return;
  closed = true;
  // shutdown(2) wakes every thread blocked on these sockets, handlers included; the descriptors
  // themselves are closed by their owners.
  if (listenFd >= 0) ::shutdown(listenFd, SHUT_RDWR);
  for (const auto& [id, fd] : sockets) ::shutdown(fd, SHUT_RDWR);
  io.stop();
}

// Counts a new connection in, unless a cap keeps it out. Once the shared part of the cap is full, the
// keep-alive connection idle the longest makes room; with none idle, only an address that holds few
// may take a kept place. I/O thread.
bool Engine::admit(Conn& c, const PeerId& who) {
  for (bool triedIdle = false;; triedIdle = true) {
    {
      std::lock_guard lock(mu);
      if (closed) return false;
      const std::size_t held = countOf(perPeer, who.address);
      const bool few = held < opts.fewPerPeer;
      if (held >= opts.maxPerPeer) return false;
      if (!few && countOf(perNetwork, who.network) >= opts.maxPerNetwork) return false;
      const std::size_t open = sockets.size();
      if (open < sharedConnections || (triedIdle && few && open < maxConnections)) {
        ++perPeer[who.address];
        ++perNetwork[who.network];
        c.id = nextId++;
        c.peer = who;
        c.admitted = true;
        sockets.emplace(c.id, c.fd);
        return true;
      }
      if (triedIdle) return false;
    }
    if (closeOldestIdle()) {
      if (auto text = refusedNote.pass("http: connection limit near (" + std::to_string(maxConnections) +
                                       " in all); closing the longest idle keep-alive connections")) {
        note(*text);
      }
    }
  }
}

// Closes the keep-alive connection that has waited longest for its next request; false when none
// waits. Its wait then ends with an error and finds the connection done. I/O thread.
bool Engine::closeOldestIdle() {
  while (!idle.empty()) {
    auto oldest = idle.front().lock();
    idle.pop_front();
    if (!oldest) continue;
    oldest->idleEntry.reset();
    finish(*oldest);
    return true;
  }
  return false;
}

// True when the connection's address holds few connections: its requests may use the lanes' reserve.
bool Engine::holdsFew(const Conn& c) {
  std::lock_guard lock(mu);
  return countOf(perPeer, c.peer.address) <= opts.fewPerPeer;
}

// Counts a connection out; before its descriptor is closed, so close() never shuts a reused number.
void Engine::release(Conn& c) {
  std::lock_guard lock(mu);
  if (!c.admitted) return;
  c.admitted = false;
  sockets.erase(c.id);
  countOut(perPeer, c.peer.address);
  countOut(perNetwork, c.peer.network);
}

void Engine::finish(Conn& c) {
  release(c);
  error_code ignored;
  c.socket.close(ignored);
}

// Hands a connection that must close back to the I/O thread, which lingers briefly so the client
// can read the reply before the close resets the connection.
void Engine::closeSoon(const std::shared_ptr<Conn>& c) {
  if (isClosed()) {
    finish(*c);
    return;
  }
  asio::post(io, [this, c] { asio::co_spawn(io, lingerClose(c), asio::detached); });
}

asio::awaitable<void> Engine::lingerClose(std::shared_ptr<Conn> c) {
  error_code ec;
  if (c->tls) {
    // close_notify tells the peer the reply ended here and was not cut; its own is not waited for.
    armDeadline(c, kLingerTime);
    c->tls->next_layer().endReads();
    co_await c->tls->async_shutdown(kTuple);
    const bool late = c->timedOut;
    disarmDeadline(*c);
    if (late) {
      finish(*c);
      co_return;
    }
  }
  c->socket.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    armDeadline(c, kLingerTime);
    std::size_t total = 0;
    char scratch[16 * 1024];
    while (total < kLingerLimit) {
      auto [rec, n] = co_await c->socket.async_read_some(asio::buffer(scratch), kTuple);
      if (rec) break;
      total += n;
    }
    disarmDeadline(*c);
  }
  finish(*c);
}

asio::awaitable<void> Engine::reject(std::shared_ptr<Conn> c, int status) {
  const std::string line = std::to_string(status) + " " + statusText(status);
  const std::string reply =
      "HTTP/1.1 " + line + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + line;
  armDeadline(c, opts.stallTimeout);  // a peer that reads nothing may have filled the send buffer
  error_code ec;
  if (c->tls) {
    std::tie(ec, std::ignore) = co_await asio::async_write(*c->tls, asio::buffer(reply), kTuple);
  } else {
    std::tie(ec, std::ignore) = co_await asio::async_write(c->socket, asio::buffer(reply), kTuple);
  }
  disarmDeadline(*c);
  if (ec) {
    finish(*c);
    co_return;
  }
  co_await lingerClose(c);
}

asio::awaitable<void> Engine::acceptLoop() {
  std::chrono::milliseconds backoff{0};
  asio::steady_timer pause(io);
  for (;;) {
    auto [ec, sock] = co_await acceptor->async_accept(kTuple);
    if (ec) {
      if (isClosed()) co_return;
      if (temporaryAcceptError(ec)) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        if (auto text = acceptNote.pass("http: Accept error: " + ec.message() + "; retrying in " +
                                        std::to_string(backoff.count()) + "ms")) {
          note(*text);
        }
        pause.expires_after(backoff);
        co_await pause.async_wait(kTuple);
        continue;
      }
      serveError = ec;
      io.stop();
      co_return;
    }
    backoff = std::chrono::milliseconds(0);

    error_code ignored;
    const auto peer = sock.remote_endpoint(ignored);
    if (ignored) continue;  // reset before we got to it; the socket closes here
    auto c = std::make_shared<Conn>(*this, std::move(sock));
    c->fd = c->socket.native_handle();
    if (!admit(*c, PeerId{peerKey(peer.address()), networkKey(peer.address())})) {
      if (isClosed()) co_return;
      // Over a cap: closed at once, so one address can hold neither descriptors nor threads.
      if (auto text = refusedNote.pass("http: connection limit reached (" + std::to_string(opts.maxPerPeer) +
                                       " per address, " + std::to_string(opts.maxPerNetwork) +
                                       " per network, " + std::to_string(maxConnections) +
                                       " in all); closing new connections from " + peerKey(peer.address()))) {
        note(*text);
      }
      c->socket.close(ignored);
      continue;
    }
    c->socket.set_option(tcp::no_delay(true), ignored);
    c->remote = formatRemoteAddr(peer.data());
    if (const auto self = c->socket.local_endpoint(ignored); !ignored)
      c->local = formatRemoteAddr(self.data());
    // The first header block is timed from the accept, a TLS handshake before it included.
    armDeadline(c, opts.headerTimeout);
    if (opts.tls) {
      asio::co_spawn(io, startTlsOrPlain(c), asio::detached);
    } else {
      c->out = std::make_unique<SocketSink>(c->fd, opts.stallTimeout);
      asio::co_spawn(io, readRequest(c), asio::detached);
    }
  }
}

asio::awaitable<void> Engine::startTlsOrPlain(std::shared_ptr<Conn> c) {
  auto [ec, n] = co_await c->socket.async_read_some(c->buffer.prepare(kFirstRead), kTuple);
  if (ec) {
    disarmDeadline(*c);
    finish(*c);  // time-out, peer gone or server closing
    co_return;
  }
  c->buffer.commit(n);
  if (static_cast<const unsigned char*>(c->buffer.data().data())[0] != kTlsHandshakeRecord) {
    c->out = std::make_unique<SocketSink>(c->fd, opts.stallTimeout);
    co_await readRequest(c);
    co_return;
  }
  c->tls = std::make_unique<TlsStream>(TlsTransport(c->socket, opts.stallTimeout), opts.tls->native());
  c->out = std::make_unique<TlsSink>(*c->tls);
  // The handshake starts from the bytes already read; all of them are its own, since a client
  // sends nothing else before the server's answer.
  std::size_t used = 0;
  if (!c->timedOut) {
    std::tie(ec, used) =
        co_await c->tls->async_handshake(asio::ssl::stream_base::server, c->buffer.data(), kTuple);
  }
  if (c->timedOut || ec || used != c->buffer.size()) {
    // Garbage after 0x16, a failed or stalled handshake: nothing to answer in either protocol.
    disarmDeadline(*c);
    finish(*c);
    co_return;
  }
  c->buffer.consume(used);
  co_await readRequest(c);
}

asio::awaitable<void> Engine::readRequest(std::shared_ptr<Conn> c) {
  c->parser.emplace();
  c->parser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opts.headerLimit, UINT32_MAX)));
  c->parser->body_limit(boost::none);

  if (!c->firstRequest) {
    // An idle keep-alive connection waits up to the idle time-out; the header clock starts with the
    // first byte of the next request.
    if (c->buffer.size() == 0) {
      armDeadline(c, opts.idleTimeout);
      c->idleEntry = idle.insert(idle.end(), c);
      error_code ec;
      if (c->tls) {
        // The TLS stream may hold the next request already: read it rather than wait for the socket.
        std::size_t n = 0;
        std::tie(ec, n) = co_await c->tls->async_read_some(c->buffer.prepare(kTlsRecord), kTuple);
        c->buffer.commit(n);
      } else {
        std::tie(ec) = co_await c->socket.async_wait(tcp::socket::wait_read, kTuple);
      }
      if (c->idleEntry) {
        idle.erase(*c->idleEntry);
        c->idleEntry.reset();
      }
      const bool idleTimedOut = c->timedOut;
      disarmDeadline(*c);
      if (ec) {
        if (idleTimedOut && c->tls) {
          co_await lingerClose(c);  // an orderly close: close_notify
        } else {
          finish(*c);
        }
        co_return;
      }
    }
    armDeadline(c, opts.headerTimeout);
  }
  error_code ec;
  if (c->timedOut) {
    ec = asio::error::timed_out;
  } else if (c->tls) {
    std::tie(ec, std::ignore) = co_await bhttp::async_read_header(*c->tls, c->buffer, *c->parser, kTuple);
  } else {
    std::tie(ec, std::ignore) = co_await bhttp::async_read_header(c->socket, c->buffer, *c->parser, kTuple);
  }
  const bool timedOut = c->timedOut;
  disarmDeadline(*c);
  if (ec) {
    if (timedOut || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
        ec.category() == asio::error::get_system_category() ||
        ec.category() == asio::error::get_misc_category() ||
        ec.category() == asio::error::get_ssl_category() ||
        ec.category() == asio::ssl::error::get_stream_category()) {
      finish(*c);  // time-out, peer gone, TLS failure or server closing: nothing to answer
    } else if (ec == bhttp::error::header_limit) {
      co_await reject(c, 431);
    } else {
      co_await reject(c, 400);
    }
    co_return;
  }

  auto& msg = c->parser->get();
  if (msg.version() / 10 != 1) {
    co_await reject(c, 505);
    co_return;
  }
  auto req = std::make_shared<Request>();
  req->method = std::string(msg.method_string());
  req->target = std::string(msg.target());
  req->version = msg.version() == 10 ? 10 : 11;
  req->remoteAddr = c->remote;
  req->localAddr = c->local;
  std::size_t hosts = 0;
  for (const auto& field : msg) {
    req->headers.add(field.name_string(), std::string(field.value()));
    if (text::equalsIgnoreAsciiCase(field.name_string(), "Host")) ++hosts;
  }
  if ((msg.version() >= 11 && hosts != 1) || hosts > 1 || !parseTarget(req->target, *req)) {
    co_await reject(c, 400);
    co_return;
  }
  // A request with a body may block its handler for as long as the body trickles in: such handlers
  // get a lane of their own, so they can never hold up a body-less request.
  c->requestAt = BodyPace::Clock::now();
  HandlerPool& lane = c->parser->is_done() ? quickLane : bodyLane;
  lane.submit([this, c, req] { serveRequest(c, *req); }, holdsFew(*c));
}

void Engine::serveRequest(const std::shared_ptr<Conn>& c, Request& req) {
  if (isClosed()) {
    finish(*c);
    return;
  }
  SocketBody body(*c, expectsContinue(req));
  req.body = &body;

  Response res;
  SocketStream stream(*c);
  res.onStartStream = [&](Response& r) -> StreamWriter& {
    if (!r.streaming()) {
      r.headers().erase("Content-Length");
      r.headers().erase("Transfer-Encoding");
      if (!r.headers().has("Date")) r.headers().set("Date", formatHttpDate(unixNow()));
      r.headers().set("Connection", "close");
      r.setStream(&stream);
      if (!c->out->write(formatHead(r.status(), r.headers()))) stream.breakOff();
    }
    return stream;
  };

  try {
    handler(req, res);
  } catch (const std::exception& e) {
    note("http: handler failed for " + c->remote + ": " + e.what());
    finish(*c);
    return;
  } catch (...) {
    note("http: handler failed for " + c->remote);
    finish(*c);
    return;
  }

  if (res.streaming()) {
    if (c->tls && !stream.broken()) {
      closeSoon(c);  // close_notify after the last event
    } else {
      finish(*c);
    }
    return;
  }

  const bool head = req.method == "HEAD";
  bool keep = c->parser->keep_alive() && !saysClose(res.headers()) && !isClosed();
  if (keep && !body.done()) keep = !body.continuePending() && body.drain(kDrainLimit);
  if (body.failed()) keep = false;

  prepareReply(res, ReplyFraming{head, keep, req.version}, unixNow());
  const Status sent =
      sendReply(*c->out, formatHead(res.status(), res.headers()), res, !head && bodyAllowed(res.status()));
  if (!sent || !keep) {
    if (sent) {
      closeSoon(c);
    } else {
      finish(*c);  // the peer is gone (EPIPE, ECONNRESET): nothing more to say
    }
    return;
  }

  c->firstRequest = false;
  c->parser.reset();
  if (c->buffer.capacity() > 64 * 1024) c->buffer.shrink_to_fit();
  if (isClosed()) {
    finish(*c);
    return;
  }
  asio::post(io, [this, c] { asio::co_spawn(io, readRequest(c), asio::detached); });
}

// ---- Server ----

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

Server::~Server() {
  impl_->close();
  impl_.reset();
}

Status Server::listen(std::string_view host, std::uint16_t port) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  if (s.closed) return {};  // closed before it began: nothing to open
  if (s.acceptor) return Error{"http: server already listening", {}};

  std::string where;
  if (host.find(':') != std::string_view::npos) {
    where.append("[").append(host).append("]");
  } else {
    where.append(host);
  }
  where.append(":").append(std::to_string(port));
  const auto fail = [&](std::string_view op, const error_code& ec) {
    s.acceptor.reset();
    return Error::fromCode("listen tcp " + where + ": " + std::string(op), ec);
  };

  error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    endpoint = tcp::endpoint(asio::ip::address_v6::any(), port);
  } else {
    const auto addr = asio::ip::make_address(std::string(host), ec);
    if (ec) return fail("parse address", ec);
    endpoint = tcp::endpoint(addr, port);
  }

  const char* step = "socket";
  const auto open = [&](const tcp::endpoint& ep, bool dualStack) -> error_code {
    s.acceptor.emplace(s.io);
    error_code e;
    step = "socket";
    s.acceptor->open(ep.protocol(), e);
    if (!e && dualStack) s.acceptor->set_option(asio::ip::v6_only(false), e);
    if (!e) s.acceptor->set_option(tcp::acceptor::reuse_address(true), e);
    if (e) return e;
    step = "bind";
    s.acceptor->bind(ep, e);
    if (e) return e;
    step = "listen";
    s.acceptor->listen(asio::socket_base::max_listen_connections, e);
    return e;
  };

  ec = open(endpoint, host.empty());
  if (ec && host.empty() &&
      (ec == asio::error::address_family_not_supported || ec == boost::system::errc::address_not_available)) {
    // No IPv6 on this system: every IPv4 address instead.
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), port);
    ec = open(endpoint, false);
  }
  if (ec) return fail(step, ec);

  s.port = s.acceptor->local_endpoint(ec).port();
  s.listenFd = s.acceptor->native_handle();
  return {};
}

std::uint16_t Server::port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

Status Server::serve() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return {};
    if (!s.acceptor) return Error{"http: server not listening", {}};
  }
  asio::co_spawn(s.io, s.acceptLoop(), asio::detached);
  s.io.run();
  if (s.isClosed()) return {};
  if (s.serveError) return Error::fromCode("accept tcp", s.serveError);
  return Error{"http: server stopped", {}};
}

void Server::close() {
  impl_->close();
}

}  // namespace qv::http
