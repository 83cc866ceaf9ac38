#include "http/ranges.hpp"

#include <algorithm>
#include <limits>

#include "core/text.hpp"

namespace qv::http {

std::string ByteRange::contentRange(std::uint64_t size) const {
  return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
         std::to_string(size);
}

namespace {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Players and download managers ask for one range, rarely a few; beyond this many a request only
// costs (a reply of thousands of parts for a header of a few KB), so the file is sent once instead.
constexpr std::size_t kMaxRanges = 16;

// Decimal digits only; a value beyond 64 bits reads as the largest one.
bool parseNumber(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
  }
  out = v;
  return true;
}
}  // namespace

RangeRequest parseRange(std::string_view header, std::uint64_t size) {
  RangeRequest out;
  if (header.empty()) return out;
  const std::size_t eq = header.find('=');
  if (eq == std::string_view::npos) return {RangeRequest::Kind::invalid, {}};
  if (!text::equalsIgnoreAsciiCase(text::trimOws(header.substr(0, eq)), "bytes")) return out;  // unknown unit

  bool noOverlap = false;
  std::size_t asked = 0;
  std::string_view rest = header.substr(eq + 1);
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = text::trimOws(rest.substr(0, comma));
    if (!item.empty()) {
      if (++asked > kMaxRanges) return {};
      const std::size_t dash = item.find('-');
      if (dash == std::string_view::npos) return {RangeRequest::Kind::invalid, {}};
      const std::string_view first = text::trimOws(item.substr(0, dash));
      const std::string_view last = text::trimOws(item.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        std::uint64_t suffix = 0;
        if (!parseNumber(last, suffix)) return {RangeRequest::Kind::invalid, {}};
        if (suffix == 0 || size == 0) {
          noOverlap = true;
        } else {
          if (suffix > size) suffix = size;
          r.start = size - suffix;
          r.length = suffix;
          out.ranges.push_back(r);
        }
      } else {
        std::uint64_t start = 0;
        if (!parseNumber(first, start)) return {RangeRequest::Kind::invalid, {}};
        std::uint64_t end = kMax;
        if (!last.empty() && !parseNumber(last, end)) return {RangeRequest::Kind::invalid, {}};
        if (end < start) return {RangeRequest::Kind::invalid, {}};
        if (start >= size) {
          noOverlap = true;
        } else {
          if (end >= size) end = size - 1;
          r.start = start;
          r.length = end - start + 1;
          out.ranges.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }

  if (out.ranges.empty()) {
    // An empty file answers in full whatever was asked; so does a header without any range.
    if (noOverlap && size > 0) return {RangeRequest::Kind::unsatisfiable, {}};
    return {};
  }
  // More bytes than the file holds, or any byte asked twice: a confused or hostile client; send the
  // file once instead (a range that ends where the next begins is fine).
  std::uint64_t sum = 0;
  for (const auto& r : out.ranges) {
    sum += r.length;
    if (sum > size) return {};
  }
  std::vector<ByteRange> sorted = out.ranges;
  std::sort(sorted.begin(), sorted.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i].start < sorted[i - 1].start + sorted[i - 1].length) return {};
  }
  out.kind = RangeRequest::Kind::ranges;
  return out;
}

}  // namespace qv::http
