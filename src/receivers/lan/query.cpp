// The small query and control endpoints: health, server information, lists, delete, open folder.
#include "files/delete_file.hpp"
#include "http/routing.hpp"
#include "net/local_address.hpp"
#include "receivers/client_registry.hpp"
#include "receivers/lan/endpoints.hpp"

namespace qv {

// The url is built only when an address was found and the port is above 0. With an empty ip and
// port 8080 the reply still carries both values as they are, but url is "". qrCodeHandler differs:
// it falls back to 127.0.0.1.
Json serverInfo(const ServiceContext& ctx, std::string_view localHost) {
  const std::string ip = ctx.addresses.forLocal(localHost);
  const std::int64_t port = ctx.port.load();
  const std::string url = !ip.empty() && port > 0 ? serverUrl(ip, port) : std::string();
  return jsonMap({{"hostname", displayHostName()},
                  {"ip", ip},
                  {"port", port},
                  {"uploadDir", ctx.uploadDir.load()},
                  {"url", url}});
}

http::Handler healthHandler() {
  return [](http::Request&, http::Response& w) {
    w.writeHeader(200);
    w.write("OK");
  };
}

http::Handler infoHandler(ServiceContext& ctx) {
  return [&ctx](http::Request& r, http::Response& w) {
    // The host comes from this connection's local end, not the client's, so the answer can depend
    // on which address the caller reached.
    http::writeJSON(w, serverInfo(ctx, clientHost(r.localAddr)));
  };
}

http::Handler filesJsonHandler(ServiceContext& ctx) {
  return [&ctx](http::Request&, http::Response& w) { http::writeJSON(w, jsonArrayOf(ctx.files.snapshot())); };
}

http::Handler clientsJsonHandler(ServiceContext& ctx) {
  return [&ctx](http::Request&, http::Response& w) { http::writeJSON(w, jsonArrayOf(ctx.clients.list())); };
}

http::Handler deleteHandler(ServiceContext& ctx) {
  return [&ctx](http::Request& r, http::Response& w) {
    // An absent path and an empty one both become "" and get the same 400.
    const std::string path = r.queryValue("path").value_or("");
    if (path.empty()) return http::httpError(w, "missing path", 400);
    // The upload folder is loaded per request, so a change of folder applies from the next delete.
    if (Status deleted =
            deleteReceivedFile(path, ctx.uploadDir.load(), ctx.files, ctx.log, ctx.inbox.folders());
        !deleted) {
      return http::httpError(w, deleted.error().message, 400);
    }
    http::writeJSON(w, jsonMap({{"success", true}}));
  };
}

// Pages of other sites are refused by sameSiteOnly in lanRoutes, not here; mounted elsewhere, this
// handler would need that wrapper too.
http::Handler openDirHandler(ServiceContext& ctx) {
  return [&ctx](http::Request&, http::Response& w) {
    const Result<std::string> opened = ctx.openDirLaunches([&ctx]() -> Result<std::string> {
      // Loaded once, so the path in the reply is the one passed to openFolder even if the setting
      // changes meanwhile.
      std::string dir = ctx.uploadDir.load();
      if (Status st = ctx.openFolder(dir); !st) return st.error();
      return dir;
    });
    if (!opened) return http::httpError(w, opened.error().message, 500);
    http::writeJSON(w, jsonMap({{"path", *opened}, {"success", true}}));
  };
}

}  // namespace qv
