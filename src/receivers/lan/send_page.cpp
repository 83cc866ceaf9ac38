// GET /send: the browser send page. Its source is frontend/send/, a page that opens and edits as
// one; the build writes its style and script into index.html and compiles that document in.
#include "receivers/lan/send_page.hpp"

#include "core/page_text.hpp"

namespace qv {

std::string_view sendPageHTML(const Language& language) {
  return localizedPage("frontend/send/index.html", language);
}

}  // namespace qv
