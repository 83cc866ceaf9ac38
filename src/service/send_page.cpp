// GET /send: the browser send page. Its source is frontend/send/, a page that opens and edits as
// one; the build writes its style and script into index.html and compiles that document in.
#include "service/send_page.hpp"

#include "app/app.hpp"
#include "core/embedded_files.hpp"
#include "service/http/routing.hpp"

namespace qv {

std::string_view sendPageHTML() {
  static const std::string_view page = embeddedFile("frontend/send/index.html");
  return page;
}

void App::handleSendPage(http::Response& w, http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") {
    w.headers().set("Allow", "GET, HEAD");
    return http::httpError(w, "method not allowed", 405);
  }
  w.headers().set("Content-Type", "text/html; charset=utf-8");
  w.write(sendPageHTML());
}

}  // namespace qv
