// A connection on the I/O thread: its deadlines, each request's header block (the first one timed
// from the accept, later ones from their first byte after an idle keep-alive wait), refusals of
// malformed requests, and the lingering close.
#include <algorithm>
#include <cstdint>
#include <tuple>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "core/text.hpp"
#include "http/engine.hpp"
#include "http/target.hpp"

namespace qv::http::engine {

namespace {

constexpr std::size_t kLingerLimit = 1024 * 1024;  // bytes dropped while closing after an error
constexpr std::chrono::seconds kLingerTime{2};
// One TLS record's plain text: what an idle TLS connection reads when its next request begins.
constexpr std::size_t kTlsRecord = 16 * 1024;

}  // namespace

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

}  // namespace qv::http::engine
