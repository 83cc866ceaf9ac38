#include <gtest/gtest.h>

#include "core/i18n.hpp"

namespace qv {
namespace {

// The window module gets the program's language as its tag and JSON and rebuilds it from those.
TEST(LanguageHandoff, TheRebuiltLanguageSaysWhatTheProgramWould) {
  for (const Language* given : {&languageForAcceptLanguage("en"), &sourceLanguage()}) {
    const std::optional<Language> rebuilt = Language::fromJson(given->tag(), given->json());
    ASSERT_TRUE(rebuilt) << given->tag();
    EXPECT_EQ(rebuilt->tag(), given->tag());
    for (const char* msgid : {"退出", "打开文件夹", "Quorvane 仍在后台接收", "没有这段文字"}) {
      EXPECT_EQ(rebuilt->tr(msgid), given->tr(msgid)) << given->tag() << " " << msgid;
    }
    EXPECT_EQ(rebuilt->trf("收到 {} 个文件", 3), given->trf("收到 {} 个文件", 3));
  }
  EXPECT_EQ(languageForAcceptLanguage("en").tr("退出"), "Quit");
}

}  // namespace
}  // namespace qv
