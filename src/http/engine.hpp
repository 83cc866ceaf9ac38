#pragma once
// Inside Server (http.hpp): the engine's state and a connection's, shared by its files only.
//
// Threads. The thread that calls Server::serve is the I/O thread: it runs one io_context, whose
// coroutines accept connections and apply the caps (listener.cpp, caps.cpp), tell TLS from plain
// HTTP and run the handshake (tls_detect.cpp), read each request's header block, wait on idle
// keep-alive connections and linger before a close (connection.cpp). A request whose header block
// is complete goes to a thread of one of two bounded lanes (handler_pool.hpp): requests with a body
// in one, those without in the other. There the handler runs and may block: it pulls the body
// synchronously through Beast's parser (socket_body.cpp), and the engine writes the reply, blocking,
// files with sendfile (exchange.cpp). After a keep-alive reply the connection is posted back to the
// I/O thread for its next header block; a connection that must close lingers there.
//
// Deadlines. On the I/O thread a timer per connection cancels its pending operation when the
// header, idle or linger time-out passes (armDeadline). On handler threads every blocking read and
// write waits with poll() and fails once no byte moved for the stall time-out or the body fell
// below its minimum rate (socket_io.hpp, body_pace.hpp). close() shuts every socket down, which
// wakes both kinds of wait.
//
// State. Engine::mu guards what both kinds of thread touch (closed, the listener's descriptor, the
// open connections and their counts); what is marked "I/O thread" is touched only there.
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
// Only the engine's files see Asio and Beast: they are slow to compile.

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "core/platform.hpp"
#include "http/body_pace.hpp"
#include "http/caps.hpp"
#include "http/handler_pool.hpp"
#include "http/http.hpp"
#include "http/socket_io.hpp"
#include "http/wire.hpp"

namespace qv::http::engine {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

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

// Cancels the connection's pending I/O when `d` passes, unless disarmed before. I/O thread.
void armDeadline(const std::shared_ptr<Conn>& c, std::chrono::steady_clock::duration d);
void disarmDeadline(Conn& c);

}  // namespace qv::http::engine

namespace qv::http {

struct Server::Impl : engine::Engine {
  using Engine::Engine;
};

}  // namespace qv::http
