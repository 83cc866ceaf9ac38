/*
 * Splits Host and Origin values into a host and a port and decides from them whether a request
 * came from a foreign page or was sent to a name that is not allowed. parseAuthority does the
 * splitting for both crossSite and checkHost, which trim the header value first. Whatever it
 * cannot read counts against the request: crossSite answers true and checkHost replies 421.
 */
#include "http/origin.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "core/text.hpp"
#include "http/routing.hpp"

namespace qv::http {

namespace {

bool isPort(std::string_view p) {
  // Five digits cap the value at 99999, so std::stoul in effectivePort can neither overflow nor
  // throw on a port that passed here.
  return !p.empty() && p.size() <= 5 &&
         std::all_of(p.begin(), p.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// The port a browser means: the one given, else the scheme's own.
unsigned long effectivePort(std::string_view port, std::string_view scheme) {
  if (port.empty()) return scheme == "https" ? 443 : 80;
  return std::stoul(std::string(port));
}

}  // namespace

std::optional<Authority> parseAuthority(std::string_view text) {
  std::string_view host = text;
  std::string_view port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(0, close + 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (!isPort(port)) return std::nullopt;
    }
    // Only "[]" has size 2, so this is the empty host of the bracketed form.
    if (host.size() == 2) return std::nullopt;
  } else {
    const std::size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
      if (!isPort(port)) return std::nullopt;  // also a second colon: an IPv6 literal needs brackets
    }
    if (host.empty()) return std::nullopt;
  }
  return Authority{text::asciiLower(host), std::string(port)};
}

bool isIpLiteral(std::string_view host) {
  unsigned char buf[16];
  // Both brackets present means at least two characters, so size() - 2 cannot wrap.
  if (host.starts_with('[') && host.ends_with(']')) {
    std::string inner(host.substr(1, host.size() - 2));
    // inet_pton takes no zone, so "fe80::1%eth0" is cut to "fe80::1" before the check; a '%' with
    // nothing after it is refused.
    if (const std::size_t zone = inner.find('%'); zone != std::string::npos) {
      if (zone + 1 == inner.size()) return false;
      inner.resize(zone);
    }
    return ::inet_pton(AF_INET6, inner.c_str(), buf) == 1;
  }
  return ::inet_pton(AF_INET, std::string(host).c_str(), buf) == 1;
}

bool crossSite(const Request& req) {
  if (const auto site = req.headers.get("Sec-Fetch-Site")) {
    const std::string v = text::asciiLower(text::trimSpace(*site));
    // Other values, such as "same-origin", do not settle it: the Origin comparison below still
    // runs.
    if (v == "cross-site" || v == "same-site") return true;
  }
  const auto originHeader = req.headers.get("Origin");
  if (!originHeader) return false;
  // "null" (sandboxed frames, data: pages, some redirects) and anything unreadable count as foreign.
  const std::string_view origin = text::trimSpace(*originHeader);
  const std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return true;
  const std::string scheme = text::asciiLower(origin.substr(0, sep));
  const auto from = parseAuthority(origin.substr(sep + 3));
  const auto hostHeader = req.headers.get("Host");
  if (!from || !hostHeader) return true;
  const auto to = parseAuthority(text::trimSpace(*hostHeader));
  if (!to) return true;
  return from->host != to->host || effectivePort(from->port, scheme) != effectivePort(to->port, "http");
}

Handler checkHost(std::function<bool(const Authority&)> allowed, Handler next) {
  return [allowed = std::move(allowed), next = std::move(next)](Request& req, Response& res) {
    if (const auto host = req.headers.get("Host")) {
      const auto authority = parseAuthority(text::trimSpace(*host));
      if (!authority || !allowed(*authority)) return httpError(res, "host not allowed", 421);
    }
    next(req, res);
  };
}

}  // namespace qv::http
