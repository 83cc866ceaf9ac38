/*
 * Looks files up in an in-memory list by exact name, after resolve() has turned the request path
 * into one. sub() copies names and views, not the file bytes, into a new tree.
 */
#include "shell/asset_tree.hpp"

#include <cerrno>

#include "core/platform.hpp"

namespace qv::shell {

AssetTree::AssetTree(std::span<const EmbeddedFile> files) {
  for (const EmbeddedFile& f : files) files_.push_back(Entry{std::string(f.path), f.data});
}

AssetTree AssetTree::builtIn() {
  return AssetTree(embeddedFiles());
}

Result<AssetTree> AssetTree::sub(std::string_view dir) const {
  // The closing slash keeps "app" from matching "apple/x", and the size test below leaves out an
  // entry with nothing after the prefix.
  const std::string prefix = platform::cleanPath(std::string(dir)) + "/";
  AssetTree tree;
  for (const Entry& f : files_) {
    if (f.name.size() > prefix.size() && f.name.starts_with(prefix)) {
      tree.files_.push_back(Entry{f.name.substr(prefix.size()), f.data});
    }
  }
  if (tree.files_.empty()) return Error::fromErrno("open " + std::string(dir), ENOENT);
  return tree;
}

std::string AssetTree::resolve(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  std::string name = path.empty() ? std::string(".") : platform::cleanPath(std::string(path));
  if (name == ".") name.clear();
  if (name.starts_with("../") || name == ".." || name.starts_with('/')) return {};
  // Tests path, not the cleaned name, for the closing slash: "/docs/" becomes "docs/index.html",
  // while "/docs" stays "docs".
  if (path.empty() || path.ends_with('/')) name = name.empty() ? "index.html" : name + "/index.html";
  return name;
}

Result<std::string_view> AssetTree::lookup(std::string_view path) const {
  const std::string name = resolve(path);
  if (!name.empty()) {
    for (const Entry& f : files_) {
      if (f.name == name) return f.data;
    }
  }
  return Error::fromErrno("open " + std::string(path), ENOENT);
}

}  // namespace qv::shell
