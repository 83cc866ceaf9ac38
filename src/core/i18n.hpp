#pragma once
// Texts in the user's language. The program is written in Chinese: every msgid is the Chinese text
// as shown today, and a catalogue (po/<lang>.po, compiled by the build) maps it to another language.
// A text a catalogue lacks is shown as written, so Chinese never depends on a catalogue.
//
// Who chooses: phone pages by their Accept-Language, everything on this computer (desktop page,
// window, notifications, terminal lines, --help, --doctor) by the process's locale. Log lines, JSON
// replies, stored names and the default tag stay Chinese whatever the language.

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qv {

class Language {
 public:
  Language(std::string tag, std::unordered_map<std::string, std::string> texts, std::string json);
  // A catalogue as the build writes it ({msgid: text}); nullopt when it is not such an object.
  static std::optional<Language> fromJson(std::string tag, std::string_view json);

  // For HTML's lang and HTTP: "zh-CN", "en".
  const std::string& tag() const { return tag_; }
  // The msgid in this language; the msgid itself when the catalogue lacks it.
  std::string_view tr(std::string_view msgid) const;
  // tr() then fmt's {} placeholders; a translation whose placeholders do not fit falls back to the msgid.
  template <typename... Args>
  std::string trf(std::string_view msgid, const Args&... args) const {
    try {
      return fmt::vformat(tr(msgid), fmt::make_format_args(args...));
    } catch (const fmt::format_error&) {
      return fmt::vformat(msgid, fmt::make_format_args(args...));
    }
  }
  // The catalogue as a JSON object {msgid: text} for the pages; "{}" for Chinese.
  const std::string& json() const { return json_; }

 private:
  std::string tag_;
  std::unordered_map<std::string, std::string> texts_;
  std::string json_;
};

// Chinese: every text as written.
const Language& sourceLanguage();

// The first language of an Accept-Language header that has a catalogue (by quality, then order);
// Chinese when none has, when the header is empty or when a zh* range comes first.
const Language& languageForAcceptLanguage(std::string_view header);

// The language of a locale setting in gettext's order: LANGUAGE (a list), then the first set of
// LC_ALL, LC_MESSAGES, LANG; "C" and "POSIX" mean Chinese. Read as text, so a locale that is not
// generated on this machine still chooses.
const Language& languageForEnvironment(const std::function<const char*(const char*)>& getenv);

// The language of everything this computer shows; set once by main before any thread starts.
const Language& processLanguage();
void setProcessLanguage(const Language& language);

inline std::string_view tr(std::string_view msgid) {
  return processLanguage().tr(msgid);
}
template <typename... Args>
std::string trf(std::string_view msgid, const Args&... args) {
  return processLanguage().trf(msgid, args...);
}
// Marks a text for the catalogue where it is translated later (a table of labels).
constexpr std::string_view trMark(std::string_view msgid) {
  return msgid;
}

}  // namespace qv
