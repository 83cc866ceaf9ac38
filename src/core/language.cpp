// The Language type and the process's language, apart from the built-in catalogues: the window
// module, which links none of the program's libraries, builds its language from these alone.
#include <nlohmann/json.hpp>

#include <atomic>
#include <optional>
#include <utility>

#include "core/i18n.hpp"

namespace qv {

namespace {
std::atomic<const Language*> processLanguage_{nullptr};
}  // namespace

Language::Language(std::string tag, std::unordered_map<std::string, std::string> texts, std::string json)
    : tag_(std::move(tag)), texts_(std::move(texts)), json_(std::move(json)) {}

std::optional<Language> Language::fromJson(std::string tag, std::string_view json) {
  const nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  std::unordered_map<std::string, std::string> texts;
  for (const auto& [msgid, text] : parsed.items()) {
    if (text.is_string()) texts.emplace(msgid, text.get<std::string>());
  }
  return Language(std::move(tag), std::move(texts), std::string(json));
}

std::string_view Language::tr(std::string_view msgid) const {
  if (texts_.empty()) return msgid;
  const auto found = texts_.find(std::string(msgid));
  return found == texts_.end() ? msgid : std::string_view(found->second);
}

const Language& sourceLanguage() {
  static const Language chinese("zh-CN", {}, "{}");
  return chinese;
}

const Language& processLanguage() {
  const Language* l = processLanguage_.load(std::memory_order_acquire);
  return l ? *l : sourceLanguage();
}

void setProcessLanguage(const Language& language) {
  processLanguage_.store(&language, std::memory_order_release);
}

}  // namespace qv
