// The two readings fuzz_json needs from its input, byte for byte as libFuzzer's FuzzedDataProvider
// does them, so the target builds without clang's headers (the seed replay uses GCC) and the seeds
// keep their meaning: numbers come off the end of the input, texts off the front.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv::fuzz {

class ByteSource {
 public:
  ByteSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::size_t remaining() const { return size_; }

  // A number in [lo, hi] from as many bytes off the end as the range needs (fewer when the input
  // runs out; 0 then).
  int intInRange(int lo, int hi) {
    const auto range = static_cast<std::uint64_t>(static_cast<std::int64_t>(hi) - lo);
    std::uint64_t value = 0;
    for (unsigned shift = 0; shift < 32 && (range >> shift) > 0 && size_ != 0; shift += 8)
      value = (value << 8) | data_[--size_];
    return static_cast<int>(lo + static_cast<std::int64_t>(value % (range + 1)));
  }

  // Up to `max` bytes off the front. A backslash ends the text unless the next byte is one too,
  // which stands for a single backslash: inserting bytes lengthens the text instead of moving
  // where it ends.
  std::string text(std::size_t max) {
    std::string out;
    for (std::size_t i = 0; i < max && size_ != 0; ++i) {
      char c = static_cast<char>(take());
      if (c == '\\' && size_ != 0) {
        c = static_cast<char>(take());
        if (c != '\\') break;
      }
      out += c;
    }
    return out;
  }

 private:
  std::uint8_t take() {
    --size_;
    return *data_++;
  }

  const std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace qv::fuzz
