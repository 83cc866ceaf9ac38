/*
 * Makes and checks the secrets that let a browser into the UI. A launch token is exchanged once
 * through redeem() for the cookie secret, and admits() then compares that secret with the cookie
 * of a later request. The open tokens and their mutex sit behind one shared pointer, so redeeming
 * or minting through a copy of a session changes what the other copies accept. No method here
 * changes the two secrets themselves, so only the token list needs the lock.
 */
#include "shell/session.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>

#include "core/text.hpp"

namespace qv::shell {

namespace {

Result<std::string> randomSecret() {
  std::array<unsigned char, 32> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    // getrandom may hand over fewer bytes than asked, so each call continues at the offset
    // reached: after 20 bytes the next one asks for the remaining 12.
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("getrandom", errno);
    }
    got += static_cast<std::size_t>(n);
  }
  std::string secret;
  secret.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) text::appendHex(secret, b, 2);
  return secret;
}

}  // namespace

Result<Session> Session::create() {
  Result<std::string> token = randomSecret();
  if (!token) return token.error();
  Result<std::string> cookie = randomSecret();
  if (!cookie) return cookie.error();
  return Session(std::move(*token), std::move(*cookie));
}

bool secretEquals(std::string_view secret, std::string_view candidate) {
  // Without this an empty candidate would equal an empty secret, and a default-constructed session
  // would admit requests that carry no cookie.
  if (secret.empty()) return false;
  // Every byte is looked at whatever the first difference, so timing tells nothing about the secret.
  unsigned diff = candidate.size() == secret.size() ? 0U : 1U;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    const unsigned char c = i < candidate.size() ? static_cast<unsigned char>(candidate[i]) : 0;
    diff |= c ^ static_cast<unsigned char>(secret[i]);
  }
  return diff == 0;
}

Session::Session(std::string launchToken, std::string cookieSecret)
    : launchToken_(std::move(launchToken)), cookieSecret_(std::move(cookieSecret)) {
  if (!launchToken_.empty()) open_->tokens.push_back(launchToken_);
}

std::optional<std::string> Session::redeem(std::string_view token) const {
  const std::scoped_lock lock(open_->mu);
  auto& tokens = open_->tokens;
  // Each open token is compared in full, so timing tells nothing about which one came close.
  auto found = tokens.end();
  for (auto it = tokens.begin(); it != tokens.end(); ++it) {
    if (secretEquals(*it, token)) found = it;
  }
  if (found == tokens.end()) return std::nullopt;
  tokens.erase(found);
  return cookieSecret_;
}

Result<std::string> Session::mintLaunchToken() const {
  if (cookieSecret_.empty()) return Error{"this session admits nobody", {}};
  // Made before taking the lock, so the system call does not hold up a redeem().
  Result<std::string> token = randomSecret();
  if (!token) return token.error();
  const std::scoped_lock lock(open_->mu);
  open_->tokens.push_back(*token);
  while (open_->tokens.size() > kOpenTokens) open_->tokens.pop_front();
  return token;
}

std::string Session::cookieName(std::uint16_t port) {
  return "qv_session_" + std::to_string(port);
}

bool Session::admits(const http::Request& req, std::uint16_t port) const {
  // A missing cookie comes back as "", which secretEquals() refuses whatever the secret is.
  const std::string value = cookieValue(req, cookieName(port));
  return secretEquals(cookieSecret_, value);
}

std::string cookieValue(const http::Request& req, std::string_view name) {
  for (const auto& [field, value] : req.headers.entries()) {
    if (!text::equalsIgnoreAsciiCase(field, "Cookie")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t semi = rest.find(';');
      const std::string_view pair = text::trimOws(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      // Split at the first '=' only, so "qv_session_80=a=b" gives the value "a=b"; a pair without
      // '=' is passed over.
      const std::size_t eq = pair.find('=');
      if (eq != std::string_view::npos && text::trimOws(pair.substr(0, eq)) == name) {
        return std::string(text::trimOws(pair.substr(eq + 1)));
      }
    }
  }
  return {};
}

}  // namespace qv::shell
