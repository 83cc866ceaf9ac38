// The UI origin's handler for paths that are not page assets: received files and the QR image.
#include "app/app.hpp"
#include "service/http/routing.hpp"

namespace qv {

http::Handler App::assetFallbackHandler() {
  return [this](http::Request& r, http::Response& w) {
    constexpr std::string_view kFiles = "/files/";
    if (r.path.starts_with(kFiles)) {
      http::setStoredFileHeaders(w);
      // Read anew each time: a folder switch takes effect at once.
      const std::string dir = uploadDir.load();
      if (dir.empty()) return http::httpError(w, "upload dir not ready", 503);
      // The prefix must be there in the path as sent too: "/files%2Fx" is no file.
      if (!r.rawPath.starts_with(kFiles)) return http::notFound(w);
      return http::serveFiles(r, w, dir, std::string_view(r.path).substr(kFiles.size()));
    }
    if (r.path == "/qrcode") return handleQRCode(w, r);
    http::notFound(w);
  };
}

}  // namespace qv
