#pragma once
// The connection QR code as a picture.

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qv {

// A QR code of `text` at error-correction level M in the smallest version that holds it, with a
// quiet zone of 4 modules, drawn black on white over a 256 × 256 PNG with a two-colour palette.
// The modules are stretched: pixel x shows module ⌊x·M/256⌋ for M modules per side (quiet zone
// included). A symbol of more than 256 modules gets one pixel per module instead.
// Fails only when the text does not fit any version.
Result<std::string> qrPng(std::string_view text);

}  // namespace qv
