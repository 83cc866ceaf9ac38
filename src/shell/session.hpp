#pragma once
// The UI origin's session secret: whoever holds it (the window, or the browser the user opened the
// printed address in) gets a cookie; every other request is refused.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "service/http/http.hpp"

namespace qv::shell {

class Session {
 public:
  // 256 random bits from the kernel, as 64 hex digits.
  static Result<Session> create();
  Session() = default;  // admits nobody
  explicit Session(std::string secret) : secret_(std::move(secret)) {}

  [[nodiscard]] const std::string& secret() const { return secret_; }
  // Constant-time comparison with the secret.
  [[nodiscard]] bool matches(std::string_view candidate) const;

  // The cookie carries the port in its name: cookies are shared across the ports of one host, and
  // two copies of the program must not overwrite each other's.
  [[nodiscard]] static std::string cookieName(std::uint16_t port);
  // Whether the request's Cookie headers hold the valid cookie for `port`.
  [[nodiscard]] bool admits(const http::Request& req, std::uint16_t port) const;

 private:
  std::string secret_;
};

// The value of cookie `name` in the request's Cookie headers, "" when absent.
std::string cookieValue(const http::Request& req, std::string_view name);

}  // namespace qv::shell
