#include "receivers/lan/routes.hpp"

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "files/naming.hpp"
#include "files/rescan.hpp"
#include "http/origin.hpp"
#include "http/routing.hpp"
#include "net/local_address.hpp"
#include "receivers/lan/endpoints.hpp"

namespace qv {

// A page of a foreign name that was made to resolve here (DNS rebinding) carries that name in Host.
bool lanHostAllowed(const http::Authority& a) {
  if (http::isIpLiteral(a.host) || a.host == "localhost") return true;
  const std::string name = deviceName();
  return text::equalsIgnoreAsciiCase(a.host, name) || text::equalsIgnoreAsciiCase(a.host, name + ".local");
}

namespace {

std::function<std::string()> currentFolder(ServiceContext& ctx) {
  return [&ctx] { return ctx.uploadDir.load(); };
}

// Only received files, and the folders that lead to them, whichever listener asks: whatever else
// the chosen folder holds (the log, unfinished uploads, a person's own files) is nobody's to read.
http::FileServerOptions receivedFilesOnly() {
  return {[](std::string_view rel) {
    switch (uploadPathKind(rel)) {
      case UploadPathKind::uploadFolder:
      case UploadPathKind::tagFolder:
        return http::Reach::folder;
      case UploadPathKind::receivedFile:
        return http::Reach::file;
      case UploadPathKind::unreachable:
        break;
    }
    return http::Reach::nothing;
  }};
}

// The paths only the service's own pages and non-browser clients may use, refused to pages of
// other sites before anything else: deleting, opening the folder (an <img> on any web page would
// otherwise open windows on this desktop), and asking whether a file is here.
http::Handler sameSiteOnly(std::vector<std::string_view> paths, http::Handler next) {
  return [paths = std::move(paths), next = std::move(next)](http::Request& r, http::Response& w) {
    if (std::find(paths.begin(), paths.end(), r.path) != paths.end() && http::crossSite(r)) {
      return http::httpError(w, "cross-site request refused", 403);
    }
    next(r, w);
  };
}

// The routes whose callers are noted in the client list, whatever the reply (a refused method
// too); a path the table redirects reaches none of them yet.
bool notesItsClient(const http::Request& r) {
  if (http::cleanPath(r.path) != r.path) return false;
  return r.path == "/upload" || r.path == "/health" || r.path == "/api/info" || r.path.starts_with("/tus/");
}

}  // namespace

http::Handler lanRoutes(ServiceContext& ctx) {
  auto mux = std::make_shared<http::Mux>();
  mux->handle("/upload", {"POST"}, uploadHandler(ctx));
  // The protocol tells its methods apart itself (X-HTTP-Method-Override, OPTIONS).
  mux->handle("/tus/", {"POST", "GET", "HEAD", "PATCH", "DELETE", "OPTIONS"}, tusHandler(ctx));
  mux->handle("/api/have", {"GET"}, haveHandler(ctx));
  mux->handle("/health", healthHandler());
  mux->handle("/qrcode", qrCodeHandler(ctx));
  mux->handle("/api/info", infoHandler(ctx));
  mux->handle("/api/files", filesJsonHandler(ctx));
  mux->handle("/api/clients", clientsJsonHandler(ctx));
  mux->handle("/api/delete", {"DELETE", "POST"}, deleteHandler(ctx));
  mux->handle("/open-dir", openDirHandler(ctx));
  mux->handle("/send", {"GET"}, sendPageHandler());
  mux->handle(std::string(kFilesPrefix),
              http::filesMount(std::string(kFilesPrefix), currentFolder(ctx), receivedFilesOnly()));
  mux->handle(std::string(kThumbsPrefix), {"GET"}, thumbsHandler(ctx));
  mux->handle("/", statusPageHandler(ctx));
  // Uploads and the health check are what pages of other origins may use (a browser sending files,
  // a page checking the service is there); they alone carry the CORS headers. A tus client reads
  // the protocol's headers, and the protocol answers OPTIONS there itself (preflights included).
  const http::CorsRoute tus{"/tus/", "POST, GET, HEAD, PATCH, DELETE, OPTIONS",
                            "Content-Type, Tus-Resumable, Upload-Length, Upload-Metadata, Upload-Offset, "
                            "Upload-Defer-Length, Upload-Concat, X-HTTP-Method-Override, X-Requested-With",
                            "Location, Upload-Offset, Upload-Length, Upload-Expires, Upload-Metadata, "
                            "Tus-Resumable, Tus-Version, Tus-Extension, Tus-Max-Size, X-Quorvane-Url",
                            true};
  const auto noteClient = [&ctx](const http::Request& r) {
    if (notesItsClient(r)) ctx.clients.seen(r.remoteAddr);
  };
  auto table = http::cors({{"/upload"}, {"/health"}, tus},
                          sameSiteOnly({"/api/delete", "/open-dir", "/api/have"},
                                       http::noting(noteClient, [mux](http::Request& r, http::Response& w) {
                                         mux->serve(r, w);
                                       })));
  return http::checkHost(lanHostAllowed, std::move(table));
}

http::Handler windowFallbackHandler(ServiceContext& ctx) {
  return [files = http::filesMount(std::string(kFilesPrefix), currentFolder(ctx), receivedFilesOnly()),
          qr = qrCodeHandler(ctx),
          thumbs = http::onlyMethods({"GET"}, thumbsHandler(ctx))](http::Request& r, http::Response& w) {
    if (r.path.starts_with(kFilesPrefix)) return files(r, w);
    if (r.path.starts_with(kThumbsPrefix)) return thumbs(r, w);
    if (r.path == "/qrcode") return qr(r, w);
    http::notFound(w);
  };
}

}  // namespace qv
