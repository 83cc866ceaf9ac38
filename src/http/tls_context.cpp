#include "http/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>

namespace qv::http {

namespace ssl = boost::asio::ssl;

namespace {
// Sessions the server remembers for resumption; each costs a few hundred bytes, and a peer making
// handshake after handshake must not grow the cache without end.
constexpr long kSessionCache = 1024;

// Never asks for a pass phrase (OpenSSL's default would prompt on the terminal).
int noPassword(char*, int, int, void*) {
  return 0;
}
}  // namespace

Result<std::shared_ptr<TlsContext>> makeTlsContext(std::string_view certificatePem,
                                                   std::string_view privateKeyPem) {
  boost::system::error_code ec;
  ssl::context ctx(ssl::context::tls_server);
  SSL_CTX* native = ctx.native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
    ERR_clear_error();
    return Error{"tls: cannot require TLS 1.2", {}};
  }
  // No renegotiation (a peer could make the server redo handshakes on one connection); the server's
  // cipher order, with ChaCha20 first for peers that prefer it (phones without AES instructions).
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_compression | SSL_OP_NO_RENEGOTIATION |
                      SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA,
                  ec);
  if (ec) return Error::fromCode("tls: options", ec);
  SSL_CTX_sess_set_cache_size(native, kSessionCache);
  SSL_CTX_set_default_passwd_cb(native, noPassword);

  ctx.use_certificate_chain(boost::asio::buffer(certificatePem.data(), certificatePem.size()), ec);
  if (ec) return Error::fromCode("tls: certificate", ec);
  ctx.use_private_key(boost::asio::buffer(privateKeyPem.data(), privateKeyPem.size()), ssl::context::pem, ec);
  if (ec) return Error::fromCode("tls: private key", ec);
  if (SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    return Error{"tls: the private key does not belong to the certificate", {}};
  }
  return std::make_shared<TlsContext>(std::move(ctx));
}

}  // namespace qv::http
