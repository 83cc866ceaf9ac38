#pragma once
// The files under frontend/ compiled into the program (see cmake/embed.cmake): the desktop page and
// the send page, each with its stylesheet and scripts written into it, and the desktop page's pictures.

#include <span>
#include <string_view>

namespace qv {

struct EmbeddedFile {
  std::string_view path;  // "frontend/desktop/index.html"
  std::string_view data;
};

std::span<const EmbeddedFile> embeddedFiles();

// The bytes of the file named `path`; empty when there is none.
inline std::string_view embeddedFile(std::string_view path) {
  for (const EmbeddedFile& f : embeddedFiles()) {
    if (f.path == path) return f.data;
  }
  return {};
}

}  // namespace qv
