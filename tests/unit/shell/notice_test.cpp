/*
 * Checks how a batch of received files becomes one notice with a title and a body. The cases fix
 * the limits on names and senders and the cleaning of names. The wording follows the process-wide
 * language, which the last test swaps and puts back.
 */
#include "shell/notice.hpp"

#include <gtest/gtest.h>

#include "core/i18n.hpp"

namespace qv::shell {
namespace {

ReceivedFile file(std::string name, std::string sender = "192.168.1.23", std::string senderName = "") {
  ReceivedFile f;
  f.name = std::move(name);
  f.sender = std::move(sender);
  f.senderName = std::move(senderName);
  return f;
}

TEST(NoticeFor, TitleCountsTheFilesAndTheBodyNamesAFewAndTheSender) {
  struct Case {
    std::vector<ReceivedFile> files;
    std::string title;
    std::string body;
  };
  // At most three names are listed, then the count of the rest: five files leave 5 - 3 = 2.
  // Repeated senders are merged in order of first appearance and at most two are named; the device
  // figure is the total, not the remainder.
  const std::vector<Case> cases = {
      {{file("IMG_0412.jpg")}, "收到文件", "IMG_0412.jpg\n来自 192.168.1.23"},
      {{file("a.jpg"), file("b.mp4"), file("c.pdf")},
       "收到 3 个文件",
       "a.jpg\nb.mp4\nc.pdf\n来自 192.168.1.23"},
      {{file("a"), file("b"), file("c"), file("d"), file("e")},
       "收到 5 个文件",
       "a\nb\nc\n还有 2 个文件\n来自 192.168.1.23"},
      {{file("a", "192.168.1.23", "Pixel 7"), file("b", "192.168.1.40"),
        file("c", "192.168.1.23", "Pixel 7")},
       "收到 3 个文件",
       "a\nb\nc\n来自 Pixel 7 (192.168.1.23)、192.168.1.40"},
      {{file("a", "10.0.0.1"), file("b", "10.0.0.2"), file("c", "10.0.0.3")},
       "收到 3 个文件",
       "a\nb\nc\n来自 10.0.0.1、10.0.0.2 等 3 台设备"},
  };
  for (const Case& c : cases) {
    const Notice n = noticeFor(c.files);
    EXPECT_EQ(n.title, c.title);
    EXPECT_EQ(n.body, c.body);
  }
}

TEST(NoticeFor, LongOrStrangeNamesStayOneShortLine) {
  // The cut falls between whole characters: of the 54 in the first name, 46 stay, followed by an
  // ellipsis.
  const Notice n =
      noticeFor({file(std::string(40, 'x') + "照片照片照片照片照片.jpg"), file("two\nlines\x1b[1m.txt")});
  EXPECT_EQ(n.body, std::string(40, 'x') + "照片照片照片…\ntwo\\nlines\\x1b[1m.txt\n来自 192.168.1.23");
}

// The window module gets the program's language as its tag and catalogue JSON and rebuilds it.
TEST(NoticeFor, SpeaksTheLanguageTheModuleWasHandedOver) {
  const std::optional<Language> english = Language::fromJson("en", R"({
    "收到 {} 个文件": "Received {} files",
    "还有 {} 个文件": "{} more files",
    "来自 {} 等 {} 台设备": "From {} and others, {} devices",
    "、": ", "
  })");
  ASSERT_TRUE(english);
  setProcessLanguage(*english);
  // c and d share a sender, so four files come from three devices.
  const Notice n =
      noticeFor({file("a", "10.0.0.1"), file("b", "10.0.0.2"), file("c", "10.0.0.3"), file("d", "10.0.0.3")});
  // Restored before the checks because the other tests here expect the source language.
  setProcessLanguage(sourceLanguage());
  EXPECT_EQ(n.title, "Received 4 files");
  EXPECT_EQ(n.body, "a\nb\nc\n1 more files\nFrom 10.0.0.1, 10.0.0.2 and others, 3 devices");
}

}  // namespace
}  // namespace qv::shell
