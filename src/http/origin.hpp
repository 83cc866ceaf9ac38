#pragma once
// Where a browser says a request is going (Host) and which page sent it (Origin, Sec-Fetch-Site):
// what the service needs to tell its own pages and the phones from a foreign web page.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace qv::http {

// A host and port as a Host header or an origin names them. `host` is lower-cased, an IPv6
// literal keeps its brackets; `port` is the digits as sent, "" when none was given.
struct Authority {
  std::string host;
  std::string port;
};

// "host", "host:port", "[v6]" or "[v6]:port"; nullopt for anything else (empty host, a colon in an
// unbracketed host, a port that is not 1 to 5 digits).
std::optional<Authority> parseAuthority(std::string_view text);

// An IPv4 literal in dotted decimal, or a bracketed IPv6 literal (a zone after '%' allowed).
bool isIpLiteral(std::string_view host);

// Whether a browser marked the request as sent by a page of another site: `Sec-Fetch-Site` is
// "cross-site" or "same-site", or an `Origin` ("null" included) names another host or port than
// the `Host` header. Clients that are not browsers send neither header and are never cross-site.
bool crossSite(const Request& req);

// Answers a request whose Host header `allowed` refuses (or cannot be read) with 421 and
// "host not allowed"; a request without Host (HTTP/1.0) passes. Guards against DNS rebinding, where
// a foreign name is made to resolve to this computer.
Handler checkHost(std::function<bool(const Authority&)> allowed, Handler next);

}  // namespace qv::http
