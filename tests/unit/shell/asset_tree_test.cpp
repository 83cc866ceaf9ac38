// The built-in file tree: subtrees and the page's path lookup.
#include <gtest/gtest.h>

#include "shell/asset_tree.hpp"

namespace qv::shell {
namespace {

// desktopx shares its first letters with desktop without lying below it, and assets has an
// index.html of its own, so a lookup that picks the wrong file shows up in the content.
const EmbeddedFile kFiles[] = {
    {"frontend/desktop/index.html", "<p>page</p>"},
    {"frontend/desktop/assets/logo.png", "PNG"},
    {"frontend/desktop/assets/index.html", "inner"},
    {"frontend/desktopx/x.txt", "not below desktop"},
    {"other/secret.txt", "secret"},
};

// A match has to end at a slash: frontend/desk is only the start of a name, and
// frontend/desktop/index.html is a file with nothing below it.
TEST(AssetTree, SubtreeNeedsAFileBelowIt) {
  const AssetTree all{kFiles};
  EXPECT_TRUE(all.sub("frontend/desktop").ok());
  EXPECT_TRUE(all.sub("frontend").ok());
  for (const char* missing :
       {"frontend/desk", "frontend/desktop/index.html", "nothing", "frontend/desktop/assets/logo"}) {
    const Result<AssetTree> sub = all.sub(missing);
    ASSERT_FALSE(sub.ok()) << missing;
    EXPECT_EQ(sub.error().message, "open " + std::string(missing) + ": No such file or directory");
  }
  EXPECT_FALSE(AssetTree{}.sub("frontend/desktop").ok());
}

TEST(AssetTree, LookupOfRequestPaths) {
  const AssetTree desktop = *AssetTree{kFiles}.sub("frontend/desktop");
  // An empty path or one ending in a slash gets that folder's index.html. The ".." in
  // /x/../assets/logo.png is resolved by text, as no x exists, but /../desktop/index.html is
  // refused even though it would lead back into the tree. A doubled slash is accepted inside a
  // path but not at its start.
  const struct {
    const char* path;
    const char* content;  // nullptr: not found
  } cases[] = {
      {"", "<p>page</p>"},
      {"/", "<p>page</p>"},
      {"/index.html", "<p>page</p>"},
      {"index.html", "<p>page</p>"},
      {"/assets/logo.png", "PNG"},
      {"/assets/./logo.png", "PNG"},
      {"/assets//logo.png", "PNG"},
      {"/x/../assets/logo.png", "PNG"},
      {"/assets/", "inner"},
      {"/assets", nullptr},  // a folder is no file
      {"/../desktop/index.html", nullptr},
      {"/../../other/secret.txt", nullptr},
      {"//index.html", nullptr},
      {"/x.txt", nullptr},
      {"/ASSETS/logo.png", nullptr},
  };
  for (const auto& c : cases) {
    const Result<std::string_view> got = desktop.lookup(c.path);
    if (c.content == nullptr) {
      ASSERT_FALSE(got.ok()) << c.path;
      EXPECT_EQ(got.error().code, std::errc::no_such_file_or_directory) << c.path;
    } else {
      ASSERT_TRUE(got.ok()) << c.path;
      EXPECT_EQ(*got, c.content) << c.path;
    }
  }
}

TEST(AssetTree, BuiltInTreeHoldsThePage) {
  const Result<AssetTree> desktop = AssetTree::builtIn().sub("frontend/desktop");
  ASSERT_TRUE(desktop.ok());
  const Result<std::string_view> page = desktop->lookup("/");
  ASSERT_TRUE(page.ok());
  EXPECT_NE(page->find("<html"), std::string_view::npos);
}

}  // namespace
}  // namespace qv::shell
