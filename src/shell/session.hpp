#pragma once
// The UI origin's session: whoever opens the launch address first (the window, or the browser the
// user opened the printed address in) gets a cookie with a second secret; every other request is
// refused.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "http/http.hpp"

namespace qv::shell {

class Session {
 public:
  // Two independent secrets of 256 random bits from the kernel, as 64 hex digits each.
  static Result<Session> create();
  Session() = default;  // admits nobody
  Session(std::string launchToken, std::string cookieSecret)
      : launchToken_(std::move(launchToken)), cookieSecret_(std::move(cookieSecret)) {}

  // In the address the window opens; good for one exchange only, since an address can leak (shell
  // history, a browser's history, the screen).
  [[nodiscard]] const std::string& launchToken() const { return launchToken_; }
  // What the cookie carries after the exchange.
  [[nodiscard]] const std::string& cookieSecret() const { return cookieSecret_; }

  // The cookie secret the first time `token` is the launch token; nullopt for a wrong token and
  // for every later try. Thread-safe; copies of a session share whether it was redeemed.
  [[nodiscard]] std::optional<std::string> redeem(std::string_view token) const;

  // The cookie carries the port in its name: cookies are shared across the ports of one host, and
  // two copies of the program must not overwrite each other's.
  [[nodiscard]] static std::string cookieName(std::uint16_t port);
  // Whether the request's Cookie headers hold the valid cookie for `port`.
  [[nodiscard]] bool admits(const http::Request& req, std::uint16_t port) const;

 private:
  std::string launchToken_;
  std::string cookieSecret_;
  std::shared_ptr<std::atomic<bool>> redeemed_ = std::make_shared<std::atomic<bool>>(false);
};

// Compares a candidate with a secret in time that depends on the secret's length only. An empty
// secret matches nothing.
bool secretEquals(std::string_view secret, std::string_view candidate);

// The value of cookie `name` in the request's Cookie headers, "" when absent.
std::string cookieValue(const http::Request& req, std::string_view name);

}  // namespace qv::shell
