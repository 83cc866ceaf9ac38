#include "core/i18n.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace qv {

Language::Language(std::string tag, std::unordered_map<std::string, std::string> texts, std::string json)
    : tag_(std::move(tag)), texts_(std::move(texts)), json_(std::move(json)) {}

Language Language::fromJson(std::string tag, std::string json) {
  std::unordered_map<std::string, std::string> texts;
  const nlohmann::json parsed = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) {
    for (const auto& [msgid, text] : parsed.items()) {
      if (text.is_string()) texts.emplace(msgid, text.get<std::string>());
    }
  }
  return {std::move(tag), std::move(texts), std::move(json)};
}

std::string_view Language::tr(std::string_view msgid) const {
  const auto found = texts_.find(std::string(msgid));
  return found == texts_.end() ? msgid : std::string_view(found->second);
}

const Language& sourceLanguage() {
  static const Language chinese("zh-CN", {}, "{}");
  return chinese;
}

const Language& languageForAcceptLanguage(std::string_view) {
  return sourceLanguage();
}

const Language& languageForEnvironment(const std::function<const char*(const char*)>&) {
  return sourceLanguage();
}

namespace {
const Language* processLanguage_ = nullptr;
}

const Language& processLanguage() {
  return processLanguage_ ? *processLanguage_ : sourceLanguage();
}

void setProcessLanguage(const Language& language) {
  processLanguage_ = &language;
}

}  // namespace qv
