// "/" and "/status": the self-refreshing status page; every other path the catch-all receives
// is not found.
#include "core/i18n.hpp"
#include "http/routing.hpp"
#include "net/local_address.hpp"
#include "receivers/client_registry.hpp"
#include "receivers/lan/endpoints.hpp"
#include "receivers/lan/status_html.hpp"

namespace qv {

// Reads the shared service state field by field into a local struct, then renders that as one HTML
// page in the language taken from the request. The context is captured by reference, so it must
// outlive the handler.
http::Handler statusPageHandler(ServiceContext& ctx) {
  return [&ctx](http::Request& r, http::Response& w) {
    if (r.path != "/" && r.path != "/status") return http::notFound(w);
    std::string ip = ctx.addresses.forLocal(clientHost(r.localAddr));
    if (ip.empty()) ip = "127.0.0.1";
    const StatusPageData status{
        .uploadDir = ctx.uploadDir.load(),
        .url = serverUrl(ip, ctx.port.load()),
        .files = ctx.files.snapshot(),
        .clients = ctx.clients.list(),
        .paused = ctx.paused.load(),
    };
    w.headers().set("Content-Type", "text/html; charset=utf-8");
    // The body varies with the request's language, so a cache must not reuse it for a different
    // Accept-Language.
    w.headers().set("Vary", "Accept-Language");
    w.write(
        renderStatusHTML(status, languageForAcceptLanguage(r.headers.get("Accept-Language").value_or(""))));
  };
}

}  // namespace qv
