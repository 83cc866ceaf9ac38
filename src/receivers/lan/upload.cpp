// POST /upload: one file in a multipart form, streamed from the socket straight into a temporary
// file in the upload folder and linked into its tag folder under its stored name once complete.
// Below the upload folder every step goes through descriptors and follows no link, so nothing
// planted there can send the file elsewhere.
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/platform.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "files/naming.hpp"
#include "http/body_buffer.hpp"
#include "http/multipart.hpp"
#include "http/routing.hpp"
#include "inbox/hash_cache.hpp"
#include "inbox/upload_file.hpp"
#include "receivers/lan/endpoints.hpp"
#include "receivers/paused.hpp"
#include "receivers/upload_space.hpp"

namespace qv {

namespace {

// The tag is cut to 64 bytes, so more of its field than this is never looked at; it is not kept
// (else a few requests with tags of tens of MiB hold hundreds of MiB). The few bytes beyond it
// complete a character cut at the limit.
constexpr std::size_t kTagFieldLimit = 1024;
constexpr std::size_t kTagFieldKept = kTagFieldLimit + 3;

// One candidate file part ("file" or "photo") and what happened to it.
struct FilePart {
  bool seen = false;
  std::string clientName;
  std::optional<UploadFile> file;
  std::optional<UploadFault> fault;  // set when the file could not be made or written
  // Computed as the bytes arrive when the body is small enough (kHashOnArrivalLimit): a later "do
  // you have this file?" then needs no read of it.
  std::optional<Sha256> hash;

  void drop() {
    file.reset();
    seen = false;
    hash.reset();
  }
};

// Keeps the first "file" part, a "photo" part until a "file" part shows up, and the first "tag"
// text field; discards everything else as it arrives.
class UploadReceiver final : public http::MultipartSink {
 public:
  // `dir`: the upload folder (-1 when it could not be opened: every file part fails to be created).
  // `keepFree`: the free-space floor the file's bytes may not cross.
  UploadReceiver(int dir, bool wantTag, bool hash, std::int64_t keepFree)
      : dir_(dir), wantTag_(wantTag), hash_(hash), keepFree_(keepFree) {}

  Status onPartBegin(const http::PartInfo& part) override {
    target_ = nullptr;
    inTag_ = false;
    if (part.hasFilename && part.name == "file" && !file_.seen) {
      photo_.drop();  // "file" wins over "photo"
      start(file_, part);
    } else if (part.hasFilename && part.name == "photo" && !photo_.seen && !file_.seen) {
      start(photo_, part);
    } else if (!part.hasFilename && part.name == "tag" && wantTag_ && !tag_) {
      tag_.emplace();
      inTag_ = true;
    }
    return {};
  }

  Status onPartData(std::string_view bytes) override {
    if (inTag_) {
      if (tag_->size() < kTagFieldKept) tag_->append(bytes.substr(0, kTagFieldKept - tag_->size()));
    } else if (target_ && target_->file) {
      if (target_->hash) target_->hash->update(bytes);
      if (Status wrote = target_->file->write(bytes); !wrote) {
        // Keep reading the body so the client gets the reply; the partial file goes at once.
        target_->fault = uploadError(UploadFault::write, wrote.error()).fault;
        target_->file.reset();
      }
    }
    return {};
  }

  Status onPartEnd() override {
    target_ = nullptr;
    inTag_ = false;
    return {};
  }

  FilePart& file() { return file_; }
  FilePart& photo() { return photo_; }
  // The tag field, cut to kTagFieldLimit bytes on a character boundary.
  [[nodiscard]] std::optional<std::string> tag() const {
    if (!tag_) return std::nullopt;
    return std::string(text::cutUtf8(*tag_, kTagFieldLimit));
  }

 private:
  void start(FilePart& slot, const http::PartInfo& part) {
    slot.seen = true;
    slot.clientName = http::clientFileName(part.filename);
    if (hash_) slot.hash.emplace();
    Result<UploadFile> made = dir_ >= 0 ? UploadFile::create(dir_, {.keepFree = keepFree_})
                                        : Result<UploadFile>(Error{"no folder", {}});
    if (made) {
      slot.file.emplace(std::move(made).value());
    } else {
      slot.fault = uploadError(UploadFault::create, made.error()).fault;
    }
    target_ = &slot;
  }

  int dir_;
  bool wantTag_;
  bool hash_;
  std::int64_t keepFree_;
  FilePart file_;
  FilePart photo_;
  FilePart* target_ = nullptr;
  std::optional<std::string> tag_;
  bool inTag_ = false;
};

// Pulls the whole body through the parser.
Status readBody(http::BodyReader& body, http::MultipartParser& parser) {
  const std::span<char> buf = http::bodyBuffer();
  std::size_t filled = 0;
  for (;;) {
    Result<std::size_t> n = body.read(buf.subspan(filled));
    if (!n) return n.error();
    filled += *n;
    const bool atEnd = *n == 0;
    if (filled >= http::kBodyWriteAtLeast || (atEnd && filled > 0)) {
      if (Status fed = parser.feed({buf.data(), filled}); !fed) return fed;
      filled = 0;
    }
    if (atEnd) return parser.finish();
  }
}

void uploadFailed(ServiceContext& ctx, const http::Request& r, http::Response& w, UploadFault fault) {
  if (fault == UploadFault::space) return refuseNoSpace(ctx, w, clientHost(r.remoteAddr));
  http::httpError(w, fault == UploadFault::create ? "create failed" : "write failed", 500);
}

void formFailed(http::Response& w, const Error& e) {
  http::httpError(w, "parse form failed: " + e.message, 400);
}

void receive(ServiceContext& ctx, http::Request& r, http::Response& w) {
  if (ctx.paused.load()) return refusePaused(w);
  Result<http::QueryPairs> query = http::parseQuery(r.rawQuery);
  if (!query) return formFailed(w, query.error());
  Result<std::string> boundary = http::multipartBoundary(r.headers.get("Content-Type"));
  if (!boundary) return formFailed(w, boundary.error());
  std::optional<std::string> queryTag;
  for (auto& [k, v] : *query) {
    if (k == "tag") {
      queryTag = v;
      break;
    }
  }

  const std::string dir = ctx.uploadDir.load();
  const Result<UniqueFd> root = openUploadFolder(dir);
  // The body's length bounds the file's; a chunked body of unknown length is hashed.
  const std::optional<std::uint64_t> length = r.body->length();
  // A body that cannot fit above the floor is refused before a byte of it is read.
  if (root && length && !ctx.inbox.spaceFloor().roomFor(root->get(), static_cast<std::int64_t>(*length)))
    return refuseNoSpace(ctx, w, clientHost(r.remoteAddr));
  UploadReceiver rx(root ? root->get() : -1, !queryTag,
                    !length || *length <= static_cast<std::uint64_t>(kHashOnArrivalLimit),
                    ctx.inbox.minFreeBytes());
  http::MultipartParser parser(*boundary, rx);
  if (Status parsed = readBody(*r.body, parser); !parsed) return formFailed(w, parsed.error());

  FilePart* part = rx.file().seen ? &rx.file() : rx.photo().seen ? &rx.photo() : nullptr;
  if (!part) return http::httpError(w, "missing file field", 400);

  const std::string tag = sanitizeTag(queryTag ? *queryTag : rx.tag().value_or(""));
  if (!root) return http::httpError(w, "mkdir failed", 500);
  const Result<UniqueFd, TagFolderFault> tagDir =
      ctx.inbox.tagFolderFor(root->get(), tag, clientHost(r.remoteAddr));
  if (!tagDir && tagDir.error() == TagFolderFault::tooMany) return http::httpError(w, kTooManyNewTags, 429);
  if (!tagDir) return http::httpError(w, "mkdir failed", 500);
  if (part->fault) return uploadFailed(ctx, r, w, *part->fault);

  Result<FileRecord, UploadError> published =
      ctx.inbox.store({*part->file, dir, root->get(), tagDir->get(), tag, part->clientName,
                       part->hash ? part->hash->hex() : std::string(), clientHost(r.remoteAddr)});
  if (!published) return uploadFailed(ctx, r, w, published.error().fault);
  const FileRecord& record = *published;
  http::writeJSON(w, jsonMap({{"filename", record.filename},
                              {"size", record.size},
                              {"success", true},
                              {"tag", record.tag},
                              {"url", record.url}}));
}

}  // namespace

http::Handler uploadHandler(ServiceContext& ctx) {
  return [&ctx](http::Request& r, http::Response& w) { receive(ctx, r, w); };
}

}  // namespace qv
