// Serving the upload folder: files with ranges and conditional requests, folders as listings.
// Every open is resolved beneath the folder without following links, so neither ".." nor a
// symbolic link can lead a request out of it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <random>
#include <vector>

#include "core/beneath.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "http/escape.hpp"
#include "http/http_date.hpp"
#include "http/ranges.hpp"
#include "http/routing.hpp"

namespace qv::http {

namespace {

// The type of a file is known only after the open, so the open itself must not hang: without
// O_NONBLOCK a FIFO with no writer would block the handler's thread. O_NOCTTY keeps a terminal
// from becoming the process's controlling one.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

void openError(Response& res, int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case EXDEV:  // the path tried to leave the folder
    case ELOOP:  // a link below the folder: never followed
    case ENAMETOOLONG:
    case EINVAL:
      notFound(res);
      return;
    case EACCES:
    case EPERM:
      httpError(res, "403 Forbidden", 403);
      return;
    default:
      httpError(res, "500 Internal Server Error", 500);
  }
}

// The last element of a slash path ("/" for the root).
std::string_view baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // The loop leaves at least one character, so "///" ends up here as "/"; "/a/b/" gives "b".
  if (p == "/") return p;
  const std::size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// The outcome of one conditional header. `none` means absent or unusable, so the next rule
// decides; `isFalse` means the condition failed, which leads to 304, 412 or a dropped range
// depending on the header.
enum class Cond { none, isTrue, isFalse };

// Files carry no entity tag here, so a list of tags can only match through "*".
bool listHasStar(std::string_view v) {
  // Without a further comma `find` gives npos, so substr takes the whole rest and the loop ends
  // after that last element.
  while (true) {
    const std::size_t comma = v.find(',');
    if (text::trimOws(v.substr(0, comma)) == "*") return true;
    if (comma == std::string_view::npos) return false;
    v.remove_prefix(comma + 1);
  }
}

bool isGetOrHead(const Request& req) {
  return req.method == "GET" || req.method == "HEAD";
}

Cond ifMatch(const Request& req) {
  const auto v = req.headers.get("If-Match");
  if (!v || v->empty()) return Cond::none;
  // The file was opened before this runs, so "*" holds; any list without it fails and ends in 412.
  return listHasStar(*v) ? Cond::isTrue : Cond::isFalse;
}

Cond ifUnmodifiedSince(const Request& req, std::int64_t mtime) {
  const auto v = req.headers.get("If-Unmodified-Since");
  // An mtime of 0 counts as unknown here and in the other date checks, and setLastModified then
  // sends no date either.
  if (!v || v->empty() || mtime == 0) return Cond::none;
  const auto t = parseHttpDate(*v);
  if (!t) return Cond::none;
  return mtime <= *t ? Cond::isTrue : Cond::isFalse;
}

Cond ifNoneMatch(const Request& req) {
  const auto v = req.headers.get("If-None-Match");
  if (!v || v->empty()) return Cond::none;
  // The sense is the reverse of If-Match: "*" fails because the file exists. A list of tags gives
  // isTrue rather than none, which makes checkPreconditions skip If-Modified-Since.
  return listHasStar(*v) ? Cond::isFalse : Cond::isTrue;
}

Cond ifModifiedSince(const Request& req, std::int64_t mtime) {
  if (!isGetOrHead(req)) return Cond::none;
  const auto v = req.headers.get("If-Modified-Since");
  if (!v || v->empty() || mtime == 0) return Cond::none;
  const auto t = parseHttpDate(*v);
  if (!t) return Cond::none;
  // Both sides are whole seconds. With an mtime of 1000, a header date of 1000 gives isFalse and
  // so a 304, while 999 gives isTrue and the file is sent.
  return mtime <= *t ? Cond::isFalse : Cond::isTrue;
}

Cond ifRange(const Request& req, std::int64_t mtime) {
  if (!isGetOrHead(req)) return Cond::none;
  const auto v = req.headers.get("If-Range");
  if (!v || v->empty()) return Cond::none;
  const std::string_view value = text::trimOws(*v);
  if (value.starts_with('"') || value.starts_with("W/\"")) return Cond::isFalse;  // an entity tag: never ours
  if (mtime == 0) return Cond::isFalse;
  const auto t = parseHttpDate(value);
  // Equality is required, not "no newer than": the client's part must come from exactly this
  // version, so a later date fails too, as does one that cannot be parsed.
  return t && *t == mtime ? Cond::isTrue : Cond::isFalse;
}

void notModified(Response& res) {
  res.headers().erase("Content-Type");
  res.headers().erase("Content-Length");
  res.writeHeader(304);
}

// RFC 9110 section 13.2.2, in order. Gives true when the reply is already made; `range` is the
// Range header still to honour ("" when none applies).
bool checkPreconditions(const Request& req, Response& res, std::int64_t mtime, std::string& range) {
  Cond c = ifMatch(req);
  // The date is a fallback, looked at only when If-Match is absent or empty.
  if (c == Cond::none) c = ifUnmodifiedSince(req, mtime);
  if (c == Cond::isFalse) {
    res.writeHeader(412);
    return true;
  }
  switch (ifNoneMatch(req)) {
    case Cond::isFalse:
      if (isGetOrHead(req)) {
        notModified(res);
      } else {
        res.writeHeader(412);
      }
      return true;
    case Cond::none:
      if (ifModifiedSince(req, mtime) == Cond::isFalse) {
        notModified(res);
        return true;
      }
      break;
    case Cond::isTrue:
      break;
  }
  range = std::string(req.headers.get("Range").value_or(""));
  // A failed If-Range drops the range and not the request: the client gets the whole current file
  // instead of a piece that does not fit what it already holds.
  if (!range.empty() && ifRange(req, mtime) == Cond::isFalse) range.clear();
  return false;
}

void setLastModified(Response& res, std::int64_t mtime) {
  if (mtime != 0) res.headers().set("Last-Modified", formatHttpDate(mtime));
}

std::string boundary() {
  // Drawn anew for each multipart reply. The file is not searched for the delimiter, so its
  // randomness is what makes a clash with the file's bytes improbable.
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 15; ++i) text::appendHex(out, rd(), 4);
  return out;
}

// Types a browser shows without running anything; every other stored file is offered as a download,
// so a received page or script never runs under this service's origin.
bool showsInline(std::string_view ctype) {
  // Parameters and case do not count: "Text/Plain ; charset=utf-8" is compared as "text/plain".
  std::string_view type = ctype.substr(0, ctype.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  const std::string essence = text::asciiLower(type);
  return essence.starts_with("image/") || essence.starts_with("video/") || essence.starts_with("audio/") ||
         essence == "text/plain";
}

bool isAttrChar(unsigned char c) {  // RFC 8187 attr-char
  return std::isalnum(c) != 0 ||
         std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// RFC 6266: a plain ASCII name for old clients and the exact UTF-8 name in filename*.
std::string attachment(std::string_view name) {
  // Works on bytes, so "é.txt" in UTF-8 becomes "__.txt" here and "%C3%A9.txt" in filename*.
  // Quotes and backslashes would upset the quoted string, and control bytes such as CR and LF must
  // not enter a header.
  std::string plain;
  for (const unsigned char c : name) {
    plain += c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '%' ? static_cast<char>(c) : '_';
  }
  return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + percentEscape(name, isAttrChar);
}

// Takes over `file`, an open regular file, with `st` read from that same descriptor. Preconditions
// come first, since they may settle the reply or cancel the range; then the type, then the range
// decides between 200, 206 and 416.
void serveContent(const Request& req, Response& res, std::string_view name, UniqueFd file,
                  const struct stat& st) {
  const std::int64_t mtime = st.st_mtim.tv_sec;
  setLastModified(res, mtime);
  std::string rangeHeader;
  if (checkPreconditions(req, res, mtime, rangeHeader)) return;

  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::string ctype;
  // A type set earlier wins, then the one from the extension, then a guess from the first 512
  // bytes. pread leaves the file offset alone, and a failed read is sniffed as empty content.
  if (auto have = res.headers().get("Content-Type")) {
    ctype = std::string(*have);
  } else {
    ctype = mimeTypeByExtension(name);
    if (ctype.empty()) {
      char head[512];
      const ssize_t n = ::pread(file.get(), head, sizeof head, 0);
      ctype = sniffContentType(std::string_view(head, n > 0 ? static_cast<std::size_t>(n) : 0));
    }
    res.headers().set("Content-Type", ctype);
  }
  if (!showsInline(ctype)) res.headers().set("Content-Disposition", attachment(name));

  const RangeRequest rr = parseRange(rangeHeader, size);
  switch (rr.kind) {
    case RangeRequest::Kind::invalid:
      httpError(res, "invalid range", 416);
      return;
    case RangeRequest::Kind::unsatisfiable:
      res.headers().set("Content-Range", "bytes */" + std::to_string(size));
      httpError(res, "invalid range: failed to overlap", 416);
      return;
    case RangeRequest::Kind::whole:
    case RangeRequest::Kind::ranges:
      break;
  }

  res.headers().set("Accept-Ranges", "bytes");
  // Shared because a multipart reply hands the same descriptor to writeFile once per range; it
  // closes when the last holder lets go.
  auto handle = std::make_shared<const UniqueFd>(std::move(file));
  if (rr.ranges.size() == 1) {
    const ByteRange& r = rr.ranges.front();
    res.headers().set("Content-Range", r.contentRange(size));
    res.writeHeader(206);
    res.writeFile(handle, r.start, r.length);
  } else if (rr.ranges.size() > 1) {
    const std::string b = boundary();
    // Replaces the file's own type in the reply's header; `ctype` still holds that type for the
    // header of each part.
    res.headers().set("Content-Type", "multipart/byteranges; boundary=" + b);
    res.writeHeader(206);
    bool first = true;
    for (const ByteRange& r : rr.ranges) {
      // The line break before a delimiter belongs to the delimiter, not to the data before it, so
      // the first has none. With boundary X, two ranges go out as "--X", part, "\r\n--X", part,
      // "\r\n--X--\r\n".
      std::string part = first ? "--" : "\r\n--";
      first = false;
      part += b;
      part += "\r\nContent-Range: " + r.contentRange(size) + "\r\nContent-Type: " + ctype + "\r\n\r\n";
      res.write(part);
      res.writeFile(handle, r.start, r.length);
    }
    res.write("\r\n--" + b + "--\r\n");
  } else {
    res.writeHeader(200);
    res.writeFile(handle, 0, size);
  }
}

// Whether `options` let a folder (else a regular file) at `rel` be served.
bool reachable(const FileServerOptions& options, std::string_view rel, bool folder) {
  if (!options.reach) return true;
  // The kind must match too: a path that `reach` allows as a folder is refused when a regular file
  // lies there.
  return options.reach(rel) == (folder ? Reach::folder : Reach::file);
}

std::string childPath(std::string_view rel, std::string_view name) {
  // The root is ".", and its children go without a "./" prefix, so `reach` sees the same form here
  // as from serveFiles: "a.txt", or "docs/a.txt" below "docs".
  return rel == "." ? std::string(name) : std::string(rel) + "/" + std::string(name);
}

void listFolder(const Request& req, Response& res, UniqueFd dir, const struct stat& st, std::string_view rel,
                const FileServerOptions& options) {
  const std::int64_t mtime = st.st_mtim.tv_sec;
  if (ifModifiedSince(req, mtime) == Cond::isFalse) {
    notModified(res);
    return;
  }
  setLastModified(res, mtime);

  struct Entry {
    std::string name;
    bool folder;
  };
  std::vector<Entry> entries;
  // The stream gets a descriptor of its own, which closedir() closes.
  DIR* d = ::fdopendir(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
  if (!d) {
    httpError(res, "Error reading directory", 500);
    return;
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  errno = 0;
  while (const dirent* e = ::readdir(d)) {  // NOLINT(concurrency-mt-unsafe): no other thread uses d
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    bool folder = e->d_type == DT_DIR;
    bool file = e->d_type == DT_REG;
    // Some file systems do not report the type in the directory entry. The stat does not follow
    // links, so a link counts as neither kind, and an entry that cannot be examined is left out.
    if (e->d_type == DT_UNKNOWN) {
      struct stat es {};
      const bool known = ::fstatat(::dirfd(d), e->d_name, &es, AT_SYMLINK_NOFOLLOW) == 0;
      folder = known && S_ISDIR(es.st_mode);
      file = known && S_ISREG(es.st_mode);
    }
    // Links, devices and pipes are never served, so they are not offered either.
    if ((!folder && !file) || !reachable(options, childPath(rel, n), folder)) continue;
    // `n` points into the dirent, which the next readdir may overwrite, hence the copy.
    entries.push_back({std::string(n), folder});
  }
  if (errno != 0) {
    httpError(res, "Error reading directory", 500);
    return;
  }
  // Plain byte order, with folders among the files: "B" comes before "a".
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

  res.headers().set("Content-Type", "text/html; charset=utf-8");
  std::string page = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& e : entries) {
    // The slash spares a visit to a folder the redirect in serveFiles. For the link, URL escaping
    // comes first and HTML escaping second: "a&b" keeps its "&" in the first step and becomes
    // "a&amp;b" in the second.
    const std::string shown = e.folder ? e.name + "/" : e.name;
    page += "<a href=\"" + htmlEscape(relativeRef(shown)) + "\">" + htmlEscape(shown) + "</a>\n";
  }
  page += "</pre>\n";
  res.write(page);
}

}  // namespace

void setStoredFileHeaders(Response& res) {
  // The sandbox gives a stored page an opaque origin and runs no scripts in it; nosniff holds the
  // browser to the declared type.
  res.headers().set("Content-Security-Policy", "sandbox");
  res.headers().set("X-Content-Type-Options", "nosniff");
}

// Maps the decoded path `rest` to a name relative to `root`, opens it once and decides everything
// else from that descriptor. `url` keeps the trailing slash as sent, for the redirects, while
// `name` and `rel` lose it.
void serveFiles(Request& req, Response& res, const std::string& root, std::string_view rest,
                const FileServerOptions& options) {
  setStoredFileHeaders(res);
  std::string url(rest);
  if (!url.starts_with('/')) url.insert(0, "/");

  // Gives a folder's index page one address: "/docs/index.html" leads to "/docs/". This is decided
  // from the path alone, whether or not the file exists.
  if (url.ends_with("/index.html")) {
    redirectKeepingQuery(res, req, "./", 301);
    return;
  }
  // System calls end a path at the first NUL, so a name containing one would be checked in full
  // but opened only in part.
  if (root.empty() || url.find('\0') != std::string::npos || root.find('\0') != std::string::npos) {
    notFound(res);
    return;
  }

  std::string name = cleanPath(url);
  if (name.size() > 1 && name.back() == '/') name.pop_back();
  // "/docs/" becomes "docs" and "/" becomes ".", because the open below takes a path relative to
  // the root's descriptor.
  const std::string rel = name == "/" ? "." : name.substr(1);
  // Refused by its path alone before anything is opened: its existence is not told either.
  if (options.reach && options.reach(rel) == Reach::nothing) {
    notFound(res);
    return;
  }

  const Result<UniqueFd> rootFd = openFolder(root);
  if (!rootFd) {
    openError(res, rootFd.error().code.value());
    return;
  }
  Result<UniqueFd> opened = openBeneath(rootFd->get(), rel, kReadFlags);
  if (!opened) {
    openError(res, opened.error().code.value());
    return;
  }
  UniqueFd file = std::move(opened).value();
  struct stat st {};
  // Asks the open descriptor and not the path, so a file swapped in meanwhile cannot differ from
  // the one examined here.
  if (::fstat(file.get(), &st) != 0) {
    openError(res, errno);
    return;
  }
  const bool folder = S_ISDIR(st.st_mode);
  // The earlier test of `reach` could only rule out Reach::nothing; whether the path is a folder
  // or a file is known only now.
  if ((!folder && !S_ISREG(st.st_mode)) || !reachable(options, rel, folder)) {  // devices, pipes, sockets
    notFound(res);
    return;
  }

  // Links in a listing are relative: from "/docs" the link "a.txt" would lead to "/a.txt", from
  // "/docs/" to "/docs/a.txt". `url` holds at least "/", so back() is valid and the root is never
  // redirected.
  if (folder && url.back() != '/') {
    redirectKeepingQuery(res, req, relativeRef(std::string(baseName(url)) + "/"), 301);
    return;
  }
  if (!folder && url.back() == '/') {
    // "/a.txt/" is sent to "../a.txt", which resolves to "/a.txt". The leading "../" already
    // prevents a colon in the name from reading as a scheme.
    redirectKeepingQuery(res, req, "../" + escapePath(baseName(url)), 301);
    return;
  }

  if (folder) {
    const std::string indexRel = childPath(rel, "index.html");
    // An index that is out of reach, cannot be opened or is no regular file is not an error: the
    // folder is listed instead.
    if (reachable(options, indexRel, false)) {
      if (Result<UniqueFd> index = openBeneath(rootFd->get(), indexRel, kReadFlags)) {
        struct stat ist {};
        if (::fstat(index->get(), &ist) == 0 && S_ISREG(ist.st_mode)) {
          serveContent(req, res, "index.html", std::move(index).value(), ist);
          return;
        }
      }
    }
    listFolder(req, res, std::move(file), st, rel, options);
    return;
  }
  serveContent(req, res, baseName(name), std::move(file), st);
}

}  // namespace qv::http
