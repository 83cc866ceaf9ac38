#pragma once
// The built-in pages in a language: every text node and every title, alt, placeholder and
// aria-label value whose whole trimmed text has a translation is replaced, <html lang> follows the
// language, and a page's scripts get the catalogue (a <script id="qv-text" type="application/json">
// block after <head>) for the texts they make themselves. Chinese gets the page as built.

#include <string>
#include <string_view>

#include "core/i18n.hpp"

namespace qv {

// The page `embeddedPath` ("frontend/send/index.html") in `language`, made once per language and kept.
std::string_view localizedPage(std::string_view embeddedPath, const Language& language);

// Any page in `language`, made anew.
std::string localizeHtml(std::string_view page, const Language& language);

}  // namespace qv
