// The HTTP worker: the route table inside the Host check and the CORS wrapper, the /files/ route
// and the server's run.
#include <memory>

#include "app/app.hpp"
#include "core/text.hpp"
#include "service/http/origin.hpp"
#include "service/http/routing.hpp"
#include "service/local_address.hpp"

namespace qv {

namespace {
constexpr std::string_view kFilesPrefix = "/files/";

// Names under which a browser may reach this service: an address, or this computer's own name. A
// page of a foreign name that was made to resolve here (DNS rebinding) carries that name in Host.
bool lanHostAllowed(const http::Authority& a) {
  if (http::isIpLiteral(a.host) || a.host == "localhost") return true;
  const std::string name = deviceName();
  return text::equalsIgnoreAsciiCase(a.host, name) || text::equalsIgnoreAsciiCase(a.host, name + ".local");
}
}  // namespace

http::Handler App::routes() {
  using Method = void (App::*)(http::Response&, http::Request&);
  const auto bind = [this](Method m) -> http::Handler {
    return [this, m](http::Request& r, http::Response& w) { (this->*m)(w, r); };
  };
  auto mux = std::make_shared<http::Mux>();
  mux->handle("/upload", bind(&App::handleUpload));
  mux->handle("/health", bind(&App::handleHealth));
  mux->handle("/qrcode", bind(&App::handleQRCode));
  mux->handle("/api/info", bind(&App::handleInfo));
  mux->handle("/api/files", bind(&App::handleFilesJSON));
  mux->handle("/api/clients", bind(&App::handleClientsJSON));
  mux->handle("/api/delete", bind(&App::handleDelete));
  mux->handle("/open-dir", bind(&App::handleOpenDir));
  mux->handle("/send", bind(&App::handleSendPage));
  mux->handle(std::string(kFilesPrefix), bind(&App::handleFiles));
  mux->handle("/", bind(&App::handleStatusPage));
  // Uploads and the health check are what pages of other origins may use (a browser sending files,
  // a page checking the service is there); they alone carry the CORS headers.
  auto table =
      http::cors({"/upload", "/health"}, [mux](http::Request& r, http::Response& w) { mux->serve(r, w); });
  return http::checkHost(lanHostAllowed, std::move(table));
}

void App::handleFiles(http::Response& w, http::Request& r) {
  http::setStoredFileHeaders(w);
  const std::string root = uploadDir.load();
  // The prefix must be there in the decoded path and in the path as sent: "/files%2Fx" is no file.
  if (!r.path.starts_with(kFilesPrefix) || !r.rawPath.starts_with(kFilesPrefix)) {
    http::notFound(w);
    return;
  }
  // The log names the peers and files of everyone; the desktop opens it with OpenLog.
  static const http::FileServerOptions lan{{std::string(kLogFileName)}};
  http::serveFiles(r, w, root, std::string_view(r.path).substr(kFilesPrefix.size()), lan);
}

void App::startHTTPServer() {
  http::ServerOptions options;
  // The engine's notes may quote what a peer sent: one line each, like every logged value.
  options.log = [this](std::string_view note) { log.print(text::logValue(note)); };
  auto server = std::make_shared<http::Server>(routes(), std::move(options));
  httpServer.store(server);

  const std::int64_t port = httpPort.load();
  log.printf("HTTP server listening on :{}", port);
  log.printf("IP地址: {}", localIP());

  Status st = port > 0 && port <= 65535
                  ? server->listen("", static_cast<std::uint16_t>(port))
                  : Status(Error{"listen tcp :" + std::to_string(port) + ": invalid port", {}});
  if (st) st = server->serve();
  if (!st) log.printf("HTTP error: {}", st.error().message);
}

}  // namespace qv
