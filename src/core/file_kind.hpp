#pragma once
// What sort of file a received name is, for a page that shows files it cannot draw: a picture and
// a video are drawn, every other file is a tile with its extension, coloured by its kind.

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

enum class FileKind : std::uint8_t {
  picture,
  video,
  pdf,
  text,
  document,
  sheet,
  slides,
  archive,
  audio,
  other
};

// From the extension of `fileName` (any case); `other` without one or for one not listed.
FileKind fileKindOfName(std::string_view fileName);

// The kind's name in the pages' markup and stylesheets ("pdf", "sheet", ...).
std::string_view fileKindName(FileKind kind);

// The extension as a tile shows it: upper case, without the dot, at most 6 characters; empty when
// the name has none or a longer one.
std::string fileExtensionLabel(std::string_view fileName);

}  // namespace qv
