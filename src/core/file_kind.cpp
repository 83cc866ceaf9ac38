/*
 * Sorts file names into kinds by extension and gives the texts a page needs to show them. Names
 * that mediaKindOfName() recognises are settled first, as picture or video; the others go through
 * a table, and what is not found there is `other`. No file is opened: the name alone decides.
 */
#include "core/file_kind.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/media_kind.hpp"
#include "core/text.hpp"

namespace qv {

namespace {

// Lower case, without the dot; the desktop page's table (frontend/desktop/common.js) is the same.
constexpr std::array<std::pair<std::string_view, FileKind>, 46> kByExtension = {{
    {"svg", FileKind::picture},  {"ico", FileKind::picture},   {"pdf", FileKind::pdf},
    {"txt", FileKind::text},     {"md", FileKind::text},       {"log", FileKind::text},
    {"json", FileKind::text},    {"xml", FileKind::text},      {"yaml", FileKind::text},
    {"yml", FileKind::text},     {"ini", FileKind::text},      {"conf", FileKind::text},
    {"srt", FileKind::text},     {"vtt", FileKind::text},      {"csv", FileKind::text},
    {"tsv", FileKind::text},     {"doc", FileKind::document},  {"docx", FileKind::document},
    {"odt", FileKind::document}, {"rtf", FileKind::document},  {"pages", FileKind::document},
    {"wps", FileKind::document}, {"xls", FileKind::sheet},     {"xlsx", FileKind::sheet},
    {"ods", FileKind::sheet},    {"numbers", FileKind::sheet}, {"et", FileKind::sheet},
    {"ppt", FileKind::slides},   {"pptx", FileKind::slides},   {"odp", FileKind::slides},
    {"key", FileKind::slides},   {"dps", FileKind::slides},    {"zip", FileKind::archive},
    {"rar", FileKind::archive},  {"7z", FileKind::archive},    {"tar", FileKind::archive},
    {"gz", FileKind::archive},   {"tgz", FileKind::archive},   {"bz2", FileKind::archive},
    {"xz", FileKind::archive},   {"mp3", FileKind::audio},     {"m4a", FileKind::audio},
    {"wav", FileKind::audio},    {"flac", FileKind::audio},    {"aac", FileKind::audio},
    {"ogg", FileKind::audio},
}};

// Indexed by the value of FileKind, so the order must match the enum's; a new kind needs its name
// at the same position.
constexpr std::array<std::string_view, 10> kNames = {"picture", "video",  "pdf",     "text",  "document",
                                                     "sheet",   "slides", "archive", "audio", "other"};

// Looks only after the last slash, so a dot in a folder's name does not count: "a.d/file" has no
// extension. "x.tar.gz" gives "gz", while ".profile" and "name." give nothing.
std::string_view extensionOf(std::string_view fileName) {
  const std::size_t slash = fileName.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return base.substr(dot + 1);
}

}  // namespace

FileKind fileKindOfName(std::string_view fileName) {
  if (const std::optional<MediaKind> media = mediaKindOfName(fileName))
    return isVideoKind(*media) ? FileKind::video : FileKind::picture;
  // Held in a named string because the search below compares through a view of it. An empty
  // extension matches no entry and ends as `other`.
  const std::string ext = text::asciiLower(extensionOf(fileName));
  const auto* found =
      std::ranges::find(kByExtension, std::string_view(ext), &std::pair<std::string_view, FileKind>::first);
  return found == kByExtension.end() ? FileKind::other : found->second;
}

std::string_view fileKindName(FileKind kind) {
  // at() throws for a value outside the enum's range instead of reading past the table.
  return kNames.at(static_cast<std::size_t>(kind));
}

std::string fileExtensionLabel(std::string_view fileName) {
  const std::string_view ext = extensionOf(fileName);
  // Counted in bytes. "numbers" has 7, so such a file is a sheet with an empty label.
  if (ext.size() > 6) return {};
  std::string label(ext);
  // Changes ASCII letters only; other bytes, such as those of UTF-8 sequences, pass through
  // unchanged.
  std::ranges::transform(label, label.begin(),
                         [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  return label;
}

}  // namespace qv
