// Content sniffing after the WHATWG MIME Sniffing standard (the "unknown type" rules for a
// resource without a declared type): HTML tags, XML, PDF, PostScript, byte-order marks, images,
// audio and video, fonts, archives, then text versus binary.
#include <array>
#include <cstdint>

#include "http/routing.hpp"

namespace qv::http {

namespace {
// Bytes past this limit have no influence on the result, so a caller may pass a whole file or just
// its start.
constexpr std::size_t kSniffLen = 512;

bool isWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// "<TAG" then a tag-terminating byte (space or '>'), letters compared without case.
std::string_view matchHtml(std::string_view data, std::string_view tag) {
  // One byte more than the tag is needed, because the byte after it is read below; data that ends
  // right after "<B" does not match.
  if (data.size() < tag.size() + 1) return {};
  for (std::size_t i = 0; i < tag.size(); ++i) {
    auto b = static_cast<unsigned char>(tag[i]);
    auto d = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). Only positions where the tag has a
    // capital are folded, so tags must be written in capitals, and '<', '!' and digits must match
    // exactly.
    if (b >= 'A' && b <= 'Z') d &= 0xDF;
    if (b != d) return {};
  }
  // The closing byte keeps short tags from matching longer words: "<b>" is HTML through "<B",
  // while "<bold>" is not.
  const char t = data[tag.size()];
  return (t == ' ' || t == '>') ? "text/html; charset=utf-8" : std::string_view{};
}

// Masks each data byte, then compares it with the pattern, starting at the first byte. A mask byte
// of FF demands equality; 00 accepts anything, but the pattern must then hold 00 too, since the
// pattern itself is not masked. The mask must be at least as long as the pattern, as one index
// runs over both.
bool matchMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

// An ISO base media file whose "ftyp" box names an mp4 brand.
bool matchMp4(std::string_view data) {
  // Twelve bytes hold the box size, "ftyp" and the major brand.
  if (data.size() < 12) return false;
  const std::uint32_t box = (std::uint32_t{static_cast<unsigned char>(data[0])} << 24) |
                            (std::uint32_t{static_cast<unsigned char>(data[1])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(data[2])} << 8) |
                            std::uint32_t{static_cast<unsigned char>(data[3])};
  // The whole box must lie within the sniffed bytes. Together with the multiple of 4 this keeps
  // every three-byte brand read below inside the data.
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // In a 24-byte box the brands looked at are at 8, 16 and 20. Three letters are compared, so a
  // major brand "isom" with "mp42" at 16 is a match.
  for (std::size_t at = 8; at < box; at += 4) {
    if (at == 12) continue;  // the major brand's version
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) pass as text, and so does every
// byte from 0x20 up, which lets UTF-8 through. Empty data is not binary.
bool looksBinary(std::string_view data) {
  for (const char ch : data) {
    const auto b = static_cast<unsigned char>(ch);
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return true;
  }
  return false;
}

using namespace std::string_view_literals;

struct Exact {
  std::string_view prefix;
  std::string_view type;
};
// Entries use sv literals because many signatures hold zero bytes: a conversion from a plain C
// string would stop at the first one and shorten the pattern.
struct Masked {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

// All of these give the same type, so their order does not matter.
constexpr std::array kHtmlTags = {"<!DOCTYPE HTML"sv,
                                  "<HTML"sv,
                                  "<HEAD"sv,
                                  "<SCRIPT"sv,
                                  "<IFRAME"sv,
                                  "<H1"sv,
                                  "<DIV"sv,
                                  "<FONT"sv,
                                  "<TABLE"sv,
                                  "<A"sv,
                                  "<STYLE"sv,
                                  "<TITLE"sv,
                                  "<B"sv,
                                  "<BODY"sv,
                                  "<BR"sv,
                                  "<P"sv,
                                  "<!--"sv};

// In the standard's order; the first match wins.
constexpr std::array kAfterXml = {
    Exact{"%PDF-"sv, "application/pdf"sv},
    Exact{"%!PS-Adobe-"sv, "application/postscript"sv},
};
// The tail bytes masked with 00 may hold anything but must be there, so each entry needs four
// bytes of data. A file of just EF BB BF falls through to the text test, which gives the same
// type.
constexpr std::array kBoms = {
    Masked{"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"sv},
    Masked{"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"sv},
    Masked{"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"sv},
};
// RIFF is a container that WebP shares with AVI and WAVE in the next table: the four bytes masked
// out are its size, and the name after them decides the type.
constexpr std::array kImages = {
    Masked{"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"sv},
    Masked{"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"sv},
    Masked{"BM"sv, "\xFF\xFF"sv, "image/bmp"sv},
    Masked{"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"sv},
    Masked{"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"sv},
    Masked{"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
           "image/webp"sv},
    Masked{"\x89PNG\x0D\x0A\x1A\x0A"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"sv},
    Masked{"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"sv},
};
// The literals are split before "AIFF" and "AVI " because a hex escape takes every hex digit that
// follows, and 'A' is one; 'W' in "WAVE" is not, so that literal needs no split.
constexpr std::array kAudioVideo = {
    Masked{".snd"sv, "\xFF\xFF\xFF\xFF"sv, "audio/basic"sv},
    Masked{"FORM\x00\x00\x00\x00"
           "AIFF"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"sv},
    Masked{"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"sv},
    Masked{"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"sv},
    Masked{"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"sv},
    Masked{"RIFF\x00\x00\x00\x00"
           "AVI "sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"sv},
    Masked{"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "audio/wave"sv},
};
// The entry at index 0 is tested by itself and the loop over the others starts at 1, so WebM must
// stay first.
constexpr std::array kFontsArchives = {
    Exact{"\x1A\x45\xDF\xA3"sv, "video/webm"sv},  // after mp4, before the fonts
    Exact{"\x00\x01\x00\x00"sv, "font/ttf"sv},
    Exact{"OTTO"sv, "font/otf"sv},
    Exact{"ttcf"sv, "font/collection"sv},
    Exact{"wOFF"sv, "font/woff"sv},
    Exact{"wOF2"sv, "font/woff2"sv},
    Exact{"\x1F\x8B\x08"sv, "application/x-gzip"sv},
    Exact{"PK\x03\x04"sv, "application/zip"sv},
    Exact{"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
    Exact{"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"sv},
    Exact{"\x00\x61\x73\x6D"sv, "application/wasm"sv},
};
// Embedded OpenType: 34 bytes of anything, then "LP".
constexpr std::string_view kEotPattern =
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00"
    "\x00\x00\x00\x00\x00\x00\x00LP"sv;
// Must stay as long as kEotPattern. The two FF bytes fix the letters at offsets 34 and 35, so a
// match needs at least 36 bytes.
constexpr std::string_view kEotMask =
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00"
    "\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv;
}  // namespace

// The first hit returns, so markup wins over the binary signatures and the text test decides only
// what nothing else claimed. Empty or all-whitespace data matches no signature and ends as
// text/plain.
std::string sniffContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  std::size_t ws = 0;
  while (ws < data.size() && isWhitespace(static_cast<unsigned char>(data[ws]))) ++ws;
  // Markup may follow leading whitespace, so the HTML and XML tests use this view; the signature
  // tables use `data`, since their bytes count from the very start.
  const std::string_view afterWs = data.substr(ws);

  for (const auto tag : kHtmlTags) {
    if (auto t = matchHtml(afterWs, tag); !t.empty()) return std::string(t);
  }
  if (matchMasked(afterWs, "<?xml", "\xFF\xFF\xFF\xFF\xFF")) return "text/xml; charset=utf-8";
  for (const auto& e : kAfterXml) {
    if (data.starts_with(e.prefix)) return std::string(e.type);
  }
  for (const auto& m : kBoms) {
    if (matchMasked(data, m.pattern, m.mask)) return std::string(m.type);
  }
  for (const auto& m : kImages) {
    if (matchMasked(data, m.pattern, m.mask)) return std::string(m.type);
  }
  for (const auto& m : kAudioVideo) {
    if (matchMasked(data, m.pattern, m.mask)) return std::string(m.type);
  }
  if (matchMp4(data)) return "video/mp4";
  if (data.starts_with(kFontsArchives[0].prefix)) return std::string(kFontsArchives[0].type);
  if (matchMasked(data, kEotPattern, kEotMask)) return "application/vnd.ms-fontobject";
  for (std::size_t i = 1; i < kFontsArchives.size(); ++i) {
    if (data.starts_with(kFontsArchives[i].prefix)) return std::string(kFontsArchives[i].type);
  }
  // Skipping the whitespace changes nothing here, as no whitespace byte counts as binary.
  if (!looksBinary(afterWs)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace qv::http
