// The first byte of a connection tells TLS from plain HTTP (with a TLS context only); a TLS
// connection's handshake runs on the I/O thread under the header time-out.
#include <tuple>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include "http/engine.hpp"
#include "http/tls_context.hpp"

namespace qv::http::engine {

namespace {

// A first read that tells TLS from HTTP: most ClientHellos fit, and the handshake reads the rest.
constexpr std::size_t kFirstRead = 2048;
constexpr unsigned char kTlsHandshakeRecord = 0x16;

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

}  // namespace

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

}  // namespace qv::http::engine
