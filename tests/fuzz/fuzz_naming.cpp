// Input: one selector byte, then text. sanitizeTag must always give a single safe folder name of
// whole characters, and keptName a single safe, visible file name or none; relativeUploadPath must
// never give a path that leaves the upload folder; the text as a log value must stay on one line.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "files/naming.hpp"

namespace {

namespace fs = std::filesystem;

// Length of the valid UTF-8 sequence at s[i], 0 when none starts there; `cut` accepts a sequence
// broken off by the end of the text.
std::size_t utf8At(std::string_view s, std::size_t i, bool cut) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned c = b(i);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF)
    n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return cut ? s.size() - i : 0;
    const unsigned x = b(i + k);
    if (k == 1 ? (x < lo || x > hi) : (x < 0x80 || x > 0xBF)) return 0;
  }
  return n;
}

void checkTag(std::string_view raw) {
  const std::string tag = qv::sanitizeTag(raw);
  if (tag.empty() || tag.size() > 64 || tag.front() == '.') std::abort();  // never hidden, "." or ".."
  for (std::size_t i = 0; i < tag.size();) {
    const unsigned char c = static_cast<unsigned char>(tag[i]);
    if (c < 0x20 || std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos)
      std::abort();
    // The 64-byte cut never leaves an incomplete character: such a folder has no URL that works.
    const std::size_t n = utf8At(tag, i, false);
    if (n == 0) std::abort();
    i += n;
  }
}

void checkKeptName(std::string_view raw, int copy) {
  const std::string name = qv::keptName(raw, copy);
  if (name.empty()) return;
  if (name.size() > qv::kStoredNameLimit || name.front() == '.') std::abort();
  for (std::size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') std::abort();
    const std::size_t n = utf8At(name, i, false);
    if (n == 0) std::abort();
    if (qv::text::isLineOrBidiControl(qv::text::decodeRune(name, i).cp)) std::abort();
    i += n;
  }
}

void checkLogValue(std::string_view raw) {
  const std::string v = qv::text::logValue(raw);
  if (v.size() > qv::text::kLogValueLimit) std::abort();
  for (std::size_t i = 0; i < v.size();) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    if (c < 0x20 || c == 0x7F) std::abort();
    const std::size_t n = utf8At(v, i, false);
    if (n == 0) std::abort();
    // Nothing a reader would take for the end of a line.
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(v[i + 1]) <= 0x9F) std::abort();
    if (v.compare(i, n, "\u2028") == 0 || v.compare(i, n, "\u2029") == 0) std::abort();
    i += n;
  }
}

void checkRelative(std::string_view url, std::string_view dir) {
  const qv::Result<std::string> rel = qv::relativeUploadPath(url, dir);
  if (!rel) {
    const std::string& m = rel.error().message;
    if (m != "invalid path" && m != "path escapes upload dir") std::abort();
    return;
  }
  if (rel->empty() || rel->find('\0') != std::string::npos) std::abort();
  // The folder joined with the answer, cleaned the way the file system reads it, lies strictly
  // below the folder.
  const fs::path base = fs::absolute(fs::path(dir.empty() ? "." : dir)).lexically_normal();
  const fs::path joined = fs::path(base.string() + "/" + *rel).lexically_normal();
  std::string prefix = base.string();
  if (prefix.back() != '/') prefix += '/';
  std::string j = joined.string();
  if (j.size() <= prefix.size() || j.compare(0, prefix.size(), prefix) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const kDirs[] = {"/srv/uploads", "/", "uploads/sub", ".", "/srv/a b/../c", ""};
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  checkTag(text);
  checkKeptName(text, 1 + data[0] % 12);
  checkLogValue(text);
  checkRelative(text, kDirs[data[0] % (sizeof kDirs / sizeof kDirs[0])]);
  return 0;
}
