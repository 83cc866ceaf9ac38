/*
 * Works out which environment variables to change so the toolkit's texts match the program's
 * language, without changing any itself. The environment and the test for installed locales come
 * in as functions; the result is a list of settings and removals for the caller to apply.
 */
#include "shell/toolkit_locale.hpp"

#include <clocale>
#include <string_view>

namespace qv::shell {

namespace {

std::string_view valueOf(const std::function<const char*(const char*)>& getenv, const char* name) {
  const char* value = getenv(name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

bool plainC(std::string_view name) {
  return name.empty() || name == "C" || name == "POSIX" || name.starts_with("C.");
}

}  // namespace

std::vector<EnvChange> toolkitLocale(const Language& language,
                                     const std::function<const char*(const char*)>& getenv,
                                     const std::function<bool(const std::string&)>& installed) {
  const bool english = language.tag() == "en";
  std::vector<EnvChange> changes{{"LANGUAGE", english ? "en" : "zh_CN"}};
  // English is the toolkit's own language: the C locale shows it as it is.
  if (english) return changes;

  const std::string_view all = valueOf(getenv, "LC_ALL");
  std::string_view messages = all;
  if (messages.empty()) messages = valueOf(getenv, "LC_MESSAGES");
  if (messages.empty()) messages = valueOf(getenv, "LANG");
  // A usable messages locale stays as it is, whatever its language: with LANG=en_US.UTF-8
  // installed and nothing else set, LANGUAGE=zh_CN is the only change.
  if (!plainC(messages) && installed(std::string(messages))) return changes;

  // With neither spelling installed, LANGUAGE stays the only change.
  for (const char* candidate : {"zh_CN.UTF-8", "zh_CN.utf8"}) {
    if (!installed(candidate)) continue;
    // LC_ALL=C gives three changes besides LANGUAGE: LC_ALL unset, LANG=C and
    // LC_MESSAGES=zh_CN.UTF-8, if that one is installed.
    if (!all.empty()) {
      // LC_ALL would override LC_MESSAGES; as LANG it keeps every other category where it was.
      changes.push_back({"LC_ALL", std::nullopt});
      changes.push_back({"LANG", std::string(all)});
    }
    changes.push_back({"LC_MESSAGES", std::string(candidate)});
    break;
  }
  return changes;
}

bool messagesLocaleInstalled(const std::string& name) {
  locale_t loaded = ::newlocale(LC_MESSAGES_MASK, name.c_str(), nullptr);
  if (loaded == nullptr) return false;
  ::freelocale(loaded);
  return true;
}

}  // namespace qv::shell
