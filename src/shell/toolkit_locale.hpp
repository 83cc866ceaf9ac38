#pragma once
// The toolkit's own texts (the folder chooser's buttons and places) come from glibc's gettext, which
// reads the environment when GTK starts, ignores LANGUAGE under the C locale and needs a locale that
// is installed. What to change in the environment, before any thread starts, so they follow the
// program's language.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/i18n.hpp"

namespace qv::shell {

struct EnvChange {
  std::string name;
  std::optional<std::string> value;  // none: unset
  bool operator==(const EnvChange&) const = default;
};

// LANGUAGE names the program's language; when the messages locale (LC_ALL, else LC_MESSAGES, else
// LANG) is C, POSIX or not installed, LC_MESSAGES becomes the first installed one of the language's
// UTF-8 locales. A C/POSIX LC_ALL moves to LANG, so it still rules every other category (numbers
// stay as they were).
std::vector<EnvChange> toolkitLocale(const Language& language,
                                     const std::function<const char*(const char*)>& getenv,
                                     const std::function<bool(const std::string&)>& installed);

// newlocale() can load `name` for messages.
bool messagesLocaleInstalled(const std::string& name);

}  // namespace qv::shell
