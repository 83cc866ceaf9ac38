#pragma once
// The engine's TLS context (ServerOptions::tls) as the engine uses it: OpenSSL's, through Asio.
// Only the engine includes this; everything else sees the opaque TlsContext of http.hpp.

#include <boost/asio/ssl/context.hpp>

#include "http/http.hpp"

namespace qv::http {

class TlsContext {
 public:
  explicit TlsContext(boost::asio::ssl::context ctx) : ctx_(std::move(ctx)) {}
  boost::asio::ssl::context& native() { return ctx_; }

 private:
  boost::asio::ssl::context ctx_;
};

}  // namespace qv::http
