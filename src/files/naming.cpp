#include "files/naming.hpp"

#include <chrono>

#include "core/platform.hpp"
#include "core/text.hpp"

namespace qv {

namespace {

bool isReservedTagChar(char32_t cp) {
  switch (cp) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      return false;
  }
}
}  // namespace

std::string sanitizeTag(std::string_view raw) {
  // Trimming comes first, so white space next to a control character at an end survives.
  const std::string_view trimmed = text::trimSpace(raw);
  std::string tag;
  tag.reserve(trimmed.size());
  for (std::size_t i = 0; i < trimmed.size();) {
    const text::Rune r = text::decodeRune(trimmed, i);
    i += static_cast<std::size_t>(r.width);
    if (!r.valid) {
      text::appendUtf8(tag, 0xFFFD);
    } else if (isReservedTagChar(r.cp)) {
      tag += '_';
    } else if (r.cp >= 0x20) {
      text::appendUtf8(tag, r.cp);
    }
  }
  if (tag.empty() || tag == "." || tag == ".." || tag == kTusStagingFolder) return std::string(kDefaultTag);
  // Never inside a character: a folder named with half a character has a URL that no request can
  // spell, so its files could be neither opened nor deleted.
  if (tag.size() > kTagLimit) tag.resize(text::cutUtf8(tag, kTagLimit).size());
  return tag;
}

std::string extensionOf(std::string_view name) {
  for (std::size_t i = name.size(); i > 0; --i) {
    const char c = name[i - 1];
    if (c == '.') return std::string(name.substr(i - 1));
    if (c == '/' || c == '\\') break;
  }
  return {};
}

std::string storedName(std::string_view clientName, WallTime now) {
  std::string ext = text::toLower(extensionOf(clientName));
  if (ext.empty()) ext = ".bin";
  const std::int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return std::to_string(nanos) + ext;
}

std::string fileURL(std::string_view tag, std::string_view name) {
  std::string url(kFilesPrefix);
  url += tag;
  url += '/';
  url += name;
  return url;
}

Result<std::string> relativeUploadPath(std::string_view url, std::string_view uploadDir) {
  // No file name holds a NUL byte, and the system calls would read the path only up to it:
  // "a\0x" would act on "a".
  if (url.find('\0') != std::string_view::npos) return Error{"invalid path", {}};
  std::string_view rest;
  if (const std::size_t at = url.find(kFilesPrefix); at != std::string_view::npos) {
    rest = url.substr(at + kFilesPrefix.size());
  } else if (url.starts_with(kFilesPrefix.substr(1))) {
    rest = url.substr(kFilesPrefix.size() - 1);
  } else {
    return Error{"invalid path", {}};
  }
  // '/' is this platform's only separator, so the rest needs no conversion; '\' stays a name byte.
  const std::string rel = platform::cleanPath(std::string(rest));
  const std::string dir(uploadDir);
  const std::string joined = platform::joinClean(dir, rel);

  const Result<std::string> absDir = platform::absolutePath(dir);
  const Result<std::string> absJoined = platform::absolutePath(joined);
  if (absDir && absJoined && !absDir->empty()) {
    std::string prefix = *absDir;
    if (prefix.back() != '/') prefix += '/';
    if (absJoined->size() > prefix.size() && absJoined->starts_with(prefix)) return rel;
  }
  return Error{"path escapes upload dir", {}};
}

}  // namespace qv
