#pragma once
// The files under frontend/dist, compiled into the program (see cmake/embed.cmake).

#include <span>
#include <string_view>

namespace qv {

struct EmbeddedFile {
  std::string_view path;  // "frontend/dist/index.html"
  std::string_view data;
};

std::span<const EmbeddedFile> embeddedFiles();

}  // namespace qv
