#pragma once
// The browser send page at /send: a phone or computer on the network picks files and sends each as
// its own POST /upload, two at a time, with progress, cancel and retry. The document is fixed and
// self-contained (inline style and script, nothing from outside the service); its source is
// frontend/send/.

#include <string_view>

#include "core/i18n.hpp"

namespace qv {

// The whole HTML document in `language` (served by sendPageHandler, receivers/lan/endpoints.hpp).
std::string_view sendPageHTML(const Language& language = sourceLanguage());

}  // namespace qv
