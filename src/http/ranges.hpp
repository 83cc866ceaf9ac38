#pragma once
// The Range header of a request for a file of known size.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::http {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
  // "bytes 0-1023/4096"
  [[nodiscard]] std::string contentRange(std::uint64_t size) const;
};

struct RangeRequest {
  enum class Kind {
    whole,          // no usable Range header: send the whole file
    ranges,         // send `ranges` (one or more)
    invalid,        // malformed byte ranges: 416
    unsatisfiable,  // no range overlaps the file: 416 with "bytes */size"
  };
  Kind kind = Kind::whole;
  std::vector<ByteRange> ranges;
};

// Parses a Range header value ("" = none). A unit other than bytes is ignored; more than 16 ranges,
// ranges that overlap or whose sum exceeds the file are ignored (whole file); an empty file ignores
// ranges that cannot be met.
// Positions too large for 64 bits are clamped to the file.
RangeRequest parseRange(std::string_view header, std::uint64_t size);

}  // namespace qv::http
