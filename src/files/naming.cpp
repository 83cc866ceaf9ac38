#include "files/naming.hpp"

#include <chrono>

#include "core/log.hpp"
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
// White space or a dot at either end of a stored name: a leading dot hides the file, and trailing
// ones are dropped or refused by other systems.
bool isNameEdge(char32_t cp) {
  return cp == '.' || text::isSpace(cp);
}

// The last character's start in valid UTF-8 `s` (not empty).
std::size_t lastRuneStart(std::string_view s) {
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

// An extension longer than this is no extension worth keeping when a long name must be cut.
constexpr std::size_t kKeptExtensionLimit = 32;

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
  if (tag.empty() || tag == "." || tag == ".." || tag == kTusStagingFolder || tag == kLogFileName)
    return std::string(kDefaultTag);
  // A hidden folder is never served, so its files could be neither shown nor deleted.
  if (tag.front() == '.') tag.front() = '_';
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

std::string senderNameAttrValue(std::string_view clientName) {
  std::string value;
  value.reserve(clientName.size());
  for (std::size_t i = 0; i < clientName.size();) {
    const text::Rune r = text::decodeRune(clientName, i);
    i += static_cast<std::size_t>(r.width);
    text::appendUtf8(value, r.cp);  // an invalid byte decodes as U+FFFD
  }
  value.resize(text::cutUtf8(value, kSenderNameLimit).size());
  return value;
}

std::optional<std::string> senderNameFromAttr(std::string_view value) {
  if (value.empty() || value.size() > kSenderNameLimit) return std::nullopt;
  for (std::size_t i = 0; i < value.size();) {
    const text::Rune r = text::decodeRune(value, i);
    if (!r.valid) return std::nullopt;
    i += static_cast<std::size_t>(r.width);
  }
  return std::string(value);
}

std::string keptName(std::string_view clientName, int copy) {
  std::string name;
  name.reserve(clientName.size());
  for (std::size_t i = 0; i < clientName.size();) {
    const text::Rune r = text::decodeRune(clientName, i);
    i += static_cast<std::size_t>(r.width);
    if (r.valid && text::isLineOrBidiControl(r.cp)) continue;
    // Its URL and JSON text must spell the name exactly, so the name is UTF-8 throughout.
    text::appendUtf8(name, isReservedTagChar(r.cp) ? U'_' : r.cp);
  }
  // The name is valid UTF-8 from here on.
  std::size_t begin = 0;
  while (begin < name.size()) {
    const text::Rune r = text::decodeRune(name, begin);
    if (!isNameEdge(r.cp)) break;
    begin += static_cast<std::size_t>(r.width);
  }
  std::size_t end = name.size();
  while (end > begin) {
    const std::size_t at = lastRuneStart(std::string_view(name).substr(0, end));
    if (!isNameEdge(text::decodeRune(name, at).cp)) break;
    end = at;
  }
  if (begin == end) return {};
  name = name.substr(begin, end - begin);

  // No leading dot is left, so the extension never is the whole name.
  // The stem is cut by the extension as sent: lower-casing may change its length (Ⱦ, two bytes,
  // is ⱦ, three).
  const std::string sentExt = extensionOf(name);
  std::string stem = name.substr(0, name.size() - sentExt.size());
  std::string ext = text::toLower(sentExt);
  const std::string suffix = copy > 1 ? " (" + std::to_string(copy) + ")" : std::string();
  if (stem.size() + suffix.size() + ext.size() > kStoredNameLimit) {
    if (ext.size() > kKeptExtensionLimit) {
      stem += ext;
      ext.clear();
    }
    stem.resize(text::cutUtf8(stem, kStoredNameLimit - suffix.size() - ext.size()).size());
  }
  return stem + suffix + ext;
}

StoredNames::StoredNames(std::string clientName, bool keepNames, std::function<WallTime()> clock)
    : clientName_(std::move(clientName)), keep_(keepNames), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

std::string StoredNames::next() {
  if (keep_ && copy_ < kMaxNumberedCopy) {
    std::string name = keptName(clientName_, ++copy_);
    if (!name.empty()) return name;
    keep_ = false;  // nothing of the client's name is usable
  }
  return storedName(clientName_, clock_());
}

std::string fileUrl(std::string_view tag, std::string_view name) {
  std::string url(kFilesPrefix);
  url += tag;
  url += '/';
  url += name;
  return url;
}

UploadPathKind uploadPathKind(std::string_view rel) {
  if (rel == ".") return UploadPathKind::uploadFolder;
  const std::size_t slash = rel.find('/');
  const std::string_view tag = rel.substr(0, slash);
  if (tag.empty() || tag.starts_with('.') || tag == kLogFileName || tag == kTusStagingFolder)
    return UploadPathKind::unreachable;
  if (slash == std::string_view::npos) return UploadPathKind::tagFolder;
  const std::string_view name = rel.substr(slash + 1);
  if (name.empty() || name.starts_with('.') || name.find('/') != std::string_view::npos)
    return UploadPathKind::unreachable;
  return UploadPathKind::receivedFile;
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
