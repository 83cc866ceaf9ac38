#pragma once
// The connection QR code as modules: what every picture of it (the PNG, the terminal) is drawn from.

#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace qv {

inline constexpr int kQrQuietZone = 4;

// A QR symbol with its quiet zone: `size` modules per side, row by row.
struct QrSymbol {
  int size = 0;
  std::vector<bool> modules;  // true: dark

  // Whether the module at column x, row y is dark; anything outside the symbol is light.
  [[nodiscard]] bool dark(int x, int y) const {
    if (x < 0 || y < 0 || x >= size || y >= size) return false;
    return modules[static_cast<std::size_t>(y) * size + x];
  }
};

// `text` at error-correction level M in the smallest version that holds it, with a quiet zone of
// kQrQuietZone modules on each side. Fails only when the text does not fit any version.
Result<QrSymbol> qrSymbol(std::string_view text);

}  // namespace qv
