// The autostart entry: its Exec line under the desktop entry's quoting rules, and the file written,
// recognised and removed (only ours).
#include "app/autostart.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/app_info.hpp"
#include "unit/support/temp_dir.hpp"

namespace qv {
namespace {

TEST(Autostart, ExecArgumentsQuotedByTheEntrysRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/quorvane", "/usr/bin/quorvane"},
      {"/opt/q-1.0/quorvane", "/opt/q-1.0/quorvane"},
      {"/home/me/my build/quorvane", "\"/home/me/my build/quorvane\""},
      {"/home/me/构建/quorvane", "/home/me/构建/quorvane"},
      {"/a/100%/q", "/a/100%%/q"},
      {"/a/$HOME/q", "\"/a/\\\\$HOME/q\""},  // \$ inside the quotes, its backslash doubled in the file
      {"/a/\"x\"/q", "\"/a/\\\\\"x\\\\\"/q\""},
      {"/a/back\\slash/q", "\"/a/back\\\\\\\\slash/q\""},  // four backslashes for one
      {"/a/it's/q", "\"/a/it's/q\""},
      {"/a/(x)/q", "\"/a/(x)/q\""},
      {"", "\"\""},
  };
  for (const auto& [arg, want] : cases) {
    Result<std::string> got = desktopExecArgument(arg);
    ASSERT_TRUE(got.ok()) << arg;
    EXPECT_EQ(*got, want) << arg;
  }
  for (const std::string& bad : std::vector<std::string>{"/a/line\nbreak/q", "/a/tab\there", "/a/\xff/q"}) {
    EXPECT_FALSE(desktopExecArgument(bad).ok()) << bad;
  }
}

TEST(Autostart, ExecIsTheNameOnPathOrTheFullPath) {
  EXPECT_EQ(*autostartExec("/usr/bin/quorvane", "/usr/bin/quorvane"), "quorvane --background");
  EXPECT_EQ(*autostartExec("/src/build/quorvane", "/usr/bin/quorvane"), "/src/build/quorvane --background");
  EXPECT_EQ(*autostartExec("/src/my build/quorvane", ""), "\"/src/my build/quorvane\" --background");
  EXPECT_FALSE(autostartExec("", "").ok());
}

TEST(Autostart, EntryWrittenRecognisedAndRemoved) {
  const testing::TempDir tmp;
  const std::string config = (tmp.path() / "config").string();
  Autostart autostart(config, "/usr/bin/quorvane", "/usr/bin/quorvane");
  const std::string path = config + "/autostart/" + std::string(app_info::kAppId) + ".desktop";
  EXPECT_EQ(autostart.path(), path);
  EXPECT_FALSE(autostart.enabled());
  EXPECT_TRUE(autostart.setEnabled(false).ok());  // off while off: nothing to do

  ASSERT_TRUE(autostart.setEnabled(true).ok());
  EXPECT_TRUE(autostart.enabled());
  const std::string entry = testing::readFile(path);
  EXPECT_TRUE(entry.starts_with("[Desktop Entry]\nType=Application\n")) << entry;
  for (const std::string& line : std::vector<std::string>{
           "Exec=quorvane --background", "Icon=" + std::string(app_info::kAppId),
           "X-GNOME-Autostart-enabled=true",
           // Desktops show the comment in their own locale's language.
           "Comment=登录后在后台接收手机和浏览器发来的文件",
           "Comment[en]=Receive files from phones and browsers in the background after login"}) {
    EXPECT_NE(entry.find("\n" + line + "\n"), std::string::npos) << line;
  }
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  ASSERT_TRUE(autostart.setEnabled(false).ok());
  EXPECT_FALSE(std::filesystem::exists(path));

  // Another program's file under the same name: not ours, left alone.
  testing::writeFile(path, "[Desktop Entry]\nType=Application\nName=Other\nExec=other\n");
  EXPECT_FALSE(autostart.enabled());
  ASSERT_TRUE(autostart.setEnabled(false).ok());
  EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace qv
