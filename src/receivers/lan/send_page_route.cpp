// GET /send: the send page document, for browsers on the network.
#include "http/routing.hpp"
#include "receivers/lan/endpoints.hpp"
#include "receivers/lan/send_page.hpp"

namespace qv {

http::Handler sendPageHandler() {
  return [](http::Request& r, http::Response& w) {
    w.headers().set("Content-Type", "text/html; charset=utf-8");
    w.headers().set("Vary", "Accept-Language");
    w.write(sendPageHTML(languageForAcceptLanguage(r.headers.get("Accept-Language").value_or(""))));
  };
}

}  // namespace qv
