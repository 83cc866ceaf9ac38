#pragma once
// A read-only tree of files compiled into the program, and subtrees of it.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/embedded_files.hpp"
#include "core/result.hpp"

namespace qv::shell {

class AssetTree {
 public:
  // files_frontend: every file compiled into the program.
  static AssetTree builtIn();
  AssetTree() = default;  // empty
  explicit AssetTree(std::span<const EmbeddedFile> files);

  // The files below `dir`, named relative to it. Fails when no file lies below it.
  [[nodiscard]] Result<AssetTree> sub(std::string_view dir) const;

  // Looks up a request path: one leading slash removed, the path cleaned; "" or a path ending in
  // "/" means that folder's index.html. Fails with ENOENT when nothing is there.
  [[nodiscard]] Result<std::string_view> lookup(std::string_view path) const;

  // The name lookup() resolves `path` to ("index.html", "assets/logo.png"); "" when it leaves the tree.
  static std::string resolve(std::string_view path);

 private:
  struct Entry {
    std::string name;  // relative to this tree
    std::string_view data;
  };
  std::vector<Entry> files_;
};

}  // namespace qv::shell
