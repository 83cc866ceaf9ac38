/*
 * Turns a JSON value into text by walking it recursively and appending to a single string. Objects
 * and arrays are laid out here, keys and strings go through appendJsonString(), and other values
 * are left to dump(). The compact and indented entry points differ only in the indent they pass,
 * -1 or 2.
 */
#include "core/json.hpp"

#include "core/text.hpp"

namespace qv {

namespace {

void appendEscapeU(std::string& out, unsigned v) {
  out += "\\u";
  text::appendHex(out, v, 4);
}

// A negative indent means compact output and adds nothing; indent 2 at depth 3 gives a line feed
// and six blanks.
void appendNewline(std::string& out, int indent, int depth) {
  if (indent < 0) return;
  out += '\n';
  out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth), ' ');
}

void write(std::string& out, const Json& v, int indent, int depth) {
  switch (v.type()) {
    case Json::value_t::object: {
      // Handled apart so that an empty object stays "{}" in the indented form instead of spreading
      // over two lines.
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out += ',';
        first = false;
        appendNewline(out, indent, depth + 1);
        appendJsonString(out, key);
        out += indent < 0 ? ":" : ": ";
        write(out, member, indent, depth + 1);
      }
      appendNewline(out, indent, depth);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        appendNewline(out, indent, depth + 1);
        write(out, item, indent, depth + 1);
      }
      appendNewline(out, indent, depth);
      out += ']';
      return;
    }
    case Json::value_t::string:
      appendJsonString(out, v.get_ref<const std::string&>());
      return;
    default:
      out += v.dump();  // numbers, booleans, null
      return;
  }
}

}  // namespace

Json jsonMap(const std::map<std::string, Json>& members) {
  Json obj = Json::object();
  // The target keeps insertion order, so filling it in sorted order is what sorts the output.
  for (const auto& [key, value] : members) obj[key] = value;  // std::map iterates in byte order
  return obj;
}

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        // Escaped so that a text such as "</script>" cannot end the element when the JSON is
        // placed in an HTML page; a JSON parser still reads the same characters.
        case '<':
        case '>':
        case '&':
          appendEscapeU(out, c);
          break;
        default:
          if (c < 0x20) {
            appendEscapeU(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const text::Rune r = text::decodeRune(s, i);
    if (!r.valid) {
      out += "\\ufffd";
    } else if (r.cp == 0x2028 || r.cp == 0x2029) {
      // Older JavaScript takes these two characters as line ends inside a string literal.
      appendEscapeU(out, r.cp);
    } else {
      out.append(s.substr(i, static_cast<std::size_t>(r.width)));
    }
    // Beyond ASCII this is the loop's only step, so it relies on decodeRune() giving a width of at
    // least 1 for invalid bytes too.
    i += static_cast<std::size_t>(r.width);
  }
  out += '"';
}

std::string jsonText(const Json& value) {
  std::string out;
  write(out, value, -1, 0);
  return out;
}

std::string jsonTextIndented(const Json& value) {
  std::string out;
  write(out, value, 2, 0);
  return out;
}

}  // namespace qv
