/*
 * Checks how a language is chosen and what it then does to texts and whole pages. The choice comes
 * from an Accept-Language header or from environment variables, and whatever matches nothing
 * supported ends at zh-CN, the source language. Texts are looked up by their Chinese msgid, which
 * is also the fallback when a translation is missing or unusable. Page translation uses the same
 * lookup on HTML, and the built-in pages are kept per language. Two tests build a small language
 * from inline JSON, so they do not depend on the wording of the real catalogues.
 */
#include "core/i18n.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/page_text.hpp"

namespace qv {
namespace {

// The highest quality wins, not the first place: `en;q=0.8,zh;q=0.9` gives zh-CN. An entry without
// a quality counts as 1, so `zh-TW,en;q=0.9` stays Chinese, and unsupported languages are passed
// over. A quality of 0 or one that is not a number rules its entry out.
TEST(Language, AcceptLanguageChoosesTheFirstSupportedByQuality) {
  const struct {
    const char* header;
    const char* tag;
  } cases[] = {
      {"", "zh-CN"},
      {"zh-CN", "zh-CN"},
      {"zh-TW,en;q=0.9", "zh-CN"},
      {"en-US", "en"},
      {"en-GB,en;q=0.9", "en"},
      {"EN", "en"},
      {"fr", "zh-CN"},
      {"fr-FR,fr;q=0.9,en;q=0.5", "en"},
      {"en;q=0.8,zh;q=0.9", "zh-CN"},
      {"zh;q=0.5,en;q=0.8", "en"},
      {"en;q=0", "zh-CN"},
      {"*", "zh-CN"},
      {"en;q=abc", "zh-CN"},
      {" , ;, en ; q=1.000", "en"},
  };
  for (const auto& c : cases) EXPECT_EQ(languageForAcceptLanguage(c.header).tag(), c.tag) << c.header;
}

// The order is LANGUAGE, LC_ALL, LC_MESSAGES, LANG. LANGUAGE is a list tried from the left, so
// `fr:zh_CN:en` skips fr and stops at Chinese; an empty one counts as unset. LC_ALL=C still
// overrides an English LANG and leads to the source language.
TEST(Language, EnvironmentInGettextOrder) {
  using Env = std::map<std::string, std::string>;
  const struct {
    Env env;
    const char* tag;
  } cases[] = {
      {{}, "zh-CN"},
      {{{"LANG", "C"}}, "zh-CN"},
      {{{"LANG", "POSIX"}}, "zh-CN"},
      {{{"LANG", "C.UTF-8"}}, "zh-CN"},
      {{{"LANG", "en_US.UTF-8"}}, "en"},
      {{{"LANG", "en_AU.utf8@euro"}}, "en"},
      {{{"LANG", "zh_CN.UTF-8"}}, "zh-CN"},
      {{{"LANG", "fr_FR.UTF-8"}}, "zh-CN"},
      {{{"LANG", "zh_CN.UTF-8"}, {"LC_MESSAGES", "en_US.UTF-8"}}, "en"},
      {{{"LANG", "zh_CN.UTF-8"}, {"LC_ALL", "en_US.UTF-8"}, {"LC_MESSAGES", "zh_CN.UTF-8"}}, "en"},
      {{{"LANG", "en_US.UTF-8"}, {"LC_ALL", "C"}}, "zh-CN"},
      {{{"LANG", "zh_CN.UTF-8"}, {"LANGUAGE", "en:zh"}}, "en"},
      {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "fr:zh_CN:en"}}, "zh-CN"},
      {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", ""}}, "en"},
  };
  for (const auto& c : cases) {
    // Stands in for the real getenv, null for an unset name included, so the test neither reads
    // nor changes the process environment. The pointers stay valid because they point into the
    // row's own map.
    const auto getenv = [&](const char* name) -> const char* {
      const auto found = c.env.find(name);
      return found == c.env.end() ? nullptr : found->second.c_str();
    };
    std::string shown;
    for (const auto& [k, v] : c.env) shown.append(k).append("=").append(v).append(" ");
    EXPECT_EQ(languageForEnvironment(getenv).tag(), c.tag) << shown;
  }
}

TEST(Language, MissingTextsAndBadPlaceholdersFallBackToTheMsgid) {
  const std::optional<Language> l =
      Language::fromJson("xx", R"({"收到 {} 个文件": "got {} files", "坏": "bad {} {}"})");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->tr("收到 {} 个文件"), "got {} files");
  EXPECT_EQ(l->tr("没有"), "没有");
  EXPECT_EQ(l->trf("收到 {} 个文件", 3), "got 3 files");
  EXPECT_EQ(l->trf("坏", 1), "坏");  // two placeholders for one value: the msgid
  // Valid JSON that is not an object and JSON that is cut short both yield no language at all.
  EXPECT_FALSE(Language::fromJson("xx", "[1]"));
  EXPECT_FALSE(Language::fromJson("xx", "{"));
}

TEST(PageText, TranslatesTextNodesAndFourAttributesOnly) {
  const std::optional<Language> l = Language::fromJson(
      "en",
      R"({"你好": "Hello", "提示": "Hint", "标签": "Label <x>", "脚本": "NO", "注释": "NO", "样式": "NO"})");
  ASSERT_TRUE(l);
  // 你好呀 contains a known text but is not one itself, so it must stay: whole text nodes are
  // matched, not parts. The `<` and `>` inside the script must not be taken for tags.
  const std::string page =
      "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<title> 你好 </title></head>"
      "<body><p title=\"提示\" data-title=\"提示\" alt=\"标签\">你好</p><b>你好呀</b>"
      "<script>var a='你好'; if (a<b && c>d) x('脚本');</script><!-- 注释 --><style>p{content:'样式'}</style>"
      "<input placeholder=\"提示\" aria-label=\"你好\"></body></html>";
  const std::string out = localizeHtml(page, *l);
  EXPECT_NE(out.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(out.find("<title> Hello </title>"), std::string::npos);
  EXPECT_NE(out.find("<p title=\"Hint\" data-title=\"提示\" alt=\"Label <x>\">Hello</p>"), std::string::npos);
  EXPECT_NE(out.find("<b>你好呀</b>"), std::string::npos);
  EXPECT_NE(out.find("<script>var a='你好'; if (a<b && c>d) x('脚本');</script><!-- 注释 -->"),
            std::string::npos);
  EXPECT_NE(out.find("placeholder=\"Hint\" aria-label=\"Hello\""), std::string::npos);
  // The catalogue for the page's scripts, right after <head>, with no "<" that could end its element.
  EXPECT_NE(out.find("<head>\n<script id=\"qv-text\" type=\"application/json\">{"), std::string::npos);
  EXPECT_EQ(out.find("Label <x>\"}"), std::string::npos);
  EXPECT_NE(out.find("Label \\u003cx>"), std::string::npos);
  // Chinese: the page as it is.
  EXPECT_EQ(localizeHtml(page, sourceLanguage()), page);
}

TEST(PageText, BuiltInPagesAreMadeOncePerLanguage) {
  const Language& english = languageForAcceptLanguage("en");
  ASSERT_EQ(english.tag(), "en");
  const std::string_view a = localizedPage("frontend/send/index.html", english);
  // Equal pointers, not just equal text, show that the second call returns the stored page instead
  // of building it again.
  EXPECT_EQ(a.data(), localizedPage("frontend/send/index.html", english).data());
  EXPECT_NE(a.find("<html lang=\"en\">"), std::string_view::npos);
  EXPECT_EQ(localizedPage("frontend/send/index.html", sourceLanguage()).find("<html lang=\"en\">"),
            std::string_view::npos);
  EXPECT_TRUE(localizedPage("no/such/page.html", english).empty());
}

}  // namespace
}  // namespace qv
