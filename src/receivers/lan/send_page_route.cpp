// GET /send: the send page document, for browsers on the network.
#include "http/routing.hpp"
#include "receivers/lan/endpoints.hpp"
#include "receivers/lan/send_page.hpp"

namespace qv {

http::Handler sendPageHandler() {
  return [](http::Request& r, http::Response& w) {
    if (r.method != "GET" && r.method != "HEAD") {
      w.headers().set("Allow", "GET, HEAD");
      return http::httpError(w, "method not allowed", 405);
    }
    w.headers().set("Content-Type", "text/html; charset=utf-8");
    w.write(sendPageHTML());
  };
}

}  // namespace qv
