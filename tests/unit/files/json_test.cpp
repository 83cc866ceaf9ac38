/*
 * Pins the exact bytes of the JSON text, since object order, escapes and spacing are all compared
 * literally. Maps come out sorted by key, while a file record keeps the order its fields are given
 * in. Strings reach the same escaping rules by three ways: alone through appendJsonString, as
 * values and as object keys.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "files/file_record.hpp"
#include "files/naming.hpp"
#include "unit/support/temp_dir.hpp"

namespace qv {
namespace {

// appendJsonString adds to what out already holds, so an empty start leaves just the quoted
// string.
std::string asJsonString(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

TEST(JsonText, MapsAreSortedByteWise) {
  EXPECT_EQ(jsonText(jsonMap({{"success", true}, {"path", "/x"}})), R"({"path":"/x","success":true})");
  // Byte order: upper case before lower case, non-ASCII after both.
  EXPECT_EQ(jsonText(jsonMap({{"é", 1}, {"a", 2}, {"Z", 3}, {"ab", 4}})), R"({"Z":3,"a":2,"ab":4,"é":1})");
}

// The expected order is not alphabetical ("url" stands before "tag"), so a record built as a
// sorted map would fail here.
TEST(JsonText, RecordKeepsFieldOrder) {
  testing::ScopedEnv tz("TZ", "UTC");
  FileRecord r;
  r.filename = "1718000000123456700.jpg";
  r.originalName = "a<b>&c.JPG";
  // The size is above 32 bits and must be written in full, not wrapped or in exponent form.
  r.size = 5'000'000'000;
  r.uploadTime = WallTime(std::chrono::nanoseconds(1718000000123456700));
  r.url = "/files/默认/1718000000123456700.jpg";
  r.tag = "默认";
  r.isVideo = false;
  EXPECT_EQ(jsonText(toJson(r)),
            R"({"filename":"1718000000123456700.jpg","originalName":"a\u003cb\u003e\u0026c.JPG",)"
            R"("size":5000000000,"uploadTime":"2024-06-10T06:13:20.1234567Z",)"
            R"("url":"/files/默认/1718000000123456700.jpg","tag":"默认","isVideo":false})");
  r.isVideo = true;
  r.uploadTime = WallTime(std::chrono::seconds(1718000000));
  EXPECT_EQ(toJson(r)["isVideo"], true);
  EXPECT_EQ(jsonText(toJson(r)["uploadTime"]), R"("2024-06-10T06:13:20Z")");
}

// DEL and "/" pass through unescaped, while "<", ">" and "&" do not. Overlong forms, surrogates
// and values above U+10FFFF are invalid as a whole, so each of their bytes is replaced by itself:
// "\xed\xa0\x80" gives three marks.
TEST(JsonText, StringEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"\"\\", R"("\"\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"照片 旅行", "\"照片 旅行\""},
      {"😀", "\"😀\""},
      {"/files/a b", R"("/files/a b")"},
      // Invalid UTF-8: one U+FFFD per byte that belongs to no valid character.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe6\x97", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xe6\x97\xe6\x97\x85", R"("\ufffd\ufffd旅")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(asJsonString(in), want) << in;
}

TEST(JsonText, IncompleteCharacterGivesOneReplacementPerByte) {
  std::string whole;
  // 21 characters of three bytes are 63 bytes; a 22nd would end at 66, past the 64 a tag may have.
  for (int i = 0; i < 21; ++i) whole += "旅";
  EXPECT_EQ(jsonText(Json(whole + "\xe6\x97")), "\"" + whole + "\\ufffd\\ufffd\"");
  // A cut tag never ends in one: 22 such characters give 21 whole ones.
  EXPECT_EQ(jsonText(Json(sanitizeTag(whole + "旅"))), "\"" + whole + "\"");
  // Object keys follow the same rules.
  EXPECT_EQ(jsonText(jsonMap({{"<\xff", 1}})), R"({"\u003c\ufffd":1})");
}

TEST(JsonText, EmptyArraysAndScalars) {
  EXPECT_EQ(jsonText(Json::array()), "[]");
  EXPECT_EQ(jsonText(Json::object()), "{}");
  // INT64_MAX must keep all its digits, which a detour through a double would lose.
  EXPECT_EQ(jsonText(jsonMap({{"files", Json::array()}, {"n", -7}, {"big", INT64_MAX}})),
            R"({"big":9223372036854775807,"files":[],"n":-7})");
  EXPECT_EQ(jsonText(Json::array({true, false, nullptr, "x"})), R"([true,false,null,"x"])");
}

TEST(JsonTextIndented, SettingsFormWithoutFinalLineFeed) {
  EXPECT_EQ(jsonTextIndented(jsonMap({{"uploadDir", "D:\\quorvane"}})),
            "{\n  \"uploadDir\": \"D:\\\\quorvane\"\n}");
  EXPECT_EQ(jsonTextIndented(jsonMap({{"uploadDir", "/home/a&b/照片"}})),
            "{\n  \"uploadDir\": \"/home/a\\u0026b/照片\"\n}");
  EXPECT_EQ(jsonTextIndented(jsonMap({{"a", Json::array({1, 2})}, {"b", Json::array()}})),
            "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": []\n}");
}

}  // namespace
}  // namespace qv
