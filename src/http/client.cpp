// The client's exchange runs as one Asio coroutine on an io_context of its own, which runs for at
// most the time-out: an unanswered step is abandoned with everything it holds.
#include "http/client.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <optional>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/text.hpp"

namespace qv::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// With this token an awaited step returns its error code in a tuple instead of throwing, so
// failures travel as plain values.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReplyLimit = 64 * 1024;

// Whether the certificate the peer presented on `ssl` hashes to `fingerprint`.
bool presents(SSL* ssl, std::string_view fingerprint) {
  // Returns a reference of our own, hence the X509_free() below before either outcome of the hash
  // is looked at.
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (!cert) return false;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  const bool hashed = X509_digest(cert, EVP_sha256(), md, &len) == 1;
  X509_free(cert);
  if (!hashed) return false;
  std::string hex;
  // Two digits per byte: SHA-256's 32 bytes give 64, so a fingerprint written with separators
  // would not match.
  for (unsigned i = 0; i < len; ++i) text::appendHex(hex, md[i], 2);
  return hex == text::toLower(fingerprint);
}

// Works alike on the bare socket and the TLS stream. `out` is filled only after the whole reply
// has been read, so a failed exchange leaves it untouched.
template <class Stream>
asio::awaitable<error_code> exchange(Stream& stream, const ClientCall& call, ClientReply& out) {
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(call.method), call.target, 11};
  // An IPv6 address needs brackets to keep its colons apart from the port's: "::1" with port 8080
  // becomes "[::1]:8080".
  req.set(bhttp::field::host, call.host.find(':') != std::string::npos
                                  ? "[" + call.host + "]:" + std::to_string(call.port)
                                  : call.host + ":" + std::to_string(call.port));
  req.set(bhttp::field::connection, "close");
  if (!call.body.empty() || call.method == "POST") req.set(bhttp::field::content_type, call.contentType);
  req.body() = call.body;
  // Derives Content-Length from the body, so it has to follow the assignment above.
  req.prepare_payload();
  auto [werr, wn] = co_await bhttp::async_write(stream, req, kTuple);
  if (werr) co_return werr;
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // A longer body ends the read with an error instead of growing in memory.
  parser.body_limit(kReplyLimit);
  auto [rerr, rn] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
  if (rerr) co_return rerr;
  out.status = static_cast<int>(parser.get().result_int());
  out.body = std::move(parser.get().body());
  co_return error_code{};
}

}  // namespace

Result<ClientReply> fetch(const ClientCall& call) {
  const std::string where = call.host + ":" + std::to_string(call.port);
  error_code ec;
  // Parses literal addresses only; a host name fails here, as nothing is looked up.
  const asio::ip::address addr = asio::ip::make_address(call.host, ec);
  if (ec) return Error::fromCode("http client: address " + call.host, ec);

  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  // OpenSSL checks no certificate chain here; the peer is recognised by its fingerprint after the
  // handshake instead.
  ctx.set_verify_mode(asio::ssl::verify_none);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);

  // Empty until the coroutine finishes. Every way out of it sets a value, so empty after run_for()
  // means the time ran out.
  std::optional<error_code> result;
  bool otherPeer = false;
  ClientReply reply;
  tcp::socket socket(io);
  // Holds the socket by reference, so closing `socket` also aborts a pending TLS step.
  asio::ssl::stream<tcp::socket&> tls(socket, ctx);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [cerr] = co_await socket.async_connect(tcp::endpoint(addr, call.port), kTuple);
        if (cerr) {
          result = cerr;
          co_return;
        }
        if (!call.tls) {
          result = co_await exchange(socket, call, reply);
          co_return;
        }
        auto [herr] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple);
        if (herr) {
          result = herr;
          co_return;
        }
        // Compared before the exchange, so a peer with another certificate never receives the
        // request.
        if (!presents(tls.native_handle(), call.peerFingerprint)) {
          otherPeer = true;
          // Marks the coroutine as finished; left empty, this would be reported as a time-out.
          result = error_code{};
          co_return;
        }
        result = co_await exchange(tls, call, reply);
      },
      asio::detached);
  // Returns early once the coroutine has ended and no work is left.
  io.run_for(call.timeout);
  if (!result) {
    // Closing aborts the pending step; the coroutine then runs to its end before anything goes.
    socket.close(ec);
    io.restart();
    io.run();
    return Error{"http client: " + where + ": timed out", {}};
  }
  // Has to be asked separately, since `result` holds no error in this case.
  if (otherPeer) return Error{"http client: " + where + ": the certificate is not the one announced", {}};
  // The server closes after its reply ("Connection: close"); an end of stream after a whole reply
  // is no failure.
  if (*result && *result != bhttp::error::end_of_stream)
    return Error::fromCode("http client: " + where, *result);
  return reply;
}

}  // namespace qv::http
