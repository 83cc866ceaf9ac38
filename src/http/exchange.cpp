// One request on a handler's thread: the handler runs with the body and a stream to write to, then
// the reply goes out and the connection either waits for the next request or closes.
#include <exception>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "core/text.hpp"
#include "core/timefmt.hpp"
#include "http/engine.hpp"
#include "http/http_date.hpp"
#include "http/socket_body.hpp"

namespace qv::http::engine {

namespace {

constexpr std::size_t kDrainLimit = 256 * 1024;  // unread body we still swallow for keep-alive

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

bool expectsContinue(const Request& req) {
  auto v = req.headers.get("Expect");
  return v && req.version >= 11 && text::equalsIgnoreAsciiCase(*v, "100-continue");
}

bool saysClose(const Headers& h) {
  auto v = h.get("Connection");
  return v && text::equalsIgnoreAsciiCase(*v, "close");
}

}  // namespace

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

}  // namespace qv::http::engine
