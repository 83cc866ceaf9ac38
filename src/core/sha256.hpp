#pragma once
// SHA-256 through libcrypto, fed piece by piece; the digest as 64 lower-case hexadecimal digits.

#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qv {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything fed so far; the hash is finished afterwards.
  std::string hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// The SHA-256 of the first `size` bytes of the open file `fd`, read from offset 0; fails when the
// file is shorter or cannot be read.
Result<std::string> sha256OfFile(int fd, std::int64_t size);

// Whether `s` is 64 hexadecimal digits (either case).
bool isSha256Hex(std::string_view s);

}  // namespace qv
