#include "core/page_text.hpp"

#include "core/embedded_files.hpp"

namespace qv {

std::string_view localizedPage(std::string_view embeddedPath, const Language&) { return embeddedFile(embeddedPath); }

}  // namespace qv
