#include "http/routing.hpp"

namespace qv::http {

Handler filesMount(std::string prefix, std::function<std::string()> root, FileServerOptions options) {
  return [prefix = std::move(prefix), root = std::move(root), options = std::move(options)](Request& req,
                                                                                            Response& res) {
    setStoredFileHeaders(res);
    // Read anew each time: a folder switch takes effect at once.
    const std::string dir = root();
    if (dir.empty()) return httpError(res, "upload dir not ready", 503);
    // The prefix must be there in the decoded path and in the path as sent: "/files%2Fx" is no file.
    if (!req.path.starts_with(prefix) || !req.rawPath.starts_with(prefix)) return notFound(res);
    serveFiles(req, res, dir, std::string_view(req.path).substr(prefix.size()), options);
  };
}

Handler noting(std::function<void(const Request&)> note, Handler next) {
  return [note = std::move(note), next = std::move(next)](Request& req, Response& res) {
    note(req);
    next(req, res);
  };
}

}  // namespace qv::http
