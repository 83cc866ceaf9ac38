// /tus/: resumable uploads (tus 1.0.0 with creation, creation-with-upload, termination and
// expiration). An upload's bytes go to "<id>.part" in the staging folder, each PATCH ending with
// fdatasync, so the offset a HEAD reports is on disk whatever happens next; once complete the part
// is stored like a multipart upload (inbox/inbox.hpp).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/beneath.hpp"
#include "core/text.hpp"
#include "core/timefmt.hpp"
#include "files/naming.hpp"
#include "http/body_buffer.hpp"
#include "http/escape.hpp"
#include "http/http_date.hpp"
#include "http/multipart.hpp"
#include "http/routing.hpp"
#include "inbox/free_space.hpp"
#include "inbox/hash_cache.hpp"
#include "inbox/writeback.hpp"
#include "receivers/client_registry.hpp"
#include "receivers/lan/endpoints.hpp"
#include "receivers/lan/tus_metadata.hpp"
#include "receivers/lan/tus_staging.hpp"
#include "receivers/paused.hpp"
#include "receivers/upload_space.hpp"

namespace qv {

namespace {

constexpr std::string_view kTusPrefix = "/tus/";
constexpr std::string_view kTusVersion = "1.0.0";
constexpr std::string_view kTusExtensions = "creation,creation-with-upload,termination,expiration";
constexpr std::string_view kOffsetStream = "application/offset+octet-stream";

// A non-negative decimal number as the protocol's headers carry them.
std::optional<std::int64_t> parseCount(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  const std::string_view s = text::trimOws(*v);
  std::int64_t n = 0;
  if (s.empty() || s.size() > 18) return std::nullopt;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || n < 0) return std::nullopt;
  return n;
}

bool isOffsetStream(const http::Request& r) {
  auto v = r.headers.get("Content-Type");
  if (!v) return false;
  const std::string_view t = text::trimOws(v->substr(0, v->find(';')));
  return text::equalsIgnoreAsciiCase(t, kOffsetStream);
}

bool hasBody(const http::Request& r) {
  if (r.headers.has("Transfer-Encoding")) return true;
  auto n = parseCount(r.headers.get("Content-Length"));
  return n && *n > 0;
}

void fail(http::Response& w, int status, std::string_view message) {
  http::httpError(w, message, status);
}

std::int64_t expiresAtSeconds(const ServiceContext& ctx, const TusUpload& u) {
  return u.lastByte() + ctx.tus.expiryOf(u.offset()).count();
}

std::string expiresAt(const ServiceContext& ctx, const TusUpload& u) {
  return http::formatHttpDate(expiresAtSeconds(ctx, u));
}

bool expired(const ServiceContext& ctx, const TusUpload& u) {
  return expiresAtSeconds(ctx, u) <= unixNow();
}

// Removes an upload's files and forgets it. Under its turn.
void dropUpload(ServiceContext& ctx, TusUpload& u, std::optional<TusUploads::Ended> ended) {
  if (Result<UniqueFd> root = openFolder(u.folder)) {
    if (Result<UniqueFd> staging = openStaging(root->get(), false)) removePair(staging->get(), u.id);
  }
  u.markGone();
  ctx.tus.remove(u.id, std::move(ended));
}

void expire(ServiceContext& ctx, TusUpload& u) {
  dropUpload(ctx, u, TusUploads::Ended{true, u.info.length, u.info.metadata, {}});
}

// An upload that is not in memory but in the current upload folder's staging folder (a restart
// or a switch back to this folder since).
std::shared_ptr<TusUpload> loadStaged(ServiceContext& ctx, const std::string& id) {
  const std::string dir = ctx.uploadDir.load();
  Result<UniqueFd> root = openFolder(dir);
  if (!root) return nullptr;
  Result<UniqueFd> staging = openStaging(root->get(), false);
  if (!staging) return nullptr;
  for (StagedUpload& s : scanStaging(staging->get(), [&](std::string_view other) { return other != id; })) {
    ctx.tus.restore(std::make_shared<TusUpload>(s.id, dir, std::move(s.info), s.size, s.modified));
  }
  return ctx.tus.find(id);
}

// What the bytes of one request did to an upload.
struct Received {
  bool cut = false;       // the body ended early (client gone, stall, aborted)
  bool overflow = false;  // more bytes than the upload's length
  bool failed = false;    // the disk refused them
  bool noSpace = false;   // ... because it is full or the free-space floor was reached
};

// Appends the body to the upload's part from its offset, then fdatasync and records the new
// offset: what a HEAD reports afterwards is on disk. Under the turn.
Received receiveBody(TusUpload& u, http::BodyReader& body, SpaceFloor floor) {
  Received out;
  const std::int64_t start = u.offset();
  Result<UniqueFd> root = openFolder(u.folder);
  Result<UniqueFd> staging = root ? openStaging(root->get(), false) : Result<UniqueFd>(root.error());
  Result<UniqueFd> part =
      staging ? openBeneath(staging->get(), partName(u.id), O_WRONLY) : Result<UniqueFd>(staging.error());
  // Bytes past the recorded offset (a write that failed before its sync) are not part of it.
  if (!part || ::ftruncate(part->get(), start) != 0) {
    out.failed = true;
    return out;
  }

  WritebackPacer pacer(start);
  const std::span<char> buf = http::bodyBuffer();
  std::int64_t at = start;
  std::size_t filled = 0;
  const auto flush = [&]() -> bool {
    std::size_t len = filled;
    if (at + static_cast<std::int64_t>(len) > u.info.length) {
      len = static_cast<std::size_t>(u.info.length - at);
      out.overflow = true;
    }
    std::size_t done = 0;
    while (done < len) {
      const ssize_t n =
          ::pwrite(part->get(), buf.data() + done, len - done, at + static_cast<std::int64_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        out.failed = true;
        out.noSpace = n < 0 && (errno == ENOSPC || errno == EDQUOT);
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    if (u.hash) u.hash->update({buf.data(), done});
    at += static_cast<std::int64_t>(done);
    pacer.wrote(part->get(), at);
    if (!out.failed && !floor.stillAbove(part->get(), at)) out.failed = out.noSpace = true;
    filled = 0;
    return !out.failed && !out.overflow;
  };
  for (;;) {
    Result<std::size_t> n = body.read(buf.subspan(filled));
    if (!n) {
      out.cut = true;
      flush();
      break;
    }
    filled += *n;
    const bool atEnd = *n == 0;
    if ((filled >= http::kBodyWriteAtLeast || (atEnd && filled > 0)) && !flush()) break;
    if (atEnd) break;
  }
  if (at == start) return out;
  if (::fdatasync(part->get()) != 0) {
    out.noSpace = errno == ENOSPC || errno == EDQUOT;
    out.failed = true;
    u.hash.reset();  // it saw bytes that are not counted
    return out;
  }
  u.advance(at, unixNow());
  return out;
}

// The complete part, published as a received file. Under the turn; the upload is gone afterwards
// either way. Sets the reply's status when it fails.
std::optional<FileRecord> finish(ServiceContext& ctx, TusUpload& u, std::string_view sender,
                                 http::Response& w) {
  Result<UniqueFd> root = openFolder(u.folder);
  Result<UniqueFd> staging = root ? openStaging(root->get(), false) : Result<UniqueFd>(root.error());
  Result<UniqueFd> part =
      staging ? openBeneath(staging->get(), partName(u.id), O_RDWR) : Result<UniqueFd>(staging.error());
  if (!part) {
    dropUpload(ctx, u, std::nullopt);
    fail(w, 500, "create failed");
    return std::nullopt;
  }
  // A link where the tag folder should be is refused, not followed.
  Result<UniqueFd> tagDir = makeDirsBeneath(root->get(), u.info.tag);
  if (!tagDir) {
    dropUpload(ctx, u, std::nullopt);
    fail(w, 500, "mkdir failed");
    return std::nullopt;
  }
  UniqueFd stagingCopy(::fcntl(staging->get(), F_DUPFD_CLOEXEC, 0));
  UploadFile file =
      UploadFile::adopt(std::move(part).value(), std::move(stagingCopy), partName(u.id), u.offset());
  const std::string digest = u.hash ? u.hash->hex() : std::string();
  Result<FileRecord, UploadError> published = ctx.inbox.store(
      {file, u.folder, root->get(), tagDir->get(), u.info.tag, u.info.filename, digest, sender});
  if (!published) {
    dropUpload(ctx, u, std::nullopt);
    const UploadFault fault = published.error().fault;
    if (fault == UploadFault::space) {
      refuseNoSpace(ctx, w, sender);
    } else {
      fail(w, 500, fault == UploadFault::create ? "create failed" : "write failed");
    }
    return std::nullopt;
  }
  dropUpload(ctx, u, TusUploads::Ended{false, u.info.length, u.info.metadata, published->url});
  return *published;
}

void setFileUrl(http::Response& w, const std::string& url) {
  w.headers().set("X-Quorvane-Url", http::escapePath(url));
}

// Sets the reply of a request that brought bytes (PATCH, or POST with data): finishes a complete
// upload, told as sent by the host of the request that brought its last bytes. Under the turn.
void afterBytes(ServiceContext& ctx, TusUpload& u, const Received& got, int okStatus, std::string_view sender,
                http::Response& w) {
  if (got.noSpace) return refuseNoSpace(ctx, w, sender);
  if (got.failed) return fail(w, 500, "write failed");
  if (u.offset() == u.info.length) {
    std::optional<FileRecord> record = finish(ctx, u, sender, w);
    if (!record) return;
    setFileUrl(w, record->url);
  } else {
    w.headers().set("Upload-Expires", expiresAt(ctx, u));
  }
  w.headers().set("Upload-Offset", std::to_string(u.offset()));
  // The bytes up to the length are kept (and a complete upload stored); the rest is refused.
  if (got.overflow) return fail(w, 413, "more bytes than Upload-Length");
  w.writeHeader(okStatus);
}

void options(ServiceContext& ctx, http::Response& w) {
  w.headers().set("Tus-Version", std::string(kTusVersion));
  w.headers().set("Tus-Extension", std::string(kTusExtensions));
  if (Result<UniqueFd> root = openFolder(ctx.uploadDir.load())) {
    if (auto space = freeSpace(root->get())) w.headers().set("Tus-Max-Size", std::to_string(*space));
  }
  w.writeHeader(204);
}

void create(ServiceContext& ctx, http::Request& r, http::Response& w) {
  if (r.headers.has("Upload-Defer-Length")) return fail(w, 400, "Upload-Defer-Length is not supported");
  if (r.headers.has("Upload-Concat")) return fail(w, 400, "Upload-Concat is not supported");
  const std::optional<std::int64_t> length = parseCount(r.headers.get("Upload-Length"));
  if (!length) return fail(w, 400, "missing or invalid Upload-Length");
  const std::string rawMetadata(r.headers.get("Upload-Metadata").value_or(""));
  Result<TusMetadata> metadata = parseTusMetadata(rawMetadata);
  if (!metadata) return fail(w, 400, metadata.error().message);
  const std::string filename = metadataValue(*metadata, "filename").value_or("");
  if (filename.size() > kTusFilenameLimit) return fail(w, 400, "filename too long");
  const bool withData = hasBody(r);
  if (withData && !isOffsetStream(r))
    return fail(w, 415, "Content-Type must be application/offset+octet-stream");

  const std::string dir = ctx.uploadDir.load();
  Result<UniqueFd> root = openUploadFolder(dir);
  if (!root) return fail(w, 500, "create failed");
  // Refused now rather than at 99 %. Other unfinished uploads count only by the bytes they hold
  // (already gone from the free space): reserving what they merely declared let one peer's
  // declarations refuse everyone else.
  if (auto space = freeSpace(root->get())) {
    w.headers().set("Tus-Max-Size", std::to_string(*space));
    if (*length > *space) {
      return fail(w, 413,
                  "upload of " + std::to_string(*length) + " bytes exceeds the free space of " +
                      std::to_string(*space) + " bytes");
    }
    if (!ctx.inbox.spaceFloor().roomFor(root->get(), *length))
      return refuseNoSpace(ctx, w, clientHost(r.remoteAddr));
  }

  TusInfo info;
  info.length = *length;
  info.filename = http::clientFileName(filename);
  info.tag = sanitizeTag(metadataValue(*metadata, "tag").value_or(""));
  info.metadata = rawMetadata;
  info.peer = clientHost(r.remoteAddr);
  // A new tag counts when the upload is created, not when its last byte comes.
  if (!ctx.inbox.admitTag(root->get(), info.tag, info.peer)) return fail(w, 429, kTooManyNewTags);
  const std::int64_t created = info.created = unixNow();
  auto upload = std::make_shared<TusUpload>(newTusId(), dir, std::move(info), 0, created);
  if (upload->info.length <= kHashOnArrivalLimit) upload->hash.emplace();
  Result<std::shared_ptr<TusUpload>, TusUploads::Refusal> added = ctx.tus.add(upload);
  if (!added) {
    return added.error() == TusUploads::Refusal::peer
               ? fail(w, 429, "too many unfinished uploads from this address")
               : fail(w, 503, "too many unfinished uploads");
  }
  TusUpload& u = *upload;
  TusUpload::Turn turn = u.take(withData ? r.body : nullptr);
  Result<UniqueFd> staging = openStaging(root->get(), true);
  Status made =
      staging ? ctx.inbox.folders().syncEntry(root->get(), staging->get()) : Status(staging.error());
  if (made) made = createPair(staging->get(), u.id, u.info);
  // The 201 promises an upload a HEAD will find after a power cut: its two names are on disk.
  if (made) made = ctx.inbox.folders().sync(staging->get());
  if (!made) {
    if (staging) removePair(staging->get(), u.id);
    u.markGone();
    ctx.tus.remove(u.id);
    return fail(w, 500, "create failed");
  }

  w.headers().set("Location", std::string(kTusPrefix) + u.id);
  if (withData || u.info.length == 0) {
    const Received got = withData ? receiveBody(u, *r.body, ctx.inbox.spaceFloor()) : Received{};
    return afterBytes(ctx, u, got, 201, clientHost(r.remoteAddr), w);
  }
  w.headers().set("Upload-Expires", expiresAt(ctx, u));
  w.writeHeader(201);
}

void describeEnded(const TusUploads::Ended& e, http::Response& w) {
  if (e.expired) return fail(w, 410, "upload expired");
  // Finished: a client whose final reply was lost learns it is complete.
  w.headers().set("Upload-Offset", std::to_string(e.length));
  w.headers().set("Upload-Length", std::to_string(e.length));
  if (!e.metadata.empty()) w.headers().set("Upload-Metadata", e.metadata);
  setFileUrl(w, e.url);
  w.writeHeader(200);
}

void head(ServiceContext& ctx, TusUpload& u, http::Response& w) {
  w.headers().set("Upload-Offset", std::to_string(u.offset()));
  w.headers().set("Upload-Length", std::to_string(u.info.length));
  if (!u.info.metadata.empty()) w.headers().set("Upload-Metadata", u.info.metadata);
  w.headers().set("Upload-Expires", expiresAt(ctx, u));
  w.writeHeader(200);
}

void patch(ServiceContext& ctx, TusUpload& u, http::Request& r, http::Response& w, std::int64_t offset) {
  if (offset != u.offset()) {
    w.headers().set("Upload-Offset", std::to_string(u.offset()));
    return fail(w, 409, "Upload-Offset does not match the upload's offset");
  }
  if (auto declared = parseCount(r.headers.get("Content-Length"));
      declared && *declared > u.info.length - offset) {
    return fail(w, 413, "more bytes than Upload-Length");
  }
  const SpaceFloor floor = ctx.inbox.spaceFloor(offset);
  if (auto declared = parseCount(r.headers.get("Content-Length")); declared) {
    Result<UniqueFd> root = openFolder(u.folder);
    if (root && !floor.roomFor(root->get(), *declared))
      return refuseNoSpace(ctx, w, clientHost(r.remoteAddr));
  }
  const Received got = receiveBody(u, *r.body, floor);
  afterBytes(ctx, u, got, 204, clientHost(r.remoteAddr), w);
}

void serveTus(ServiceContext& ctx, http::Request& r, http::Response& w) {
  w.headers().set("Tus-Resumable", std::string(kTusVersion));
  w.headers().set("Cache-Control", "no-store");
  std::string method = r.method;
  if (auto o = r.headers.get("X-HTTP-Method-Override")) method = std::string(text::trimOws(*o));
  if (method == "OPTIONS") return options(ctx, w);

  if (r.headers.get("Tus-Resumable") != kTusVersion) {
    w.headers().set("Tus-Version", std::string(kTusVersion));
    return fail(w, 412, "unsupported Tus-Resumable");
  }
  const std::string_view rest = std::string_view(r.path).substr(kTusPrefix.size());
  // New bytes are refused while paused; asking where an upload stands, or ending it, is not.
  if (ctx.paused.load() && ((rest.empty() && method == "POST") || method == "PATCH")) return refusePaused(w);
  if (rest.empty()) {
    if (method != "POST") return fail(w, 405, "method not allowed");
    return create(ctx, r, w);
  }
  if (method != "HEAD" && method != "PATCH" && method != "DELETE") return fail(w, 405, "method not allowed");
  std::optional<std::int64_t> offset;
  if (method == "PATCH") {
    if (!isOffsetStream(r)) return fail(w, 415, "Content-Type must be application/offset+octet-stream");
    offset = parseCount(r.headers.get("Upload-Offset"));
    if (!offset) return fail(w, 400, "missing or invalid Upload-Offset");
  }

  const std::string id(rest);
  std::shared_ptr<TusUpload> upload = isTusId(id) ? ctx.tus.find(id) : nullptr;
  if (!upload && isTusId(id)) {
    if (auto e = ctx.tus.ended(id)) {
      if (method == "HEAD" || e->expired) return describeEnded(*e, w);
      return http::notFound(w);
    }
    upload = loadStaged(ctx, id);
  }
  if (!upload) return http::notFound(w);

  TusUpload& u = *upload;
  TusUpload::Turn turn = u.take(method == "PATCH" ? r.body : nullptr);
  if (u.gone()) {
    if (auto e = ctx.tus.ended(id); e && method == "HEAD") return describeEnded(*e, w);
    return http::notFound(w);
  }
  if (expired(ctx, u)) {
    expire(ctx, u);
    return fail(w, 410, "upload expired");
  }
  if (method == "HEAD") return head(ctx, u, w);
  if (method == "DELETE") {
    dropUpload(ctx, u, std::nullopt);
    return w.writeHeader(204);
  }
  patch(ctx, u, r, w, *offset);
}

}  // namespace

http::Handler tusHandler(ServiceContext& ctx) {
  return [&ctx](http::Request& r, http::Response& w) { serveTus(ctx, r, w); };
}

void sweepTusUploads(ServiceContext& ctx) {
  const std::string dir = ctx.uploadDir.load();
  if (Result<UniqueFd> root = openFolder(dir)) {
    if (Result<UniqueFd> staging = openStaging(root->get(), false)) {
      const auto known = [&](std::string_view id) { return ctx.tus.find(id) != nullptr; };
      for (StagedUpload& s : scanStaging(staging->get(), known)) {
        ctx.tus.restore(std::make_shared<TusUpload>(s.id, dir, std::move(s.info), s.size, s.modified));
      }
    }
  }
  for (const std::shared_ptr<TusUpload>& u : ctx.tus.all()) {
    // A request working on it has the upload in use: it expires after its last byte, not during.
    if (!expired(ctx, *u)) continue;
    std::optional<TusUpload::Turn> turn = u->tryTake();
    if (turn && !u->gone() && expired(ctx, *u)) expire(ctx, *u);
  }
}

}  // namespace qv
