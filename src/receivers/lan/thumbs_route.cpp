// GET /thumbs/<tag>/<name>?w=N: a received picture or video as a small picture. The file is found
// exactly as /files/ finds it (a regular file directly in a tag folder, no hidden name, no link
// followed); the reply comes from the thumbnail cache with /files/' headers and conditions.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "core/beneath.hpp"
#include "files/naming.hpp"
#include "http/routing.hpp"
#include "receivers/lan/endpoints.hpp"
#include "thumbs/thumbs.hpp"

namespace qv {

namespace {

// Browsers keep a thumbnail a week; after that a conditional request costs a 304.
constexpr const char* kCacheControl = "max-age=604800";

}  // namespace

http::Handler thumbsHandler(ServiceContext& ctx) {
  return [&ctx](http::Request& r, http::Response& w) {
    http::setStoredFileHeaders(w);
    const std::string dir = ctx.uploadDir.load();
    if (dir.empty()) return http::httpError(w, "upload dir not ready", 503);
    // As for /files/: the prefix in the decoded path and in the path as sent.
    if (!r.path.starts_with(kThumbsPrefix) || !r.rawPath.starts_with(kThumbsPrefix)) return http::notFound(w);
    if (r.path.find('\0') != std::string::npos || r.path.ends_with('/')) return http::notFound(w);
    const std::string rel =
        http::cleanPath(std::string_view(r.path).substr(kThumbsPrefix.size() - 1)).substr(1);
    // Only received files: the rule of /files/, on the path with ".." already resolved.
    if (uploadPathKind(rel.empty() ? "." : rel) != UploadPathKind::receivedFile) return http::notFound(w);
    const std::optional<MediaKind> kind = mediaKindOfName(rel);
    if (!kind) return http::notFound(w);

    Result<UniqueFd> root = openFolder(dir);
    if (!root) return http::notFound(w);
    Result<UniqueFd> file = openBeneath(root->get(), rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!file) {
      const int err = file.error().code.value();
      return err == EACCES || err == EPERM ? http::httpError(w, "403 Forbidden", 403) : http::notFound(w);
    }
    struct stat st {};
    if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return http::notFound(w);

    const int width = thumbWidthFor(r.queryValue("w").value_or(""));
    const Thumbs::Cached cached = ctx.thumbs.get(*file, st, *kind, width, ctx.log);
    switch (cached.fault) {
      case Thumbs::Fault::none:
        break;
      case Thumbs::Fault::noThumbnail:
        return http::notFound(w);
      case Thumbs::Fault::busy:
        w.headers().set("Retry-After", "2");
        return http::httpError(w, "503 busy making thumbnails", 503);
    }
    w.headers().set("Cache-Control", kCacheControl);
    http::serveFiles(r, w, ctx.thumbs.cacheDir(), "/" + cached.name);
  };
}

void makeThumbnailAhead(ServiceContext& ctx, int file, std::string_view storedName, std::int64_t size) {
  const std::optional<MediaKind> kind = mediaKindOfName(storedName);
  // Only what the pages show through a thumbnail: a small picture is drawn from itself.
  if (!kind || (!isVideoKind(*kind) && size <= kThumbWorthBytes && !needsThumbToShow(storedName))) return;
  UniqueFd copy(::fcntl(file, F_DUPFD_CLOEXEC, 0));
  ctx.thumbs.makeAhead(std::move(copy), *kind, kThumbTileWidth, ctx.log);
}

}  // namespace qv
