// Content sniffing and the extension table.
#include <gtest/gtest.h>

#include "http/routing.hpp"

namespace qv::http {
namespace {

using namespace std::string_literals;

// Each row pairs the leading bytes of a body with the exact type string expected, charset
// included. Rows holding a zero byte need the `s` suffix: a plain literal would convert up to its
// first zero, so the icon row would become an empty string. Some literals are split because a hex
// escape takes every hex digit after it; `\x00AIFF` in one piece would swallow the A.
TEST(Sniff, Signatures) {
  const struct {
    // A std::string carries its own length, so zero bytes inside a signature survive. The `ftyp`
    // rows depend on exact lengths too: 0x18 is 24, the size of the whole first mp4 sample, and
    // 0x14 is 20.
    std::string data;
    const char* type;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"OK", "text/plain; charset=utf-8"},
      {"  \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<p>hi", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // "<P" must end the tag
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<b ", "text/html; charset=utf-8"},
      {"\t<?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00\x01"s, "image/x-icon"},
      {"BM....", "image/bmp"},
      {"GIF89a...", "image/gif"},
      {"GIF87a", "image/gif"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {".snd", "audio/basic"},
      {"FORM\x00\x00\x00\x00"s
       "AIFF",
       "audio/aiff"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06"s, "audio/midi"},
      {"RIFF\x00\x00\x00\x00"s
       "AVI LIST",
       "video/avi"},
      {"RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00isommp42"s,
       "video/mp4"},
      {"\x00\x00\x00\x14"
       "ftypisom\x00\x00\x02\x00mp41"s,
       "video/mp4"},
      {"\x00\x00\x00\x14"
       "ftypqt  \x00\x00\x02\x00qt  "s,
       "application/octet-stream"},  // QuickTime is not mp4
      {"\x00\x00\x00\x15"
       "ftypmp42\x00\x00\x00\x00mp42"s,
       "application/octet-stream"},  // box size not /4
      {"\x1A\x45\xDF\xA3\x01"s, "video/webm"},
      {"\x00\x01\x00\x00\x00"s, "font/ttf"},
      {"OTTO", "font/otf"},
      {"wOF2", "font/woff2"},
      {std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04"s, "application/zip"},
      {"Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"\x00\x61sm\x01"s, "application/wasm"},
      {"plain text\twith\r\nbreaks and 中文", "text/plain; charset=utf-8"},
      {"text then \x01 binary", "application/octet-stream"},
      {"\x1B[0m escape", "text/plain; charset=utf-8"},                // ESC counts as text
      {std::string(512, 'a') + "\x01", "text/plain; charset=utf-8"},  // only the first 512 bytes count
  };
  // EXPECT rather than ASSERT, so one wrong row doesn't hide those after it. The 512-byte row puts
  // its control byte at index 512, just past the window, and must still come out as text.
  for (const auto& c : cases) EXPECT_EQ(sniffContentType(c.data), c.type) << "data: " << c.data;
}

// The lookup works on the name alone. It ignores case, and only the last path component counts, so
// the dot in `dir.jpg/noext` is not an extension, while a name that is nothing but `.jpg` has one.
TEST(MimeByExtension, Table) {
  const struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"a.jpg", "image/jpeg"},
      {"A.JPEG", "image/jpeg"},
      {"/files/默认/1700000000000000000.png", "image/png"},
      {"x.mp4", "video/mp4"},
      {"x.MOV", "video/quicktime"},
      {"x.heic", "image/heic"},
      {"x.webm", "video/webm"},
      {"x.txt", "text/plain; charset=utf-8"},
      {"index.html", "text/html; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"x.json", "application/json"},
      {"x.svg", "image/svg+xml"},
      {"x.unknownext", ""},
      {"noext", ""},
      {"dir.jpg/noext", ""},
      {"trailingdot.", ""},
      {".jpg", "image/jpeg"},
  };
  // The name is printed on failure because several rows expect the same type, which alone wouldn't
  // tell them apart.
  for (const auto& c : cases) EXPECT_EQ(mimeTypeByExtension(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace qv::http
