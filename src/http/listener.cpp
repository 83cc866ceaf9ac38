// The listening socket: bound by Server::listen (so that a start-up can fail on it), served by the
// accept loop on the I/O thread, which applies the caps and hands each connection on.
#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "http/engine.hpp"

namespace qv::http {

namespace engine {

namespace {

// Errors that concern one connection or a passing shortage; acceptLoop waits and retries on these
// and ends serving on any other.
bool temporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::interrupted ||
         ec == asio::error::try_again;
}

}  // namespace

// Takes one connection at a time and never waits for its requests: each admitted one gets its own
// coroutine. The loop ends when the server is closed or on an error that is not temporary.
asio::awaitable<void> Engine::acceptLoop() {
  std::chrono::milliseconds backoff{0};
  asio::steady_timer pause(io);
  for (;;) {
    auto [ec, sock] = co_await acceptor->async_accept(kTuple);
    if (ec) {
      // Asked before the kind of error, so that an accept cut off by closing is neither logged nor
      // kept as a failure.
      if (isClosed()) co_return;
      if (temporaryAcceptError(ec)) {
        // Doubles from 5 ms up to the limit: 5, 10, 20 and so on to 640, then 1000. Without the
        // pause a lasting shortage of descriptors would make this loop spin.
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
      // Stored before the stop, so the cause is in place once the I/O context stops running.
      serveError = ec;
      io.stop();
      co_return;
    }
    // One good accept ends the spell; the next error starts at 5 ms again.
    backoff = std::chrono::milliseconds(0);

    error_code ignored;
    const auto peer = sock.remote_endpoint(ignored);
    if (ignored) continue;  // reset before we got to it; the socket closes here
    auto c = std::make_shared<Conn>(*this, std::move(sock));
    c->fd = c->socket.native_handle();
    if (!admit(*c, PeerId{peerKey(peer.address()), networkKey(peer.address())})) {
      // A refusal on a closed server is no cap being hit, so the loop ends without the note below.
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
    // Sends small writes at once instead of holding them back for an acknowledgement; a failure
    // here only costs speed.
    c->socket.set_option(tcp::no_delay(true), ignored);
    c->remote = formatRemoteAddr(peer.data());
    if (const auto self = c->socket.local_endpoint(ignored); !ignored)
      c->local = formatRemoteAddr(self.data());
    // The first header block is timed from the accept, a TLS handshake before it included.
    armDeadline(c, opts.headerTimeout);
    // With TLS set, the first byte decides how the connection is served, so no plain sink is made
    // here. Otherwise the sink must be in place before readRequest starts.
    if (opts.tls) {
      asio::co_spawn(io, startTlsOrPlain(c), asio::detached);
    } else {
      c->out = std::make_unique<SocketSink>(c->fd, opts.stallTimeout);
      asio::co_spawn(io, readRequest(c), asio::detached);
    }
  }
}

}  // namespace engine

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Opens the socket in the caller's thread and reports failure as a value. The lock is held
// throughout, so the closed and already-listening checks stay true until the acceptor is set up.
Status Server::listen(std::string_view host, std::uint16_t port) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  if (s.closed) return {};  // closed before it began: nothing to open
  if (s.acceptor) return Error{"http: server already listening", {}};

  // The address as it appears in error texts; an IPv6 host is bracketed to keep its colons apart
  // from the port's: "::1" and 80 give "[::1]:80".
  std::string where;
  if (host.find(':') != std::string_view::npos) {
    where.append("[").append(host).append("]");
  } else {
    where.append(host);
  }
  where.append(":").append(std::to_string(port));
  // Dropping the acceptor lets a later listen() try again instead of failing as already listening.
  const auto fail = [&](std::string_view op, const error_code& ec) {
    s.acceptor.reset();
    return Error::fromCode("listen tcp " + where + ": " + std::string(op), ec);
  };

  error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    endpoint = tcp::endpoint(asio::ip::address_v6::any(), port);
  } else {
    // Takes numeric addresses only; a host name such as "localhost" fails here, as nothing is
    // looked up.
    const auto addr = asio::ip::make_address(std::string(host), ec);
    if (ec) return fail("parse address", ec);
    endpoint = tcp::endpoint(addr, port);
  }

  // Updated by open() as it goes, so the error names the call that failed, as in "listen tcp
  // :8080: bind".
  const char* step = "socket";
  const auto open = [&](const tcp::endpoint& ep, bool dualStack) -> error_code {
    // Replaces the acceptor of a failed first attempt, whose socket belongs to the wrong address
    // family for the second.
    s.acceptor.emplace(s.io);
    error_code e;
    step = "socket";
    s.acceptor->open(ep.protocol(), e);
    // Must come before bind. It lets the one IPv6 socket take IPv4 peers too, whatever the
    // system's default is.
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
  // Only the empty host falls back. A port in use, or an IPv6 address the caller named, is
  // reported as it is.
  if (ec && host.empty() &&
      (ec == asio::error::address_family_not_supported || ec == boost::system::errc::address_not_available)) {
    // No IPv6 on this system: every IPv4 address instead.
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), port);
    ec = open(endpoint, false);
  }
  if (ec) return fail(step, ec);

  // Read back from the socket because port 0 lets the system choose one.
  s.port = s.acceptor->local_endpoint(ec).port();
  s.listenFd = s.acceptor->native_handle();
  return {};
}

}  // namespace qv::http
