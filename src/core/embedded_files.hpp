#pragma once
// The files under frontend/ compiled into the program (see cmake/embed.cmake): the pages (desktop,
// send, and the status page's template), each with its styles and scripts written into it, the
// desktop page's pictures, and the script the UI origin puts into its pages.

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
