/*
 * Feeds multipart/form-data bodies to a streaming parser in many different chunkings and compares
 * the parts delivered through its callbacks. parse() connects a recording sink to a parser, feeds
 * the chunks until one fails, calls finish() only if none did, and returns the parts with the
 * first error. A table of bodies goes through that path whole, in small pieces and cut at each
 * position, since the result must not depend on where chunks end. Chunks are views, so the body
 * string has to outlive the call. The remaining tests cover default limits, failing sinks,
 * callback counts and the header and file name helpers.
 */
#include "http/multipart.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

namespace qv::http {
namespace {

// Serves both as what the sink recorded and as what a case expects. Equality includes `ended`, so
// a part with the right data but no end callback still fails the comparison.
struct Part {
  std::string name;
  std::string filename;
  // Compared separately from `filename`: a part sent with `filename=""` is expected to have this
  // false, which makes it a text field.
  bool hasFilename = false;
  std::string data;
  bool ended = false;
  bool operator==(const Part&) const = default;
};

// gtest picks this up for failure messages. PrintToString quotes the data and escapes unprintable
// bytes, so a stray CR or LF shows up in the output.
std::ostream& operator<<(std::ostream& os, const Part& p) {
  return os << "{name=" << p.name << " filename=" << p.filename << " file=" << p.hasFilename
            << " data=" << testing::PrintToString(p.data) << " ended=" << p.ended << "}";
}

// Records the parts; checks that the callbacks come in a sound order.
class Recorder : public MultipartSink {
 public:
  // The strings are copied into the new Part, so nothing recorded depends on `info` after the
  // callback returns.
  Status onPartBegin(const PartInfo& info) override {
    EXPECT_TRUE(parts.empty() || parts.back().ended) << "begin inside a part";
    parts.push_back(Part{info.name, info.filename, info.hasFilename, {}, false});
    return {};
  }
  Status onPartData(std::string_view bytes) override {
    // An empty part must therefore arrive as a begin and an end with no data call between them.
    EXPECT_FALSE(bytes.empty());
    EXPECT_TRUE(!parts.empty() && !parts.back().ended) << "data outside a part";
    // EXPECT doesn't leave the function, so the check is repeated here; back() on an empty vector
    // would be undefined.
    if (!parts.empty()) parts.back().data.append(bytes);
    // With failAfter at 0 the condition stops early and `calls` isn't counted. With failAfter at 1
    // the first call fails, though its bytes have already been appended.
    if (failAfter && ++calls >= failAfter) return Error{"sink full", {}};
    return {};
  }
  Status onPartEnd() override {
    EXPECT_TRUE(!parts.empty() && !parts.back().ended);
    if (!parts.empty()) parts.back().ended = true;
    return {};
  }
  std::vector<Part> parts;
  int failAfter = 0;
  int calls = 0;
};

// After an error, `parts` still holds whatever was delivered before it.
struct Outcome {
  std::vector<Part> parts;
  std::string error;  // "" on success
};

// The recorder is declared before the parser that reports to it, so it is destroyed after it. The
// error kept is the first one, from feed() or, if all chunks passed, from finish().
Outcome parse(std::string_view boundary, const std::vector<std::string_view>& chunks,
              MultipartLimits limits = {}) {
  Recorder rec;
  MultipartParser parser(boundary, rec, limits);
  Outcome out;
  for (auto c : chunks) {
    if (Status s = parser.feed(c); !s) {
      out.error = s.error().message;
      break;
    }
  }
  if (out.error.empty()) {
    if (Status s = parser.finish(); !s) out.error = s.error().message;
  }
  out.parts = std::move(rec.parts);
  return out;
}

// The last piece may be shorter: 10 bytes by 7 give 7 and 3. An empty body gives no chunks, so
// parse() goes straight to finish(). `size` must not be 0, or the loop would never advance.
std::vector<std::string_view> split(std::string_view body, std::size_t size) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < body.size(); i += size) out.push_back(body.substr(i, size));
  return out;
}

// The seed fixes the sequence of lengths, so a failure that names its seed can be repeated with
// the same standard library.
std::vector<std::string_view> randomSplit(std::string_view body, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> len(0, 40);
  std::vector<std::string_view> out;
  // The loop has no step of its own because a drawn length of 0 adds an empty chunk without moving
  // `i`.
  for (std::size_t i = 0; i < body.size();) {
    const std::size_t n = std::min(len(rng), body.size() - i);
    out.push_back(body.substr(i, n));  // empty chunks included on purpose
    i += n;
  }
  return out;
}

struct Case {
  // Also becomes the gtest name once everything but letters and digits is stripped, so it must
  // stay unique after that.
  const char* what;
  std::string boundary;
  std::string body;
  std::vector<Part> parts;  // expected, when error is empty
  std::string error;
  MultipartLimits limits{};
};

// gtest calls this to show the parameter; without it the output would be a dump of the struct.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.what;
}

// Both helpers build parts that have already ended, since a successful parse must close each one.
Part text(std::string name, std::string data) {
  return Part{std::move(name), "", false, std::move(data), true};
}
Part file(std::string name, std::string filename, std::string data) {
  return Part{std::move(name), std::move(filename), true, std::move(data), true};
}

const std::string kB = "----WebKitFormBoundary7MA4YWxkTrZu0gW";

// The file data is full of false starts: a CRLF with only the first 10 characters of the boundary,
// loose CRs and LFs, and the full marker followed by `x` or by a single hyphen. The parser can
// reject each only after reading further, so it must hold those bytes back and then deliver them
// as data.
std::string crlfForm() {
  return "--" + kB +
         "\r\n"
         "Content-Disposition: form-data; name=\"tag\"\r\n"
         "\r\n"
         "旅行\r\n"
         "--" +
         kB +
         "\r\n"
         "Content-Disposition: form-data; name=\"file\"; filename=\"IMG_0001.JPG\"\r\n"
         "Content-Type: image/jpeg\r\n"
         "\r\n"
         "\xff\xd8\r\n--" +
         kB.substr(0, 10) + "\r\r\n\n-\r\n--" + kB + "x\r\n--" + kB + "-y\xff\xd9\r\n--" + kB + "--\r\n";
}

// A row with an empty error is checked for its exact parts; a row with an error is checked for the
// message alone. New rows are run under each chunking without further work.
std::vector<Case> cases() {
  std::vector<Case> cs;
  cs.push_back({"browser form with near-boundaries inside the data",
                kB,
                crlfForm(),
                {text("tag", "旅行"), file("file", "IMG_0001.JPG",
                                           "\xff\xd8\r\n--" + kB.substr(0, 10) + "\r\r\n\n-\r\n--" + kB +
                                               "x\r\n--" + kB + "-y\xff\xd9")},
                ""});
  // Text before the first boundary is dropped, including a line that merely starts with the
  // marker. Spaces and tabs after a marker are accepted. Once `--b1--` is seen the rest is
  // ignored, even another `--b1` line.
  cs.push_back({"preamble, epilogue and transport padding",
                "b1",
                "preamble line\r\n--b1x not a boundary\r\n--b1 \t \r\n"
                "Content-Disposition: form-data; name=a\r\n\r\n1\r\n--b1\t\r\n"
                "Content-Disposition: form-data; name=b\r\n\r\n2\r\n--b1-- \r\nepilogue\r\n--b1\r\njunk",
                {text("a", "1"), text("b", "2")},
                ""});
  // Only the LF directly before a marker belongs to the delimiter, so the CRLF between the two
  // lines stays in the data.
  cs.push_back(
      {"LF line breaks throughout",
       "zz",
       "--zz\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\n\nline1\r\nline2\n--zz\n"
       "Content-Disposition: form-data; name=\"photo\"; filename=\"b.png\"\n\n\n--zz--\n",
       {file("file", "a.txt", "line1\r\nline2"), file("photo", "b.png", "")},
       ""});
  // The reverse of the LF case: here a delimiter needs the whole CRLF, so `x\n--zz` is a single
  // value.
  cs.push_back({"CRLF body keeps a bare LF before the marker as data",
                "zz",
                "--zz\r\nContent-Disposition: form-data; name=a\r\n\r\nx\n--zz\r\n--zz--",
                {text("a", "x\n--zz")},
                ""});
  // The CRLF after the blank line belongs to the next delimiter, which leaves the part empty.
  cs.push_back(
      {"final boundary without a line break, empty parts",
       "q",
       "--q\r\nContent-Disposition: form-data; name=\"file\"; filename=\"empty.bin\"\r\n\r\n\r\n--q\r\n"
       "Content-Disposition: form-data; name=\"t\"\r\n\r\n\r\n--q--",
       {file("file", "empty.bin", ""), text("t", "")},
       ""});
  // The percent-decoded `filename*` replaces the plain one. Inside quotes `\"` gives a quote and a
  // doubled backslash gives one, but a lone backslash before another character is kept, or Windows
  // paths would lose their separators. In the last part the pieces `*0*` and `*1` join: `%41` is
  // A, giving `AB.txt`.
  cs.push_back(
      {"RFC 2231 name wins, quoted escapes, Windows path kept",
       "q",
       "--q\r\nContent-Disposition: form-data; name=\"file\"; filename=\"plain.jpg\"; "
       "filename*=UTF-8''%E4%B8%AD%E6%96%87%20a.jpg\r\n\r\nA\r\n--q\r\n"
       "Content-Disposition: form-data; name=\"a\\\"b\"; filename=\"C:\\dir\\x \\\\ "
       "y.jpg\"\r\n\r\nB\r\n--q\r\n"
       "content-disposition: Form-Data; NAME=c; filename*0*=utf-8''%41; filename*1=\"B.txt\"\r\n\r\nC\r\n"
       "--q--\r\n",
       {file("file", "中文 a.jpg", "A"), file("a\"b", "C:\\dir\\x \\ y.jpg", "B"), file("c", "AB.txt", "C")},
       ""});
  // Such parts are delivered without a name instead of failing the body. Two different values for
  // `name` make the whole header unusable, so neither is picked.
  cs.push_back(
      {"parts without a usable disposition have no name",
       "q",
       "--q\r\n\r\nno headers\r\n--q\r\nContent-Type: text/plain\r\n\r\nno disposition\r\n--q\r\n"
       "Content-Disposition: attachment; name=x\r\n\r\nnot form-data\r\n--q\r\n"
       "Content-Disposition: form-data; name=x; name=y\r\n\r\nduplicate\r\n--q\r\n"
       "Content-Disposition: form-data; name=\"f\"; filename=\"\"\r\n\r\nempty filename\r\n--q--\r\n",
       {text("", "no headers"), text("", "no disposition"), Part{"", "", false, "not form-data", true},
        text("", "duplicate"), text("f", "empty filename")},
       ""});
  // The second line starts with a space and so continues the first; read by itself it has no colon
  // and would be a malformed header.
  cs.push_back({"folded header line",
                "q",
                "--q\r\nContent-Disposition: form-data;\r\n name=\"folded\"\r\n\r\nv\r\n--q--\r\n",
                {text("folded", "v")},
                ""});
  // Some chunkings of an empty body make no feed() call at all, so finish() must report this error
  // itself.
  cs.push_back({"empty body", "q", "", {}, "multipart: no boundary in body"});
  // A marker counts only at the start of a line, and `--qq` is not `--q`.
  cs.push_back(
      {"no boundary line at all", "q", "hello --q world\r\n--qq\r\n", {}, "multipart: no boundary in body"});
  cs.push_back({"only the final boundary", "q", "--q--\r\n", {}, ""});
  // The input stops where `--q` could still become a separator, the final boundary or plain data.
  cs.push_back({"missing final boundary",
                "q",
                "--q\r\nContent-Disposition: form-data; name=a\r\n\r\nabc\r\n--q",
                {},
                "multipart: missing final boundary"});
  cs.push_back({"body ends in the data",
                "q",
                "--q\r\nContent-Disposition: form-data; name=a\r\n\r\nabc\r\n-",
                {},
                "multipart: missing final boundary"});
  cs.push_back({"body ends in the part headers",
                "q",
                "--q\r\nContent-Disposition: form-data; name=a\r\n",
                {},
                "multipart: body ends inside part headers"});
  cs.push_back({"header line without a colon",
                "q",
                "--q\r\nContent-Disposition form-data\r\n\r\nx\r\n--q--",
                {},
                "multipart: malformed part header"});
  cs.push_back({"header name with a space",
                "q",
                "--q\r\nContent-Disposition : form-data\r\n\r\nx\r\n--q--",
                {},
                "multipart: malformed part header"});
  // A marker followed directly by a letter is data, but once padding has been read the line is a
  // boundary, and anything else on it is an error.
  cs.push_back({"junk after a boundary's padding",
                "q",
                "--q\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--q  junk\r\n\r\n--q--",
                {},
                "multipart: malformed boundary line"});
  cs.push_back({"junk after the final boundary",
                "q",
                "--q\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--q--x",
                {},
                "multipart: malformed boundary line"});
  cs.push_back({"part header block too large",
                "q",
                "--q\r\nContent-Disposition: form-data; name=a\r\nX-Pad: " + std::string(200, 'p') +
                    "\r\n\r\nx\r\n--q--",
                {},
                "multipart: part header too large",
                MultipartLimits{.maxHeaderBytes = 200}});
  cs.push_back({"header block exactly at the limit",
                "q",
                "--q\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--q--",
                {text("a", "x")},
                "",
                MultipartLimits{.maxHeaderBytes = 42}});
  {
    std::string body;
    for (int i = 0; i < 4; ++i) body += "--q\r\nContent-Disposition: form-data; name=p\r\n\r\nv\r\n";
    body += "--q--\r\n";
    cs.push_back(
        {"too many parts", "q", body, {}, "multipart: too many parts", MultipartLimits{.maxParts = 3}});
  }
  // The budget is shared: 6 and 5 bytes each fit into 10, but their sum of 11 does not.
  cs.push_back({"text fields over the budget",
                "q",
                "--q\r\nContent-Disposition: form-data; name=a\r\n\r\n123456\r\n--q\r\n"
                "Content-Disposition: form-data; name=b\r\n\r\n12345\r\n--q--",
                {},
                "multipart: text fields too large",
                MultipartLimits{.maxTextBytes = 10}});
  // Two 12-byte parts would each break the limit of 10 if counted; the named text field then uses
  // exactly 10, which is allowed.
  cs.push_back({"file and unnamed parts do not count against the text budget",
                "q",
                "--q\r\nContent-Disposition: form-data; name=a; filename=f\r\n\r\n123456789012\r\n--q\r\n"
                "Content-Disposition: form-data\r\n\r\n123456789012\r\n--q\r\n"
                "Content-Disposition: form-data; name=b\r\n\r\n1234567890\r\n--q--",
                {file("a", "f", "123456789012"), text("", "123456789012"), text("b", "1234567890")},
                "",
                MultipartLimits{.maxTextBytes = 10}});
  return cs;
}

class MultipartCases : public testing::TestWithParam<Case> {};

// Parts are not compared on failure, because those before the fault may already have been
// delivered while the table lists none. `how` names the chunking that went wrong.
void expectOutcome(const Case& c, const Outcome& got, const std::string& how) {
  EXPECT_EQ(got.error, c.error) << how;
  if (c.error.empty()) {
    EXPECT_EQ(got.parts, c.parts) << how;
  }
}

// The views point into the parameter's own body, which outlives each parse.
TEST_P(MultipartCases, SameResultForEveryChunking) {
  const Case& c = GetParam();
  expectOutcome(c, parse(c.boundary, {c.body}, c.limits), "whole body");
  expectOutcome(c, parse(c.boundary, split(c.body, 1), c.limits), "1-byte chunks");
  expectOutcome(c, parse(c.boundary, split(c.body, 7), c.limits), "7-byte chunks");
  for (unsigned seed = 1; seed <= 20; ++seed) {
    expectOutcome(c, parse(c.boundary, randomSplit(c.body, seed), c.limits),
                  "random chunks " + std::to_string(seed));
  }
  // The bound is inclusive: cuts at 0 and at the full size put an empty chunk before or after the
  // body. Between them each marker, line break and header is divided at each of its bytes.
  for (std::size_t at = 0; at <= c.body.size(); ++at) {
    const std::string_view b = c.body;
    expectOutcome(c, parse(c.boundary, {b.substr(0, at), b.substr(at)}, c.limits),
                  "split at " + std::to_string(at));
  }
}

INSTANTIATE_TEST_SUITE_P(Bodies, MultipartCases, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& i) {
                           std::string name;
                           for (const char* p = i.param.what; *p; ++p) {
                             // gtest allows only letters, digits and underscores in these names.
                             // The cast matters because isalnum is undefined for negative char
                             // values.
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           }
                           return name;
                         });

// The 40 MiB file part exceeds the text budget and must still pass, which shows that files are not
// counted against it.
TEST(Multipart, DefaultTextBudgetIs32MiBAndFilesAreUnlimited) {
  const std::string big(40u << 20, 'x');
  const std::string fileBody =
      "--q\r\nContent-Disposition: form-data; name=file; filename=a\r\n\r\n" + big + "\r\n--q--";
  Outcome ok = parse("q", split(fileBody, 1 << 20));
  EXPECT_EQ(ok.error, "");
  ASSERT_EQ(ok.parts.size(), 1u);
  EXPECT_EQ(ok.parts[0].data.size(), big.size());

  const std::string fits =
      "--q\r\nContent-Disposition: form-data; name=t\r\n\r\n" + std::string(32u << 20, 'x') + "\r\n--q--";
  EXPECT_EQ(parse("q", {fits}).error, "");
  // 16 MiB plus 16 MiB and one byte: neither field is too large alone, and the total is over by a
  // single byte. The body before it, at exactly 32 MiB, is accepted.
  const std::string over = "--q\r\nContent-Disposition: form-data; name=t\r\n\r\n" +
                           std::string(16u << 20, 'x') +
                           "\r\n--q\r\nContent-Disposition: form-data; name=u\r\n\r\n" +
                           std::string((16u << 20) + 1, 'x') + "\r\n--q--";
  EXPECT_EQ(parse("q", {over}).error, "multipart: text fields too large");
}

// The limit is inclusive: 1000 parts pass and the 1001st fails. The concatenated temporaries live
// until the end of each full expression, so the views into them stay valid during parse().
TEST(Multipart, DefaultPartLimitIs1000) {
  std::string body;
  for (int i = 0; i < 1000; ++i) body += "--q\r\nContent-Disposition: form-data; name=p\r\n\r\nv\r\n";
  EXPECT_EQ(parse("q", {body + "--q--"}).error, "");
  body += "--q\r\nContent-Disposition: form-data; name=p\r\n\r\nv\r\n";
  EXPECT_EQ(parse("q", {body + "--q--"}).error, "multipart: too many parts");
}

// The body is complete and well formed, so the only possible error is the sink's. Its message must
// come back unchanged, and later calls to feed() and finish() must repeat it instead of resuming.
TEST(Multipart, SinkFailureStopsTheParserAndSticks) {
  Recorder rec;
  rec.failAfter = 1;
  MultipartParser parser("q", rec);
  Status s = parser.feed("--q\r\nContent-Disposition: form-data; name=a\r\n\r\nabc\r\n--q--");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "sink full");
  EXPECT_EQ(parser.feed("more").error().message, "sink full");
  EXPECT_EQ(parser.finish().error().message, "sink full");
}

// Data has to be passed on in the chunks it came in, not cut into smaller callbacks. The chunks
// hold no CR or LF, so no byte could begin a delimiter and need holding back.
TEST(Multipart, LargeChunksGiveOneDataCallbackEach) {
  struct Counter : MultipartSink {
    Status onPartBegin(const PartInfo&) override { return {}; }
    Status onPartData(std::string_view) override {
      ++calls;
      return {};
    }
    Status onPartEnd() override { return {}; }
    int calls = 0;
  } sink;
  MultipartParser parser("q", sink);
  ASSERT_TRUE(parser.feed("--q\r\nContent-Disposition: form-data; name=file; filename=a\r\n\r\n"));
  const std::string chunk(256 * 1024, '\0');
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(parser.feed(chunk));
  // Checked before the closing boundary is fed, so the count covers the eight data chunks alone.
  EXPECT_EQ(sink.calls, 8);
  ASSERT_TRUE(parser.feed("\r\n--q--\r\n"));
  EXPECT_TRUE(parser.finish());
  EXPECT_TRUE(parser.complete());
}

struct BoundaryCase {
  // nullopt stands for a request without the header, as distinct from one whose header is empty.
  std::optional<std::string> contentType;
  std::string boundary;  // expected
  std::string error;     // expected, when boundary is empty
};

// Three failures are told apart: not a usable multipart/form-data header, no boundary parameter,
// and a boundary with a bad value. Conflicting duplicates and an unterminated quote fall under the
// first, because the header as a whole doesn't parse. A boundary may have 1 to 70 characters, so
// 70 passes and 71 fails; spaces are fine inside quotes, a tab is not.
TEST(Multipart, BoundaryFromContentType) {
  const std::string notForm = "request Content-Type isn't multipart/form-data";
  const std::vector<BoundaryCase> cases = {
      {"multipart/form-data; boundary=----abc123", "----abc123", ""},
      {"Multipart/Form-Data ; BOUNDARY=\"a b:c?=\" ; charset=utf-8;", "a b:c?=", ""},
      {"multipart/form-data;boundary=\"" + std::string(70, 'x') + "\"", std::string(70, 'x'), ""},
      {std::nullopt, "", notForm},
      {"", "", notForm},
      {"application/x-www-form-urlencoded", "", notForm},
      {"multipart/mixed; boundary=x", "", notForm},
      {"multipart/form-data; boundary=a; boundary=b", "", notForm},
      {"multipart/form-data; boundary=\"unterminated", "", notForm},
      {"multipart/form-data", "", "no multipart boundary param in Content-Type"},
      {"multipart/form-data; charset=utf-8", "", "no multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary=\"\"", "", "multipart: invalid boundary"},
      {"multipart/form-data; boundary=" + std::string(71, 'x'), "", "multipart: invalid boundary"},
      {"multipart/form-data; boundary=\"a\tb\"", "", "multipart: invalid boundary"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = multipartBoundary(c.contentType);
    const std::string shown = c.contentType.value_or("<none>");
    if (c.error.empty()) {
      // ASSERT, because `*got` on the next line needs a value.
      ASSERT_TRUE(got) << shown << ": " << got.error().message;
      EXPECT_EQ(*got, c.boundary) << shown;
    } else {
      ASSERT_FALSE(got) << shown;
      EXPECT_EQ(got.error().message, c.error) << shown;
    }
  }
}

// Both slashes separate, trailing ones are dropped, and the last component remains: `a\b\\//`
// gives `b`. A drive prefix is one letter and a colon, so `d:photo.png` loses it while `1:x` is
// kept whole. When nothing is left the result is a single backslash, so callers must expect that
// value. The parser itself leaves paths in `filename` untouched, as the Windows path case shows.
TEST(Multipart, ClientFileNameFollowsWindowsRules) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"IMG_0001.JPG", "IMG_0001.JPG"},
      {"C:\\Users\\me\\Pictures\\IMG_0001.JPG", "IMG_0001.JPG"},
      {"C:/Users/me/clip.MOV", "clip.MOV"},
      {"dir/sub\\name.txt", "name.txt"},
      {"folder/", "folder"},
      {"a\\b\\\\//", "b"},
      {"/", "\\"},
      {"\\\\//", "\\"},
      {"C:", "\\"},
      {"C:\\", "\\"},
      {"d:photo.png", "photo.png"},
      {"1:x", "1:x"},
      {"中文 名字.jpg", "中文 名字.jpg"},
      {"../../etc/passwd", "passwd"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(clientFileName(in), want) << in;
}

// A semicolon inside quotes doesn't end the parameter, and `%2F` decodes to a slash, so a decoded
// file name can contain a separator. One undecodable parameter doesn't fail the header.
TEST(Multipart, MediaTypeParameters) {
  Result<MediaType> mt = parseMediaType("form-data; name=\"a;b\"; filename*=us-ascii'en'x%2Fy; x*=bad'x");
  ASSERT_TRUE(mt);
  EXPECT_EQ(mt->type, "form-data");
  EXPECT_EQ(mt->param("name").value_or("?"), "a;b");
  EXPECT_EQ(mt->param("filename").value_or("?"), "x/y");
  EXPECT_FALSE(mt->param("x"));  // unknown charset: the parameter is dropped

  // Rejected in turn: a parameter without a value, a stray word after an unquoted value, a second
  // slash in the type, and a missing type.
  EXPECT_FALSE(parseMediaType("form-data; name"));
  EXPECT_FALSE(parseMediaType("form-data; name=a b"));
  EXPECT_FALSE(parseMediaType("form/data/x"));
  EXPECT_FALSE(parseMediaType("; name=a"));
  EXPECT_TRUE(parseMediaType("form-data; name=a; name=a"));  // repeated with the same value
}

}  // namespace
}  // namespace qv::http
