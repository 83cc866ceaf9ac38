// "/qrcode": the server URL as a QR code picture, drawn anew for every request so it follows a
// change of network.
#include "app/app.hpp"
#include "service/http/routing.hpp"
#include "service/local_address.hpp"
#include "service/qr_png.hpp"

namespace qv {

void App::handleQRCode(http::Response& w, http::Request&) {
  std::string ip = localIP();
  if (ip.empty()) ip = "127.0.0.1";
  Result<std::string> png = qrPng(serverURL(ip, httpPort.load()));
  if (!png) {
    http::httpError(w, "qr encode failed", 500);
    return;
  }
  w.headers().set("Content-Type", "image/png");
  w.write(*png);
}

}  // namespace qv
