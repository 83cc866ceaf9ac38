#include "shell/toolkit_locale.hpp"

#include <gtest/gtest.h>

#include <map>

namespace qv::shell {
namespace {

TEST(ToolkitLocale, NamesTheLanguageAndGivesMessagesAnInstalledLocale) {
  const Language english("en", {}, "{}");
  struct Case {
    const Language& language;
    std::map<std::string, std::string> env;
    bool chineseInstalled;
    std::vector<EnvChange> want;
  };
  const std::vector<EnvChange> chineseOnly = {{"LANGUAGE", "zh_CN"}};
  const std::vector<EnvChange> chineseMessages = {{"LANGUAGE", "zh_CN"}, {"LC_MESSAGES", "zh_CN.UTF-8"}};
  const std::vector<Case> cases = {
      // Nothing set, C or POSIX: messages would be untranslated.
      {sourceLanguage(), {}, true, chineseMessages},
      {sourceLanguage(), {{"LANG", "C"}}, true, chineseMessages},
      {sourceLanguage(), {{"LANG", "C.UTF-8"}}, true, chineseMessages},
      {sourceLanguage(), {{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "POSIX"}}, true, chineseMessages},
      // Without a Chinese locale there is nothing better to give.
      {sourceLanguage(), {{"LANG", "C"}}, false, chineseOnly},
      // A real locale already lets LANGUAGE choose.
      {sourceLanguage(), {{"LANG", "zh_CN.UTF-8"}}, true, chineseOnly},
      {sourceLanguage(), {{"LANG", "de_DE.UTF-8"}}, true, chineseOnly},
      // Named but not installed on this machine.
      {sourceLanguage(), {{"LC_MESSAGES", "fr_FR.UTF-8"}}, true, chineseMessages},
      // A C LC_ALL would override LC_MESSAGES: it becomes LANG, so the other categories stay C.
      {sourceLanguage(),
       {{"LC_ALL", "C"}, {"LANG", "zh_CN.UTF-8"}},
       true,
       {{"LANGUAGE", "zh_CN"}, {"LC_ALL", std::nullopt}, {"LANG", "C"}, {"LC_MESSAGES", "zh_CN.UTF-8"}}},
      // English is the toolkit's own: only LANGUAGE, whatever the locale.
      {english, {{"LANG", "C"}}, true, {{"LANGUAGE", "en"}}},
      {english, {{"LANG", "zh_CN.UTF-8"}, {"LANGUAGE", "en:zh"}}, true, {{"LANGUAGE", "en"}}},
  };
  for (const Case& c : cases) {
    const auto getenv = [&](const char* name) -> const char* {
      const auto found = c.env.find(name);
      return found == c.env.end() ? nullptr : found->second.c_str();
    };
    const auto installed = [&](const std::string& name) {
      if (name.starts_with("zh_CN")) return c.chineseInstalled;
      return name == "zh_CN.UTF-8" || name == "en_US.UTF-8" || name == "de_DE.UTF-8";
    };
    const std::vector<EnvChange> got = toolkitLocale(c.language, getenv, installed);
    std::string shown;
    for (const auto& [name, value] : c.env) shown.append(name).append("=").append(value).append(" ");
    EXPECT_EQ(got, c.want) << c.language.tag() << " " << shown;
  }
}

TEST(ToolkitLocale, KnowsWhichLocalesAreInstalled) {
  EXPECT_TRUE(messagesLocaleInstalled("C"));
  EXPECT_FALSE(messagesLocaleInstalled("xx_XX.UTF-8"));
}

}  // namespace
}  // namespace qv::shell
