#pragma once
// HTTP dates: written as IMF-fixdate, read in the three forms clients send.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::http {

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string formatHttpDate(std::int64_t unixSeconds);

// IMF-fixdate, RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT") or asctime ("Sun Nov  6 08:49:37 1994").
std::optional<std::int64_t> parseHttpDate(std::string_view text);

}  // namespace qv::http
