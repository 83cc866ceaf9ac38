/*
 * Hands a request body to its reader piece by piece, straight from the connection's socket. A body
 * of known length without TLS takes the short way through readPlain; TLS and bodies without a
 * given length go through the Beast parser. Both ways report the bytes that arrived to pace_ and
 * take their read deadline from it. An error is kept in failed_, and later reads return it again.
 */
#include "http/socket_body.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <string>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

namespace qv::http::engine {

namespace {

constexpr std::size_t kBodyBuffer = 1024 * 1024;  // reads of 64 KiB once this is reserved

}  // namespace

SocketBody::SocketBody(Conn& c, bool expectContinue)
    : c_(c),
      expectContinue_(expectContinue),
      stream_(c.fd, c.srv.opts.stallTimeout),
      pace_(c.srv.opts.minBodyRate, c.srv.opts.bodyRateWindow) {
  // The body may arrive from the header on (while the request waits for a thread too); with
  // 100-continue only once it is asked for.
  pace_.start(c.requestAt);
}

SocketBody::~SocketBody() {
  // The TLS stream belongs to the connection and outlives this body, so the body's deadline must
  // not stay on it.
  if (c_.tls) c_.tls->next_layer().setReadDeadline(BodyPace::Clock::time_point::max());
}

Result<std::size_t> SocketBody::read(std::span<char> buf) {
  if (failed_) return *failed_;
  if (aborted_.load()) return fail(Error::fromErrno("read body", ECONNABORTED));
  Parser& p = *c_.parser;
  if (p.is_done() || buf.empty()) return std::size_t{0};
  // The client may hold the body back until it sees this reply, so it goes out at the first read
  // and the pace starts afresh; the wait before it is not counted as slowness.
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
    // The parser lowers body().size to the room left: 4096 offered and 1000 left means 3096 bytes
    // arrived.
    const std::size_t got = buf.size() - p.get().body().size;
    pace_.arrived(got);
    p.get().body().data = nullptr;
    p.get().body().size = 0;
    // Only says that the caller's buffer is full, which is no failure.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec && aborted_.load()) ec = asio::error::connection_aborted;
    if (ec) {
      Error e = ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream
                    ? Error{"unexpected EOF", ec}
                    : readError(ec);
      // Bytes that came before the error are delivered first; the next read returns the error.
      if (got > 0) {
        failed_ = std::move(e);
        return got;
      }
      return fail(std::move(e));
    }
    // A read may consume only chunk framing and yield no data. Returning 0 then would look like
    // the end of the body, so the loop reads on.
    if (got > 0 || p.is_done()) return got;
  }
}

std::optional<std::uint64_t> SocketBody::length() const {
  if (auto n = c_.parser->content_length()) return *n;
  return std::nullopt;
}

// shutdown(2) wakes the read blocked in poll() or recvmsg(); the descriptor stays open until the
// connection is done with it, so the number cannot be reused meanwhile.
void SocketBody::abort() {
  // Set before the shutdown, so that the read it wakes finds the flag and reports an abort rather
  // than an early end.
  aborted_.store(true);
  ::shutdown(c_.fd, SHUT_RDWR);
}

bool SocketBody::drain(std::size_t limit) {
  char scratch[16 * 1024];
  std::size_t total = 0;
  // The limit is checked before each read, so the total can pass it by up to one scratch buffer.
  while (!done() && total <= limit) {
    auto n = read(scratch);
    if (!n) return false;
    total += *n;
  }
  return done() && !failed();
}

Result<std::size_t> SocketBody::fail(Error e) {
  failed_ = e;
  return e;
}

Result<std::size_t> SocketBody::readPlain(std::span<char> buf) {
  if (!plain_) plain_.emplace(c_.fd, c_.srv.opts.stallTimeout, *c_.parser->content_length_remaining());
  // Body bytes that arrived together with the header wait in c_.buffer and come before anything
  // still in the socket.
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

Error SocketBody::readError(const error_code& ec) const {
  // A stall also ends in timed_out; only a passed pace deadline means the body was too slow.
  if (ec == asio::error::timed_out && BodyPace::Clock::now() >= pace_.deadline()) {
    return Error{"read body: slower than " + std::to_string(c_.srv.opts.minBodyRate) + " bytes a second", ec};
  }
  return Error::fromCode("read body", ec);
}

}  // namespace qv::http::engine
