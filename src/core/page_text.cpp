/*
 * Translates HTML in one left-to-right scan, without building a tree: text, tags and raw blocks
 * are peeled off the front of a view and appended to the output. localizeHtml runs the steps in
 * turn: texts and attributes, the lang attribute, then the script catalogue. localizedPage puts a
 * cache in front of that. Languages are told apart by address, not content, so callers must pass
 * the same long-lived Language object each time.
 */
#include "core/page_text.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/embedded_files.hpp"
#include "core/text.hpp"

namespace qv {

namespace {

// The text a catalogue knows in place of `node`, with the blanks around it kept.
void appendTranslated(std::string& out, std::string_view node, const Language& language) {
  const std::string_view trimmed = text::trimSpace(node);
  const std::string_view translated = trimmed.empty() ? trimmed : language.tr(trimmed);
  // An unchanged pointer means there is nothing to replace, either because the node is blank or
  // because tr gave the same text back; the node is then copied whole.
  if (translated.data() == trimmed.data()) {
    out += node;
    return;
  }
  // The trimmed view points into node, so the pointer difference is the count of leading blanks:
  // for "  Send " it is 2, and the last blank is found at 2 + 4. Keeping them preserves the
  // spacing between inline elements.
  const std::size_t before = static_cast<std::size_t>(trimmed.data() - node.data());
  out += node.substr(0, before);
  out += translated;
  out += node.substr(before + trimmed.size());
}

// The leading blank keeps longer names such as data-title from matching, and the trailing quote
// puts the value right after the match.
constexpr std::string_view kAttributes[] = {" title=\"", " alt=\"", " placeholder=\"", " aria-label=\""};

// One tag (from '<' to its '>'), with the four attributes' values translated.
void appendTag(std::string& out, std::string_view tag, const Language& language) {
  // Each round handles the earliest attribute left. For <img alt="A" title="B"> the first round
  // writes up to alt=" and the translated A, leaving the closing quote at the front of the rest,
  // so the next round copies it before title.
  for (;;) {
    std::size_t at = std::string_view::npos;
    std::size_t length = 0;
    for (std::string_view a : kAttributes) {
      const std::size_t found = tag.find(a);
      // npos is the largest size_t, so an attribute that is not found never wins.
      if (found < at) {
        at = found;
        length = a.size();
      }
    }
    const std::size_t close = at == std::string_view::npos ? at : tag.find('"', at + length);
    if (close == std::string_view::npos) {
      out += tag;
      return;
    }
    out += tag.substr(0, at + length);
    appendTranslated(out, tag.substr(at + length, close - at - length), language);
    tag.remove_prefix(close);
  }
}

// Script, style and comments pass as they are; so do the elements' insides that are not text.
std::string translatePage(std::string_view page, const Language& language) {
  std::string out;
  out.reserve(page.size() + page.size() / 4 + language.json().size());
  while (!page.empty()) {
    const std::size_t open = page.find('<');
    // With no '<' left, open is npos and substr takes the whole rest as the last text node.
    appendTranslated(out, page.substr(0, open), language);
    if (open == std::string_view::npos) break;
    page.remove_prefix(open);
    // Raw blocks need their own end mark, since a '>' inside a script or comment would otherwise
    // end the block early and expose its code to translation.
    std::string_view end = ">";
    if (page.starts_with("<!--")) {
      end = "-->";
    } else if (text::asciiLower(page.substr(0, 7)) == "<script") {
      end = "</script>";
    } else if (text::asciiLower(page.substr(0, 6)) == "<style") {
      end = "</style>";
    }
    const std::size_t close = page.find(end);
    // An unclosed tag or block runs to the end of the page, so the loop still advances and
    // finishes.
    const std::size_t length = close == std::string_view::npos ? page.size() : close + end.size();
    if (end == ">") {
      appendTag(out, page.substr(0, length), language);
    } else {
      out += page.substr(0, length);
    }
    page.remove_prefix(length);
  }
  return out;
}

// The catalogue for the page's scripts, after <head>; "</" never appears in it, so the block ends
// where it should.
std::string withCatalogue(std::string page, const Language& language) {
  const std::size_t head = page.find("<head>");
  if (head == std::string::npos) return page;
  std::string json;
  json.reserve(language.json().size());
  for (std::size_t i = 0; i < language.json().size(); ++i) {
    if (language.json()[i] == '<') {
      // In JSON a '<' can occur only inside a string, where this escape reads back as the same
      // character, so the scripts see the original text.
      json += "\\u003c";
    } else {
      json += language.json()[i];
    }
  }
  // 6 is the length of "<head>".
  page.insert(head + 6, "\n<script id=\"qv-text\" type=\"application/json\">" + json + "</script>");
  return page;
}

std::string withLanguage(std::string page, const Language& language) {
  constexpr std::string_view source = "<html lang=\"zh-CN\">";
  const std::size_t at = page.find(source);
  if (at != std::string::npos) page.replace(at, source.size(), "<html lang=\"" + language.tag() + "\">");
  return page;
}

}  // namespace

std::string localizeHtml(std::string_view page, const Language& language) {
  if (&language == &sourceLanguage()) return std::string(page);
  return withCatalogue(withLanguage(translatePage(page, language), language), language);
}

std::string_view localizedPage(std::string_view embeddedPath, const Language& language) {
  const std::string_view page = embeddedFile(embeddedPath);
  if (&language == &sourceLanguage() || page.empty()) return page;
  static std::mutex lock;
  static std::map<std::pair<std::string, const Language*>, std::unique_ptr<const std::string>> made;
  // The lock is held while the page is made, so a second caller for the same page waits instead of
  // making it again.
  const std::scoped_lock held(lock);
  auto& entry = made[{std::string(embeddedPath), &language}];
  if (!entry) {
    entry = std::make_unique<const std::string>(localizeHtml(page, language));
  }
  // The view points into a string owned by the static map. Entries are neither erased nor
  // replaced, so it stays valid after the lock is released.
  return *entry;
}

}  // namespace qv
