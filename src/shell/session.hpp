#pragma once
// The UI origin's session: whoever opens the launch address first (the window, or the browser the
// user opened the printed address in) gets a cookie with a second secret; every other request is
// refused. More launch addresses can be made later (quorvane --page), each good once as well.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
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
  Session(std::string launchToken, std::string cookieSecret);

  // In the address the window opens; good for one exchange only, since an address can leak (shell
  // history, a browser's history, the screen).
  [[nodiscard]] const std::string& launchToken() const { return launchToken_; }
  // What the cookie carries after the exchange.
  [[nodiscard]] const std::string& cookieSecret() const { return cookieSecret_; }

  // The cookie secret the first time `token` is the launch token; nullopt for a wrong token and
  // for every later try. Thread-safe; copies of a session share whether it was redeemed.
  [[nodiscard]] std::optional<std::string> redeem(std::string_view token) const;

  // A new launch token, good once like the first. Only the last kOpenTokens not yet redeemed stay
  // good: links asked for and never opened do not pile up.
  [[nodiscard]] Result<std::string> mintLaunchToken() const;
  static constexpr std::size_t kOpenTokens = 8;

  // The cookie carries the port in its name: cookies are shared across the ports of one host, and
  // two copies of the program must not overwrite each other's.
  [[nodiscard]] static std::string cookieName(std::uint16_t port);
  // Whether the request's Cookie headers hold the valid cookie for `port`.
  [[nodiscard]] bool admits(const http::Request& req, std::uint16_t port) const;

 private:
  std::string launchToken_;
  std::string cookieSecret_;
  // The launch tokens not yet redeemed, oldest first; shared by the copies of a session.
  struct OpenTokens {
    std::mutex mu;
    std::deque<std::string> tokens;
  };
  std::shared_ptr<OpenTokens> open_ = std::make_shared<OpenTokens>();
};

// Compares a candidate with a secret in time that depends on the secret's length only. An empty
// secret matches nothing.
bool secretEquals(std::string_view secret, std::string_view candidate);

// The value of cookie `name` in the request's Cookie headers, "" when absent.
std::string cookieValue(const http::Request& req, std::string_view name);

}  // namespace qv::shell
