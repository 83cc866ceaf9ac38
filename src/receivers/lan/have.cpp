// GET /api/have: whether a file was received already, so a sender can skip it. Asked first by size
// alone (a listing of the tag folder, no file read); only when a file of that size exists does the
// sender hash its copy and ask again with the digest, which is compared with the candidates'
// digests (from the cache, else read and hashed here, a bounded number per request).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/beneath.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "files/naming.hpp"
#include "http/routing.hpp"
#include "receivers/lan/endpoints.hpp"

namespace qv {

namespace {

// Files of the asked size hashed by one request at most (the cached ones cost nothing): a folder
// of many equal-sized files must not make one request read them all. The newest go first.
constexpr std::size_t kHaveHashLimit = 8;

struct Candidate {
  std::string name;
  struct stat st;
};

// The received files of `size` bytes directly in the tag folder `dir` (links and hidden names,
// temporary uploads among them, left out: none is reachable through /files/).
std::vector<Candidate> candidates(int dir, std::int64_t size) {
  std::vector<Candidate> out;
  (void)forEachEntry(dir, [&](int dirFd, std::string_view name) {
    if (name.starts_with('.')) return;
    Candidate c{std::string(name), {}};
    if (::fstatat(dirFd, c.name.c_str(), &c.st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISREG(c.st.st_mode) && c.st.st_size == size) out.push_back(std::move(c));
  });
  return out;
}

std::optional<std::int64_t> parseSize(const std::string& s) {
  std::int64_t n = 0;
  if (s.empty() || s.size() > 18) return std::nullopt;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || n < 0) return std::nullopt;
  return n;
}

// The digest of candidate `c`, read and remembered when the cache does not have it.
std::optional<std::string> digestOf(ServiceContext& ctx, int dir, const Candidate& c) {
  Result<UniqueFd> fd = openBeneath(dir, c.name, O_RDONLY | O_NOFOLLOW);
  struct stat st {};
  if (!fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != c.st.st_size) {
    return std::nullopt;
  }
  if (auto cached = ctx.inbox.hashes().find(fileKeyOf(st))) return cached;
  Result<std::string> digest = sha256OfFile(fd->get(), st.st_size);
  if (!digest) return std::nullopt;
  // Keyed by what the file was before the read: one changed meanwhile is found under its new key.
  ctx.inbox.hashes().put(fileKeyOf(st), *digest);
  return *digest;
}

// The tag folder `tag` of the upload folder, open, or nothing when it is not there.
Result<UniqueFd> openTagFolder(ServiceContext& ctx, const std::string& tag) {
  Result<UniqueFd> root = openFolder(ctx.uploadDir.load());
  return root ? openBeneath(root->get(), tag, O_PATH | O_DIRECTORY) : Result<UniqueFd>(root.error());
}

}  // namespace

std::size_t receivedOfSize(ServiceContext& ctx, const std::string& tag, std::int64_t size) {
  Result<UniqueFd> dir = openTagFolder(ctx, tag);
  return dir ? candidates(dir->get(), size).size() : 0;
}

std::optional<std::string> receivedFileWith(ServiceContext& ctx, const std::string& tag, std::int64_t size,
                                            std::string_view sha256) {
  Result<UniqueFd> dir = openTagFolder(ctx, tag);
  if (!dir) return std::nullopt;
  const std::vector<Candidate> found = candidates(dir->get(), size);
  const std::string want = text::asciiLower(sha256);
  std::vector<const Candidate*> unknown;
  for (const Candidate& c : found) {
    if (auto cached = ctx.inbox.hashes().find(fileKeyOf(c.st))) {
      if (*cached == want) return c.name;
    } else {
      unknown.push_back(&c);
    }
  }
  std::sort(unknown.begin(), unknown.end(), [](const Candidate* a, const Candidate* b) {
    return std::tie(a->st.st_mtim.tv_sec, a->st.st_mtim.tv_nsec) >
           std::tie(b->st.st_mtim.tv_sec, b->st.st_mtim.tv_nsec);
  });
  if (unknown.size() > kHaveHashLimit) unknown.resize(kHaveHashLimit);
  for (const Candidate* c : unknown) {
    if (digestOf(ctx, dir->get(), *c) == want) return c->name;
  }
  return std::nullopt;
}

namespace {

void have(ServiceContext& ctx, http::Request& r, http::Response& w) {
  Result<http::QueryPairs> query = http::parseQuery(r.rawQuery);
  if (!query) return http::httpError(w, query.error().message, 400);
  std::optional<std::string> sizeText, tagText, sha;
  for (auto& [k, v] : *query) {
    std::optional<std::string>* slot = k == "size"     ? &sizeText
                                       : k == "tag"    ? &tagText
                                       : k == "sha256" ? &sha
                                                       : nullptr;
    if (slot == nullptr) continue;
    if (*slot) return http::httpError(w, "repeated parameter " + k, 400);
    *slot = v;
  }
  const std::optional<std::int64_t> size = sizeText ? parseSize(*sizeText) : std::nullopt;
  if (!size) return http::httpError(w, "missing or invalid size", 400);
  if (sha && !isSha256Hex(*sha)) return http::httpError(w, "invalid sha256", 400);
  const std::string tag = sanitizeTag(tagText.value_or(""));
  if (!sha) return http::writeJSON(w, jsonMap({{"candidates", receivedOfSize(ctx, tag, *size)}}));
  if (std::optional<std::string> name = receivedFileWith(ctx, tag, *size, *sha))
    return http::writeJSON(w, jsonMap({{"url", fileUrl(tag, *name)}}));
  http::writeJSON(w, jsonMap({{"url", nullptr}}));
}

}  // namespace

http::Handler haveHandler(ServiceContext& ctx) {
  return [&ctx](http::Request& r, http::Response& w) { have(ctx, r, w); };
}

}  // namespace qv
