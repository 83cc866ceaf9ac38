// Build tool: turns a compiled catalogue (msgfmt's .mo) into the JSON object {msgid: text} the
// program and its pages read. Fails on what would show wrongly: a translation whose placeholders
// ({}, {0}, {{name}}) differ from its msgid's, plural forms and contexts (not used here).
//   catalogue IN.mo OUT.json
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace {

// Assembles the value by shifts, so the result does not depend on the host's byte order: the
// lowest byte comes first, or last when swap is set. The cast through unsigned char keeps bytes of
// 0x80 and above from sign-extending into the higher bits.
std::uint32_t word(const std::string& mo, std::size_t at, bool swap) {
  if (at + 4 > mo.size()) throw std::runtime_error("truncated");
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const auto byte = static_cast<std::uint32_t>(static_cast<unsigned char>(mo[at + (swap ? 3 - i : i)]));
    v |= byte << (8 * i);
  }
  return v;
}

// A table row is 8 bytes, the string's length and then its offset from the start of the file. The
// string is cut by length, so NUL bytes inside it survive for convert to find.
std::string entry(const std::string& mo, std::size_t table, std::uint32_t i, bool swap) {
  const std::uint32_t length = word(mo, table + 8 * i, swap);
  const std::uint32_t offset = word(mo, table + 8 * i + 4, swap);
  if (std::size_t(offset) + length > mo.size()) throw std::runtime_error("truncated");
  return mo.substr(offset, length);
}

std::vector<std::string> placeholders(const std::string& text) {
  static const std::regex token(R"(\{\{[A-Za-z]+\}\}|\{[0-9]*\})");
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), token); it != std::sregex_iterator(); ++it)
    found.push_back(it->str());
  // "{}" in order or "{0}", "{1}" in any: the same values either way.
  std::size_t next = 0;
  // Numbering bare "{}" makes the two styles comparable: "{} of {}" becomes {0}, {1} and so equals
  // "{1}: {0}" once sorted. Repeats are kept, so a placeholder used twice must appear twice in the
  // translation.
  for (std::string& p : found) {
    if (p == "{}") p = "{" + std::to_string(next++) + "}";
  }
  std::ranges::sort(found);
  return found;
}

}  // namespace

int convert(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: catalogue IN.mo OUT.json\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string mo((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  nlohmann::ordered_json texts = nlohmann::ordered_json::object();
  int problems = 0;
  try {
    // The five header words read below end at byte 20.
    if (mo.size() < 20) throw std::runtime_error("not a catalogue");
    // A big-endian file starts with 95 04 12 de, which reads here as 0xde120495, so swap is set.
    // The second read then rejects a file that matches in neither order.
    const bool swap = word(mo, 0, false) != 0x950412de;
    if (word(mo, 0, swap) != 0x950412de) throw std::runtime_error("not a catalogue");
    const std::uint32_t count = word(mo, 8, swap);
    const std::uint32_t originals = word(mo, 12, swap);
    const std::uint32_t translations = word(mo, 16, swap);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::string msgid = entry(mo, originals, i, swap);
      const std::string text = entry(mo, translations, i, swap);
      if (msgid.empty()) continue;  // the header
      // In a .mo file NUL separates singular from plural and \4 ends a context.
      if (msgid.find('\0') != std::string::npos || msgid.find('\4') != std::string::npos) {
        std::fprintf(stderr, "%s: plural forms and contexts are not used: %s\n", argv[1], msgid.c_str());
        // Counting and going on reports every such entry in one run.
        ++problems;
        continue;
      }
      if (placeholders(msgid) != placeholders(text)) {
        std::fprintf(stderr, "%s: the placeholders of \"%s\" and \"%s\" differ\n", argv[1], msgid.c_str(),
                     text.c_str());
        ++problems;
        continue;
      }
      // Untranslated entries are left out, so a reader must fall back to the msgid.
      if (text != msgid) texts[msgid] = text;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[1], e.what());
    return 1;
  }
  // Must come before the output is opened, because trunc would empty an existing file.
  if (problems != 0) return 1;
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  // The strict handler throws on invalid UTF-8, which main turns into exit code 1.
  out << texts.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  return out ? 0 : 1;
}

int main(int argc, char** argv) {
  try {
    return convert(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "catalogue: %s\n", e.what());
    return 1;
  }
}
