// Route table, CORS wrapper and path cleaning.
#include <algorithm>
#include <string>
#include <vector>

#include "http/escape.hpp"
#include "http/routing.hpp"

namespace qv::http {

// Resolves "." and ".." and merges repeated slashes: "/a/./b//../c/" becomes "/a/c/". The result
// always starts with '/'.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= p.size()) {
    std::size_t slash = p.find('/', pos);
    if (slash == std::string_view::npos) slash = p.size();
    const std::string_view seg = p.substr(pos, slash - pos);
    if (seg == "..") {
      // At the root there is nothing to remove, so "/../a" gives "/a".
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    pos = slash + 1;
  }
  std::string out;
  out.reserve(p.size() + 1);
  for (const auto seg : parts) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  // Only a slash written at the end is kept: "/a/b/.." gives "/a".
  if (p.back() == '/') out += '/';
  return out;
}

namespace {

// What the route serves, as an Allow header: its methods in the order given, HEAD after GET.
std::string allowHeader(const std::vector<std::string>& methods) {
  // Avoids naming HEAD twice when the route lists it itself; GET and POST alone give "GET, HEAD,
  // POST".
  const bool head = std::find(methods.begin(), methods.end(), "HEAD") != methods.end();
  std::string out;
  for (const auto& m : methods) {
    if (!out.empty()) out += ", ";
    out += m;
    if (m == "GET" && !head) out += ", HEAD";
  }
  return out;
}

// Answers 405 when the request's method is not one of `methods` (empty: every method); true then.
bool refusedMethod(const std::vector<std::string>& methods, const Request& req, Response& res) {
  if (methods.empty()) return false;
  const auto has = [&](std::string_view m) {
    return std::find(methods.begin(), methods.end(), m) != methods.end();
  };
  // A route that allows GET also takes HEAD.
  if (has(req.method) || (req.method == "HEAD" && has("GET"))) return false;
  res.headers().set("Allow", allowHeader(methods));
  httpError(res, "method not allowed", 405);
  return true;
}

}  // namespace

// Registering a pattern again replaces its methods and handler, so patterns stay unique and an
// exact lookup has at most one match.
void Mux::handle(std::string pattern, std::vector<std::string> methods, Handler handler) {
  for (auto& route : routes_) {
    if (route.pattern == pattern) {
      route.methods = std::move(methods);
      route.handler = std::move(handler);
      return;
    }
  }
  routes_.push_back(Route{std::move(pattern), std::move(methods), std::move(handler)});
}

void Mux::handle(std::string pattern, Handler handler) {
  handle(std::move(pattern), {}, std::move(handler));
}

// Redirects unclean paths first, then prefers an exact pattern, then the longest matching prefix.
void Mux::serve(Request& req, Response& res) const {
  const auto exact = [&](std::string_view path) -> const Route* {
    for (const auto& route : routes_) {
      if (route.pattern == path) return &route;
    }
    return nullptr;
  };

  const std::string clean = cleanPath(req.path);
  // "/tree" when only "/tree/" is served.
  if (clean != "/" && !exact(clean) && exact(clean + "/")) {
    // Testing for the missing slash before the general cleanup saves a hop: "//tree" goes straight
    // to "/tree/".
    redirectKeepingQuery(res, req, escapePath(clean + "/"), 301);
    return;
  }
  if (clean != req.path) {
    redirectKeepingQuery(res, req, escapePath(clean), 301);
    return;
  }

  const Route* best = exact(clean);
  if (!best) {
    std::size_t bestLen = 0;
    for (const auto& route : routes_) {
      const std::string& pat = route.pattern;
      // Only patterns ending in '/' match as prefixes. For "/files/x" the pattern "/files/" (7)
      // beats "/" (1).
      if (!pat.empty() && pat.back() == '/' && pat.size() > bestLen && clean.starts_with(pat)) {
        best = &route;
        bestLen = pat.size();
      }
    }
  }
  if (!best || !best->handler) {
    notFound(res);
    return;
  }
  if (refusedMethod(best->methods, req, res)) return;
  best->handler(req, res);
}

// Gives any handler the method check that routes get, including the 405 answer with its Allow
// header.
Handler onlyMethods(std::vector<std::string> methods, Handler next) {
  return [methods = std::move(methods), next = std::move(next)](Request& req, Response& res) {
    if (!refusedMethod(methods, req, res)) next(req, res);
  };
}

Handler cors(std::vector<CorsRoute> routes, Handler next) {
  return [routes = std::move(routes), next = std::move(next)](Request& req, Response& res) {
    // The first matching route decides, so a narrower path must be listed before a wider one.
    // "/files/" covers everything below it, while "/files" matches only itself.
    const auto it = std::find_if(routes.begin(), routes.end(), [&](const CorsRoute& r) {
      return r.path.ends_with('/') ? req.path.starts_with(r.path) : req.path == r.path;
    });
    if (it != routes.end()) {
      res.headers().set("Access-Control-Allow-Origin", "*");
      res.headers().set("Access-Control-Allow-Methods", it->methods);
      res.headers().set("Access-Control-Allow-Headers", it->headers);
      if (!it->expose.empty()) res.headers().set("Access-Control-Expose-Headers", it->expose);
    }
    // Preflight requests end here and don't reach `next`, unless the matched route has ownOptions
    // set. A path without a route also gets 200, but no CORS headers from here.
    if (req.method == "OPTIONS" && (it == routes.end() || !it->ownOptions)) {
      res.writeHeader(200);
      return;
    }
    next(req, res);
  };
}

}  // namespace qv::http
