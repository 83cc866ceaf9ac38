/*
 * Builds the small replies that endpoints share, setting headers before the status and the body;
 * notFound ends in httpError, and redirectKeepingQuery in redirect.
 */
#include "http/routing.hpp"

namespace qv::http {

void httpError(Response& res, std::string_view message, int status) {
  // A length set earlier for another body would not match the message written below.
  res.headers().erase("Content-Length");
  res.headers().set("Content-Type", "text/plain; charset=utf-8");
  res.headers().set("X-Content-Type-Options", "nosniff");
  res.writeHeader(status);
  std::string body(message);
  body += '\n';
  res.write(body);
}

void notFound(Response& res) {
  httpError(res, "404 page not found", 404);
}

void writeJSON(Response& res, const Json& value) {
  res.headers().set("Content-Type", "application/json; charset=utf-8");
  std::string text = jsonText(value);
  text += '\n';
  res.write(text);
}

void redirect(Response& res, std::string_view location, int status) {
  res.headers().set("Location", std::string(location));
  res.writeHeader(status);
}

void redirectKeepingQuery(Response& res, const Request& req, std::string location, int status) {
  // "/x/" with query "a=1" becomes "/x/?a=1"; an empty query adds no '?'.
  if (!req.rawQuery.empty()) {
    location += '?';
    location += req.rawQuery;
  }
  redirect(res, location, status);
}

}  // namespace qv::http
