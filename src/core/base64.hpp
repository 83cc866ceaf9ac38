#pragma once
// Standard base64 ("+/" alphabet, "=" padding): the status page's inline pictures and the
// resumable uploads' metadata values.

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qv {

std::string base64Encode(std::string_view bytes);
// Strict: a length that is a multiple of 4, padding only at the end; fails on anything else.
Result<std::string> base64Decode(std::string_view text);

}  // namespace qv
