/*
 * Computes SHA-256 digests in pieces through OpenSSL's EVP interface. The constructor starts the
 * digest, update adds bytes in order, and hex ends it, so hex comes last and once per object.
 * sha256OfFile runs that sequence over an open descriptor in blocks, so memory use does not grow
 * with the file.
 */
#include "core/sha256.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "core/text.hpp"

namespace qv {

struct Sha256::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr);
}
Sha256::~Sha256() = default;
// A moved-from object has no context left, so it must not be updated or finished until another is
// assigned to it.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size());
}

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_->md, digest, &n);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) text::appendHex(out, digest[i], 2);
  return out;
}

// Hashes exactly the first `size` bytes; later ones are ignored, and a size of zero gives the
// digest of empty input.
Result<std::string> sha256OfFile(int fd, std::int64_t size) {
  constexpr std::size_t kChunk = 1 << 20;
  auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
  Sha256 hash;
  std::int64_t at = 0;
  while (at < size) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, size - at));
    // pread takes its own offset, so the descriptor's position neither matters nor moves. With 1
    // MiB blocks, 2.5 MiB takes at least three reads, the last asking for 0.5 MiB.
    const ssize_t n = ::pread(fd, buf.get(), want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno("read", errno);
    if (n == 0) return Error::fromErrno("read", EIO);  // shorter than it was
    hash.update({buf.get(), static_cast<std::size_t>(n)});
    at += n;
  }
  return hash.hex();
}

bool isSha256Hex(std::string_view s) {
  // A digest is 32 bytes, written as two hex digits each.
  if (s.size() != 64) return false;
  for (char c : s) {
    if (text::hexValue(c) < 0) return false;
  }
  return true;
}

}  // namespace qv
