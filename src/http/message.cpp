/*
 * Implements the header list, the query decoding and the response body of HTTP messages. Headers
 * are an ordered list of pairs matched without regard to ASCII case. Both query parsers run the
 * same pair walker and differ only in what they do with the fault it returns. A response gathers
 * its body as a list of segments, each holding bytes in memory or a range of a file, in the order
 * they were written.
 */
#include <unistd.h>

#include "core/text.hpp"
#include "http/http.hpp"

namespace qv::http {

// ---- Headers ----

void Headers::set(std::string_view name, std::string value) {
  erase(name);
  // The new entry goes to the end, so replacing a header also changes its place in the list.
  entries_.emplace_back(std::string(name), std::move(value));
}

void Headers::add(std::string_view name, std::string value) {
  entries_.emplace_back(std::string(name), std::move(value));
}

void Headers::erase(std::string_view name) {
  std::erase_if(entries_, [&](const auto& e) { return text::equalsIgnoreAsciiCase(e.first, name); });
}

// With repeated names the first entry wins. The view points into the stored value, so it must not
// be kept across a change to the list.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (text::equalsIgnoreAsciiCase(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// ---- Query ----

namespace {
Result<std::string> unescapeQueryComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must exist: "%41" has size 3 and passes, "%4" at the end fails.
      if (i + 2 >= s.size()) return Error{"invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"", {}};
      const int hi = text::hexValue(s[i + 1]);
      const int lo = text::hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return Error{"invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"", {}};
      // "%2F" gives 2 * 16 + 15 = 47, the character '/'.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Calls `pair(key, value)` for each well-formed pair; gives the first fault.
template <class F>
Status forEachPair(std::string_view raw, F&& pair) {
  // Starts as success, so the tests of `first` below hold only until one fault is stored; later
  // faults don't replace it.
  Status first;
  while (!raw.empty()) {
    std::string_view item;
    const std::size_t amp = raw.find('&');
    if (amp == std::string_view::npos) {
      item = raw;
      raw = {};
    } else {
      item = raw.substr(0, amp);
      raw = raw.substr(amp + 1);
    }
    if (item.empty()) continue;
    // The whole item is dropped: "a=1;b=2&c=3" yields only c=3.
    if (item.find(';') != std::string_view::npos) {
      if (first) first = Error{"invalid semicolon separator in query", {}};
      continue;
    }
    const std::size_t eq = item.find('=');
    // Without '=' the whole item is the key and the value is empty; "a=b=c" splits at the first
    // '=' into "a" and "b=c".
    const std::string_view k = item.substr(0, eq);
    const std::string_view v = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    Result<std::string> key = unescapeQueryComponent(k);
    if (!key) {
      if (first) first = key.error();
      continue;
    }
    Result<std::string> value = unescapeQueryComponent(v);
    if (!value) {
      if (first) first = value.error();
      continue;
    }
    pair(std::move(*key), std::move(*value));
  }
  return first;
}
}  // namespace

Result<QueryPairs> parseQuery(std::string_view raw) {
  QueryPairs out;
  Status st =
      forEachPair(raw, [&](std::string k, std::string v) { out.emplace_back(std::move(k), std::move(v)); });
  // One fault discards the pairs already collected.
  if (!st) return st.error();
  return out;
}

QueryPairs parseQueryLenient(std::string_view raw) {
  QueryPairs out;
  (void)forEachPair(raw, [&](std::string k, std::string v) { out.emplace_back(std::move(k), std::move(v)); });
  return out;
}

std::optional<std::string> Request::queryValue(std::string_view name) const {
  for (auto& [k, v] : parseQueryLenient(rawQuery)) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// ---- Response ----

void Response::writeHeader(int status) {
  // Zero means no status yet, so the first status sticks.
  if (status_ == 0) status_ = status;
}

void Response::write(std::string_view bytes) {
  if (bytes.empty()) return;
  // Consecutive writes merge into one segment, but bytes after a file start a new one to keep the
  // order.
  if (!body_.empty() && !body_.back().file) {
    body_.back().bytes.append(bytes);
  } else {
    body_.push_back(Segment{std::string(bytes), nullptr, 0, 0});
  }
}

void Response::writeFile(std::shared_ptr<const UniqueFd> file, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return;
  // The segment shares ownership of the descriptor, so the file stays open as long as the segment
  // exists.
  body_.push_back(Segment{{}, std::move(file), offset, length});
}

StreamWriter& Response::startStream() {
  return onStartStream(*this);
}

std::uint64_t Response::bodySize() const {
  std::uint64_t n = 0;
  for (const auto& s : body_) n += s.file ? s.length : s.bytes.size();
  return n;
}

}  // namespace qv::http
