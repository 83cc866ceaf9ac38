// "/" and "/status": the self-refreshing status page; every other path the catch-all receives
// is not found.
#include "app/app.hpp"
#include "service/http/routing.hpp"
#include "service/local_address.hpp"
#include "service/status_html.hpp"

namespace qv {

void App::handleStatusPage(http::Response& w, http::Request& r) {
  if (r.path != "/" && r.path != "/status") {
    http::notFound(w);
    return;
  }
  std::string ip = localIP();
  if (ip.empty()) ip = "127.0.0.1";
  const StatusRecord status{
      {"uploadDir", uploadDir.load()},
      {"url", serverURL(ip, httpPort.load())},
      {"files", files.snapshot()},
      {"clients", clients.list()},
  };
  const std::string page = renderStatusHTML(status);
  w.headers().set("Content-Type", "text/html; charset=utf-8");
  w.write(page);
}

}  // namespace qv
