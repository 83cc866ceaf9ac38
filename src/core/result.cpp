/*
 * Builds error texts and carries the code along; errno values use the generic category, so a
 * wrapped error still compares equal to std::errc values.
 */
#include "core/result.hpp"

#include <cstring>

namespace qv {

Error Error::fromErrno(std::string_view what, int err) {
  return fromCode(what, std::error_code(err, std::generic_category()));
}

Error Error::fromCode(std::string_view what, std::error_code ec) {
  std::string msg(what);
  msg += ": ";
  msg += ec.message();
  return Error{std::move(msg), ec};
}

Error wrap(std::string_view prefix, const Error& cause) {
  return Error{std::string(prefix) + cause.message, cause.code};
}

}  // namespace qv
