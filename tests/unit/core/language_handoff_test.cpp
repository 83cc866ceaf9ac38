#include <gtest/gtest.h>

#include "core/i18n.hpp"

namespace qv {
namespace {

TEST(LanguageFromJson, RebuildsWhatJsonDescribes) {
  const Language english("en", {{"退出", "Quit"}, {"收到 {} 个文件", "Received {} files"}},
                         R"({"退出":"Quit","收到 {} 个文件":"Received {} files"})");
  const Language rebuilt = Language::fromJson(english.tag(), english.json());
  EXPECT_EQ(rebuilt.tag(), "en");
  EXPECT_EQ(rebuilt.tr("退出"), "Quit");
  EXPECT_EQ(rebuilt.trf("收到 {} 个文件", 3), "Received 3 files");
  EXPECT_EQ(rebuilt.tr("暂停接收"), "暂停接收");  // not in the catalogue: as written
  EXPECT_EQ(rebuilt.json(), english.json());
}

TEST(LanguageFromJson, ACatalogueThatIsNoObjectOfTextsGivesTheMsgids) {
  for (const char* json : {"{}", "", "not json", "[\"退出\"]", R"({"退出": 3})", R"({"退出": "Quit")"}) {
    const Language rebuilt = Language::fromJson("en", json);
    EXPECT_EQ(rebuilt.tr("退出"), "退出") << json;
  }
}

}  // namespace
}  // namespace qv
