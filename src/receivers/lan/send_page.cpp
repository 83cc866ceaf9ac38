// GET /send: the browser send page. Its source is frontend/send/, a page that opens and edits as
// one; the build writes its style and script into index.html and compiles that document in.
#include "receivers/lan/send_page.hpp"

#include "core/embedded_files.hpp"

namespace qv {

std::string_view sendPageHTML() {
  static const std::string_view page = embeddedFile("frontend/send/index.html");
  return page;
}

}  // namespace qv
