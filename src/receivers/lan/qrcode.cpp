// "/qrcode": the server URL as a QR code picture, drawn anew for every request so it follows a
// change of network.
#include "http/routing.hpp"
#include "net/local_address.hpp"
#include "receivers/client_registry.hpp"
#include "receivers/lan/endpoints.hpp"
#include "receivers/lan/qr_png.hpp"

namespace qv {

http::Handler qrCodeHandler(ServiceContext& ctx) {
  return [&ctx](http::Request& r, http::Response& w) {
    std::string ip = ctx.addresses.forLocal(clientHost(r.localAddr));
    if (ip.empty()) ip = "127.0.0.1";
    Result<std::string> png = qrPng(serverUrl(ip, ctx.port.load()));
    if (!png) return http::httpError(w, "qr encode failed", 500);
    w.headers().set("Content-Type", "image/png");
    w.write(*png);
  };
}

}  // namespace qv
