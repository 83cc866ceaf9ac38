// The small query and control endpoints: health, server information, lists, delete, open folder.
#include "app/app.hpp"
#include "core/launch.hpp"
#include "core/platform.hpp"
#include "files/delete_file.hpp"
#include "service/http/origin.hpp"
#include "service/http/routing.hpp"
#include "service/local_address.hpp"

namespace qv {

namespace {
// One text for both endpoints that refuse requests from other sites, handleDelete() and
// handleOpenDir().
constexpr std::string_view kCrossSiteRefused = "cross-site request refused";

// toJson() is picked by the record's type, so files and clients share this loop. Starting from
// Json::array() makes an empty list come out as [] and not as null.
Json recordsJson(const auto& records) {
  Json arr = Json::array();
  for (const auto& r : records) arr.push_back(toJson(r));
  return arr;
}
}  // namespace

// A health check counts as a sign of life: the peer is noted before the answer is written. The
// status goes out before the body.
void App::handleHealth(http::Response& w, http::Request& r) {
  clients.seen(r.remoteAddr);
  w.writeHeader(200);
  w.write("OK");
}

// Also notes the peer, unlike the two list endpoints below, which leave the client table as it is.
void App::handleInfo(http::Response& w, http::Request& r) {
  clients.seen(r.remoteAddr);
  http::writeJSON(w, GetServerInfo());
}

void App::handleFilesJSON(http::Response& w, http::Request&) {
  http::writeJSON(w, recordsJson(files.snapshot()));
}

// Reading the list does not record the reader, so polling it does not by itself keep a device
// listed.
void App::handleClientsJSON(http::Response& w, http::Request&) {
  http::writeJSON(w, recordsJson(clients.list()));
}

// Checks go from who asks (403) through method (405) to argument (400), and the file is touched
// only after all three. A failed delete is also answered with 400 and carries the reason from
// deleteReceivedFile().
void App::handleDelete(http::Response& w, http::Request& r) {
  // A web page the user visits may send this request too; only the service's own pages and
  // non-browser clients may delete.
  if (http::crossSite(r)) {
    http::httpError(w, kCrossSiteRefused, 403);
    return;
  }
  if (r.method != "DELETE" && r.method != "POST") {
    http::httpError(w, "method not allowed", 405);
    return;
  }
  // A missing parameter and an empty one are treated alike.
  const std::string path = r.queryValue("path").value_or("");
  if (path.empty()) {
    http::httpError(w, "missing path", 400);
    return;
  }
  // `files` is passed along with the folder, so that the list and the disk can be dealt with in
  // one call. `deleted` is true on success; the branch handles the error.
  if (Status deleted = deleteReceivedFile(path, uploadDir.load(), files, log); !deleted) {
    http::httpError(w, deleted.error().message, 400);
    return;
  }
  http::writeJSON(w, jsonMap({{"success", true}}));
}

void App::handleOpenDir(http::Response& w, http::Request& r) {
  // An <img> on any web page would otherwise open windows on this desktop.
  if (http::crossSite(r)) {
    http::httpError(w, kCrossSiteRefused, 403);
    return;
  }
  // The opening is handed over as a callable and its result comes back as the path or an error,
  // which becomes the answer below.
  const Result<std::string> opened = openDirLaunches([this]() -> Result<std::string> {
    // The folder is read when the callable runs and the same copy is returned, so the answer names
    // the folder that was opened even if the setting changes meanwhile.
    std::string dir = uploadDir.load();
    if (Status st = openPath(dir); !st) return st.error();
    return dir;
  });
  if (!opened) {
    http::httpError(w, opened.error().message, 500);
    return;
  }
  http::writeJSON(w, jsonMap({{"path", *opened}, {"success", true}}));
}

Json App::GetServerInfo() const {
  const std::string ip = localIP();
  const std::int64_t port = httpPort.load();
  const std::string url = !ip.empty() && port > 0 ? serverURL(ip, port) : std::string();
  Result<std::string> host = platform::hostName();
  // A failed lookup becomes "" so that failure and an empty name take the same fallback on the
  // next line.
  std::string hostname = host ? *host : std::string();
  if (hostname.empty()) hostname = "Quorvane设备";
  return jsonMap(
      {{"hostname", hostname}, {"ip", ip}, {"port", port}, {"uploadDir", uploadDir.load()}, {"url", url}});
}

// Follows the same rule as the hostname in GetServerInfo(); change the fallback in both, or the
// two will show different names.
std::string App::GetHostname() const {
  Result<std::string> host = platform::hostName();
  if (!host || host->empty()) return "Quorvane设备";
  return *host;
}

}  // namespace qv
