/*
 * Parses the embedded JSON catalogues into Language objects and picks one of them for an HTTP
 * header, a set of environment variables or the whole process. Both choosers cut their input into
 * candidates and pass each to match(), which searches the catalogues parsed on first use; when
 * nothing fits they end at sourceLanguage(). The references they return point into function-local
 * statics, so callers may keep them without owning anything.
 */
#include "core/i18n.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/embedded_files.hpp"
#include "core/text.hpp"

namespace qv {

namespace {

constexpr std::string_view kCataloguePrefix = "i18n/";
constexpr std::string_view kCatalogueSuffix = ".json";
constexpr std::string_view kSourceCode = "zh_CN";

// "zh_CN" (a catalogue's name) -> "zh-CN" (a tag).
std::string tagOf(std::string_view code) {
  std::string tag(code);
  std::ranges::replace(tag, '_', '-');
  return tag;
}

// Malformed JSON and valid JSON that is not an object both give nullopt, because parsing with
// exceptions off yields a discarded value that fails is_object(). Members that are not strings are
// left out of the lookup table but stay in the JSON text kept beside it.
std::optional<Language> parseCatalogue(std::string tag, std::string_view json) {
  const nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  std::unordered_map<std::string, std::string> texts;
  for (const auto& [msgid, text] : parsed.items()) {
    if (text.is_string()) texts.emplace(msgid, text.get<std::string>());
  }
  return Language(std::move(tag), std::move(texts), std::string(json));
}

struct Catalogues {
  // match() hands out pointers to these objects, so nothing may be removed once catalogues() has
  // built the list.
  std::vector<std::unique_ptr<Language>> languages;  // every catalogue but the source language's
};

// The built-in catalogues, read once.
const Catalogues& catalogues() {
  static const Catalogues all = [] {
    Catalogues c;
    for (const EmbeddedFile& f : embeddedFiles()) {
      if (!f.path.starts_with(kCataloguePrefix) || !f.path.ends_with(kCatalogueSuffix)) continue;
      // "i18n/pt_BR.json" leaves "pt_BR" here, which tagOf() turns into "pt-BR".
      std::string_view code = f.path.substr(kCataloguePrefix.size());
      code.remove_suffix(kCatalogueSuffix.size());
      if (code == kSourceCode) continue;  // every text as written
      // A catalogue that does not parse is skipped, and its language then counts as one without a
      // catalogue.
      if (std::optional<Language> l = parseCatalogue(tagOf(code), f.data))
        c.languages.push_back(std::make_unique<Language>(std::move(*l)));
    }
    return c;
  }();
  return all;
}

// The language a locale or language range names ("en_US.UTF-8", "en-GB", "zh", "fr"): an exact
// match first, then one of the same language; nullptr for none. Chinese of any region or script is
// the source language.
const Language* match(std::string_view wanted) {
  wanted = wanted.substr(0, wanted.find_first_of(".@"));  // codeset and modifier
  std::string tag = text::asciiLower(text::trimOws(wanted));
  std::ranges::replace(tag, '_', '-');
  if (tag.empty()) return nullptr;
  // "en_US.UTF-8" has become "en-us" by now and gives "en"; a tag without a hyphen is its own
  // primary part.
  const std::string primary = tag.substr(0, tag.find('-'));
  if (primary == "zh") return &sourceLanguage();
  const Catalogues& all = catalogues();
  // The exact pass covers the whole list before the looser one starts, so "pt-BR" is not taken by
  // a "pt-PT" that happens to stand earlier.
  for (const auto& l : all.languages) {
    if (text::asciiLower(l->tag()) == tag) return l.get();
  }
  for (const auto& l : all.languages) {
    const std::string other = text::asciiLower(l->tag());
    if (other.substr(0, other.find('-')) == primary) return l.get();
  }
  return nullptr;
}

// Null stands for the source language. Only the address is kept.
std::atomic<const Language*> processLanguage_{nullptr};

}  // namespace

Language::Language(std::string tag, std::unordered_map<std::string, std::string> texts, std::string json)
    : tag_(std::move(tag)), texts_(std::move(texts)), json_(std::move(json)) {}

std::optional<Language> Language::fromJson(std::string tag, std::string_view json) {
  return parseCatalogue(std::move(tag), json);
}

// The result views either the caller's msgid or this object's table, so both must outlive it.
std::string_view Language::tr(std::string_view msgid) const {
  if (texts_.empty()) return msgid;
  const auto found = texts_.find(std::string(msgid));
  return found == texts_.end() ? msgid : std::string_view(found->second);
}

const Language& sourceLanguage() {
  static const Language chinese("zh-CN", {}, "{}");
  return chinese;
}

const Language& languageForAcceptLanguage(std::string_view header) {
  struct Range {
    std::string_view name;
    double quality;
  };
  std::vector<Range> ranges;
  for (std::string_view item : text::split(header, ",")) {
    const std::vector<std::string_view> params = text::split(item, ";");
    const std::string_view name = text::trimOws(params.front());
    double quality = 1;
    for (std::size_t i = 1; i < params.size(); ++i) {
      const std::string_view p = text::trimOws(params[i]);
      if (p.starts_with("q=") || p.starts_with("Q=")) {
        // "0", "0.8", "1.000"; anything else counts as 0.
        const std::string_view v = p.substr(2);
        quality = 0;
        // from_chars stops at the first character it cannot use: "0.8x" reads as 0.8 with `end`
        // short of the value's end, and the check below turns that into 0.
        const auto [end, error] = std::from_chars(v.data(), v.data() + v.size(), quality);
        if (error != std::errc() || end != v.data() + v.size() || quality > 1) quality = 0;
      }
    }
    // A quality of 0 means the client refuses the language, so the range is dropped rather than
    // sorted last.
    if (!name.empty() && name != "*" && quality > 0) ranges.push_back({name, quality});
    if (ranges.size() >= 32) break;  // a header is a short list; do not read a long one to the end
  }
  // Stable, so ranges of equal quality keep the header's order: "fr;q=0.5, en;q=0.8, de;q=0.8" is
  // tried as en, de, fr.
  std::ranges::stable_sort(ranges, std::greater<>(), &Range::quality);
  for (const Range& r : ranges) {
    if (const Language* l = match(r.name)) return *l;
  }
  return sourceLanguage();
}

const Language& languageForEnvironment(const std::function<const char*(const char*)>& getenv) {
  const auto value = [&](const char* name) -> std::string_view {
    const char* v = getenv(name);
    return v ? std::string_view(v) : std::string_view();
  };
  for (std::string_view entry : text::split(value("LANGUAGE"), ":")) {
    if (const Language* l = match(entry)) return *l;
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const std::string_view locale = value(name);
    // A variable that is set but empty counts as unset.
    if (locale.empty()) continue;
    // With LC_ALL=fr_FR, LANG=en_US and no French catalogue the answer is the source language, not
    // English.
    if (const Language* l = match(locale); l && locale != "C" && locale != "POSIX") return *l;
    return sourceLanguage();  // the first one set decides, as in gettext; C, POSIX and unknown: Chinese
  }
  return sourceLanguage();
}

const Language& processLanguage() {
  // Pairs with the release store in setProcessLanguage(): a thread that sees the pointer also sees
  // the finished Language behind it.
  const Language* l = processLanguage_.load(std::memory_order_acquire);
  return l ? *l : sourceLanguage();
}

// The object is not copied, so it must live as long as anyone may still ask for the process's
// language; never pass a temporary.
void setProcessLanguage(const Language& language) {
  processLanguage_.store(&language, std::memory_order_release);
}

}  // namespace qv
