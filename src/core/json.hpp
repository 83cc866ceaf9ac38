#pragma once
// The program's one JSON writer. Values are nlohmann::ordered_json: records keep their field
// order; maps are built with jsonMap(), which puts keys in ascending byte order.
// Text rules: compact, "<" ">" "&" U+2028 U+2029 escaped, invalid UTF-8 bytes become U+FFFD.

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv {

using Json = nlohmann::ordered_json;

// A JSON object whose members are in ascending byte order of their keys.
Json jsonMap(const std::map<std::string, Json>& members);

// Compact text, no line feed at the end.
std::string jsonText(const Json& value);

// Indented by two blanks per level, no line feed at the end (the settings file's form).
std::string jsonTextIndented(const Json& value);

// A JSON array of toJson(item) for each item, in order (the lists of records).
template <class Items>
Json jsonArrayOf(const Items& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(toJson(item));
  return out;
}

// Appends `s` as a JSON string literal (quotes included) under the rules above.
void appendJsonString(std::string& out, std::string_view s);

}  // namespace qv
