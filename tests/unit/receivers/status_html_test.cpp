/*
 * Renders the status page in memory from hand-built records, clients and settings, then searches
 * the returned HTML for exact fragments; no server or browser takes part. The fixture pins the
 * local zone so that one fixed upload time prints as 14:13:20, and two small helpers build records
 * and count matches. The expected strings include neighbouring markup, so a change in spacing or
 * attribute order fails here even when the page looks the same. A separate test without the
 * fixture covers the base64 encoder, which the later check of the inlined pictures relies on for
 * its expected text.
 */
#include "receivers/lan/status_html.hpp"
#include "core/base64.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "core/embedded_files.hpp"

namespace qv {
namespace {

using namespace std::chrono;

// 2024-06-10 14:13:20 UTC; the page shows times in the local zone, pinned to UTC here.
const WallTime kNoon = sys_days{year{2024} / 6 / 10} + hours{14} + minutes{13} + seconds{20};

class StatusHtml : public ::testing::Test {
 protected:
  // tzset makes the C library read TZ again; setting the variable alone need not change a zone
  // that is already loaded. The old value is not put back, so later tests in this process also run
  // in UTC.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

// Builds a record whose stored name is kNoon in nanoseconds: 1718028800 seconds followed by nine
// zeros. The name passed in is the client's original one, so a test that depends on the stored
// name's extension must overwrite filename, and normally url with it.
FileRecord file(std::string name, std::int64_t size, bool video = false) {
  FileRecord f;
  f.filename = "1718028800000000000.jpg";
  f.originalName = std::move(name);
  f.size = size;
  f.uploadTime = kNoon;
  f.url = "/files/默认/1718028800000000000.jpg";
  f.tag = "默认";
  f.isVideo = video;
  return f;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t count(const std::string& hay, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// One, two and three input bytes end in two, one and no padding signs. The last case reaches both
// symbols outside letters and digits, and its length is given because the literal would otherwise
// stop at the zero byte.
TEST(Base64, StandardAlphabetWithPadding) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string_view("\xfb\xff\x00\x3e", 4), "+/8APg=="},
  };
  for (const auto& c : cases) EXPECT_EQ(base64Encode(c.in), c.out);
}

// Division by 1024 drops the remainder: 1023 shows 0 and 1536 shows 1, not 2. The closing bracket
// in each expected text proves that the line ends after the unit, with no fraction or larger unit.
TEST_F(StatusHtml, ShowsSizesInWholeKilobytesRoundedDown) {
  const struct {
    std::int64_t size;
    std::string_view shown;
  } cases[] = {{0, "14:13:20 · 0 KB<"},
               {1023, "14:13:20 · 0 KB<"},
               {1536, "14:13:20 · 1 KB<"},
               {1048576, "14:13:20 · 1024 KB<"}};
  for (const auto& c : cases) {
    const std::string page = renderStatusHTML({.files = {file("a.jpg", c.size)}});
    EXPECT_NE(page.find(c.shown), std::string::npos) << c.size;
  }
}

TEST_F(StatusHtml, VideoShowsPlaceholderAndNeverItsUrl) {
  FileRecord video = file("clip.mp4", 5000, true);
  video.url = "/files/默认/1718028800000000000.mp4";
  const std::string page = renderStatusHTML({.files = {video, file("p.jpg", 10)}});
  EXPECT_EQ(count(page, ">VIDEO<"), 1u);
  // The closing quote limits the search to a URL at the end of an attribute. The name clip.mp4 may
  // still stand in the page as text, so a search for the extension alone would be too strict.
  EXPECT_EQ(page.find(".mp4\""), std::string::npos);
  EXPECT_NE(page.find("src=\"/files/默认/1718028800000000000.jpg\" loading=\"lazy\""), std::string::npos);
  EXPECT_NE(page.find("最近文件 (2)"), std::string::npos);
  // Newest first: the video (first in the list) comes before the picture.
  EXPECT_LT(page.find(">VIDEO<"), page.find("p.jpg"));
}

// Large pictures, HEIC at any size and videos point at their thumbnails; the picture's src stays
// the file, small pictures are drawn as before, and other files are type tiles with nothing to load.
TEST_F(StatusHtml, TilesOfferThumbnailsKeepingTheFileAsSrc) {
  // The sizes sit on both sides of the limit: a JPEG of 1 MiB gets no thumbnail and one of 4 MiB
  // does, while HEIC gets one at 10 bytes. The upper-case extension shows that case is ignored,
  // and 7.bin shows that the video flag alone does not earn a poster.
  const struct {
    const char* stored;
    std::int64_t size;
    bool video;
    bool thumbs;
  } cases[] = {{"1.jpg", 4 << 20, false, true},  {"2.JPG", 4 << 20, false, true},
               {"3.jpg", 1 << 20, false, false}, {"4.heic", 10, false, true},
               {"5.txt", 4 << 20, false, false}, {"6.mp4", 10, true, true},
               {"7.bin", 4 << 20, true, false}};
  for (const auto& c : cases) {
    FileRecord f = file("x", c.size, c.video);
    f.filename = c.stored;
    f.url = std::string("/files/默认/") + c.stored;
    const std::string page = renderStatusHTML({.files = {f}});
    // The thumbnail address percent-encodes the tag's UTF-8 bytes, whereas the picture's src below
    // keeps the URL as the record gives it. Both spellings therefore occur in one tile.
    const std::string escaped = "/thumbs/%E9%BB%98%E8%AE%A4/" + std::string(c.stored);
    if (c.video) {
      // Comparing the search result with the expected flag checks both directions: the poster must
      // be there when thumbs is true and must be absent when it is false.
      EXPECT_EQ(page.find("url('" + escaped + "?w=320')") != std::string::npos, c.thumbs) << c.stored;
      EXPECT_EQ(page.find("src=\"/files/"), std::string::npos) << c.stored;
      EXPECT_EQ(count(page, ">VIDEO<"), 1u) << c.stored;
    } else if (std::string_view(c.stored).ends_with(".txt")) {
      EXPECT_EQ(page.find("/thumbs/"), std::string::npos) << c.stored;
      EXPECT_EQ(page.find(f.url), std::string::npos) << c.stored;
    } else {
      // The width after the address is a srcset entry, so the browser may choose the thumbnail
      // while src still names the full file.
      EXPECT_EQ(page.find(escaped + "?w=320 320w") != std::string::npos, c.thumbs) << c.stored;
      EXPECT_NE(page.find("<img src=\"" + f.url + "\" loading=\"lazy\""), std::string::npos) << c.stored;
    }
  }
  // A tag's quote or bracket cannot end the poster's url('…') or its attribute.
  FileRecord odd = file("x", 10, true);
  odd.filename = "1.mp4";
  // The quote, parenthesis, double quote and angle bracket in the tag become %27, %29, %22 and
  // %3C. The slash between tag and name stays, because it separates the two path segments.
  odd.url = "/files/a')\"<b/1.mp4";
  const std::string page = renderStatusHTML({.files = {odd}});
  EXPECT_NE(page.find("url('/thumbs/a%27%29%22%3Cb/1.mp4?w=320')"), std::string::npos);
}

// Every file that is neither picture nor video is its extension on its kind's colour: no <img>,
// no request for it.
TEST_F(StatusHtml, OtherFilesAreTypeTilesByKind) {
  // The label is the text after the last dot, in upper case, so f.tar.gz gives GZ. A missing or
  // ten-letter extension leaves the label empty. In the last case upper-casing has to come before
  // escaping, since the other order would turn the entity into &LT;.
  const struct {
    const char* stored;
    std::string_view tile;
  } cases[] = {
      {"a.pdf", R"(<div class="thumb file k-pdf"><span>PDF</span></div>)"},
      {"b.TXT", R"(<div class="thumb file k-text"><span>TXT</span></div>)"},
      {"c.docx", R"(<div class="thumb file k-document"><span>DOCX</span></div>)"},
      {"d.xlsx", R"(<div class="thumb file k-sheet"><span>XLSX</span></div>)"},
      {"e.pptx", R"(<div class="thumb file k-slides"><span>PPTX</span></div>)"},
      {"f.tar.gz", R"(<div class="thumb file k-archive"><span>GZ</span></div>)"},
      {"g.flac", R"(<div class="thumb file k-audio"><span>FLAC</span></div>)"},
      {"h.qvz", R"(<div class="thumb file k-other"><span>QVZ</span></div>)"},
      {"noext", R"(<div class="thumb file k-other"><span></span></div>)"},
      {"i.toolongext", R"(<div class="thumb file k-other"><span></span></div>)"},
      {"j.<b>", R"(<div class="thumb file k-other"><span>&lt;B&gt;</span></div>)"},
  };
  for (const auto& c : cases) {
    FileRecord f = file("x", 10);
    f.filename = c.stored;
    f.url = std::string("/files/默认/") + c.stored;
    const std::string page = renderStatusHTML({.files = {f}});
    // Including the opening tile and the following meta block in the search shows that nothing
    // else stands inside the tile beside the label.
    EXPECT_NE(page.find(std::string(R"(<div class="tile">)") + std::string(c.tile) + R"(<div class="meta">)"),
              std::string::npos)
        << c.stored;
    EXPECT_EQ(count(page, "<img "), 3u) << c.stored;  // the logo and the two codes only
  }
}

// Pictures and videos keep their tiles as they were.
TEST_F(StatusHtml, PictureAndVideoTilesUnchanged) {
  FileRecord video = file("clip.mp4", 5000, true);
  video.filename = "1.bin";  // the record says video: that wins over the name
  video.url = "/files/默认/1.bin";
  const std::string page = renderStatusHTML({.files = {file("p.jpg", 2048), video}});
  // The whole picture tile is matched in one piece, down to its newline, so any added attribute
  // breaks it. At 2048 bytes the picture is too small for a thumbnail entry.
  EXPECT_NE(
      page.find("<div class=\"tile\"><div class=\"thumb\"><img src=\"/files/默认/1718028800000000000.jpg\" "
                "loading=\"lazy\" alt=\"\"></div><div class=\"meta\"><span class=\"tag\">默认</span>p.jpg<br>"
                "14:13:20 · 2 KB</div></div>\n"),
      std::string::npos);
  // The .bin name has no poster, so the class attribute is followed directly by the end of the
  // tag, without a style.
  EXPECT_NE(page.find("<div class=\"tile\"><div class=\"thumb video\">VIDEO</div>"), std::string::npos);
}

TEST_F(StatusHtml, EscapesEveryTextFromOutside) {
  // The string holds the five characters that matter in HTML text and attributes. The two quotes
  // are expected as numeric entities, so switching to &quot; would fail although browsers read
  // both alike.
  const std::string evil = "<b>&\"'";
  const std::string shown = "&lt;b&gt;&amp;&#34;&#39;";
  FileRecord f = file(evil, 2048);
  f.tag = evil;
  f.url = "/files/" + evil;
  ClientInfo c{evil, kNoon, {}};
  const std::string page = renderStatusHTML(
      {.uploadDir = "/home/" + evil, .url = "http://" + evil + ":5000", .files = {f}, .clients = {c}});
  // This one search covers the whole page, including places the fragments below do not name, such
  // as a second use of the same value.
  EXPECT_EQ(page.find(evil), std::string::npos);
  EXPECT_NE(page.find("保存目录：/home/" + shown + "<"), std::string::npos);
  EXPECT_NE(page.find("<code>http://" + shown + ":5000</code>"), std::string::npos);
  EXPECT_NE(page.find("<span class=\"tag\">" + shown + "</span>" + shown + "<br>"), std::string::npos);
  EXPECT_NE(page.find("src=\"/files/" + shown + "\""), std::string::npos);
  EXPECT_NE(page.find("<b>" + shown + "</b><br>14:13:20"), std::string::npos);
}

// The page comes from a template: every mark in it is filled, and a mark inside outside text is
// left as text, never filled.
TEST_F(StatusHtml, TemplateMarksFilledOnceAndNeverFromOutsideText) {
  // With empty lists and plain values, any double brace left over could only come from the
  // template itself, so this finds a mark that was not filled.
  EXPECT_EQ(renderStatusHTML({.uploadDir = "/d", .url = "http://h:1"}).find("{{"), std::string::npos);
  // Each outside value contains the name of another mark. Filling the template by repeated
  // replacement over the whole page would expand them; the values must be inserted without being
  // scanned again.
  const std::string page = renderStatusHTML(
      {.uploadDir = "/home/{{url}}", .url = "http://{{files}}:1", .files = {file("{{logo}}", 10)}});
  EXPECT_NE(page.find("保存目录：/home/{{url}}<"), std::string::npos);
  EXPECT_NE(page.find("<code>http://{{files}}:1</code>"), std::string::npos);
  EXPECT_NE(page.find("</span>{{logo}}<br>"), std::string::npos);
  // The logo and the code picture account for two data URLs. Had the file name been expanded as a
  // mark, there would be a third.
  EXPECT_EQ(count(page, "data:image/"), 2u);
}

TEST_F(StatusHtml, CopyButtonCarriesTheUrlOutsideScript) {
  // A quote or backslash in the address must not be able to end a script string.
  const std::string page = renderStatusHTML({.url = "http://a'b\\c\":1"});
  const std::size_t button = page.find("复制地址</button>");
  ASSERT_NE(button, std::string::npos);
  // Searching backwards from the label finds the start of this very button, so the checks below
  // cannot be satisfied by the attributes of another one.
  const std::size_t start = page.rfind("<button", button);
  const std::string tag = page.substr(start, button - start);
  EXPECT_NE(tag.find("data-url=\"http://a&#39;b\\c&#34;:1\""), std::string::npos) << tag;
  EXPECT_NE(tag.find("onclick=\"navigator.clipboard.writeText(this.dataset.url)\""), std::string::npos)
      << tag;
}

TEST_F(StatusHtml, EmptyEntriesShowTheNotes) {
  // Default data means no folder, address, files or clients. Each heading must be followed
  // directly by its note, and the grid element must be left out rather than written empty.
  const std::string page = renderStatusHTML({});
  EXPECT_NE(page.find("<h2>最近文件 (0)</h2>\n<div class=\"empty\">还没有文件，用小程序传一张试试</div>"),
            std::string::npos);
  EXPECT_NE(page.find("<h2>在线客户端</h2>\n<div class=\"empty small\">暂无</div>"), std::string::npos);
  EXPECT_NE(page.find("保存目录：<"), std::string::npos);
  EXPECT_EQ(page.find("class=\"grid\""), std::string::npos);
}

TEST_F(StatusHtml, FixedTextsPicturesAndReload) {
  const std::string page = renderStatusHTML({.uploadDir = "/home/u/Quorvane", .url = "http://10.0.0.2:5003"});
  // Each fragment is searched for on its own, so their order on the page is not fixed here. A
  // failure prints the missing fragment.
  for (std::string_view s : {
           "<html lang=\"zh-CN\">",
           "<meta charset=\"utf-8\">",
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
           "<title>Quorvane · 状态</title>",
           "<h1>Quorvane · 等待上传</h1>",
           "手机与电脑连接同一 Wi-Fi，用微信小程序扫码或填入地址即可传输",
           "<img src=\"/qrcode\" alt=\"服务端\">",
           ">服务端</div>",
           "alt=\"小程序码\"",
           ">小程序</div>",
           "服务已就绪",
           "保存目录：/home/u/Quorvane<",
           "<code>http://10.0.0.2:5003</code>",
           // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one expected text over two lines
           "<div class=\"btns\"><a class=\"button primary\" href=\"/send\">发送文件</a><button "
           "class=\"primary\"",
           ">复制地址</button>",
           "fetch('/open-dir',{method:'POST'})\">打开目录</button>",
           "location.reload()\">刷新</button>",
           "setTimeout(function(){location.reload()},8000)",
       }) {
    EXPECT_NE(page.find(s), std::string::npos) << s;
  }
  // The pictures are the built-in assets, inlined whole.
  int pictures = 0;
  // The expected data URL is built from the same embedded bytes the program carries, so replacing
  // a picture needs no change here, but moving it to another path does.
  for (const EmbeddedFile& f : embeddedFiles()) {
    if (f.path == "frontend/desktop/assets/logo.png") {
      ++pictures;
      EXPECT_NE(page.find("src=\"data:image/png;base64," + base64Encode(f.data) + "\" alt=\"logo\""),
                std::string::npos);
    } else if (f.path == "frontend/desktop/assets/miniprogram-qr.jpg") {
      ++pictures;
      EXPECT_NE(page.find("src=\"data:image/jpeg;base64," + base64Encode(f.data) + "\" alt=\"小程序码\""),
                std::string::npos);
    }
  }
  // Without this count, a renamed or absent asset would skip its branch and the test would pass
  // having compared nothing.
  EXPECT_EQ(pictures, 2);
  EXPECT_EQ(count(page, "data:image/"), 2u);
  // Nothing is loaded from elsewhere.
  EXPECT_EQ(page.find("<link"), std::string::npos);
  // Inline script is allowed, and the page needs it for its buttons and timed reload; what must
  // not appear is a script tag that names a source.
  EXPECT_EQ(page.find("<script src"), std::string::npos);
}

// Paused, the ready line says so; the rest of the page is the page not paused, byte for byte.
TEST_F(StatusHtml, PausedChangesOnlyTheReadyLine) {
  // The same data object is rendered twice with just the flag changed, so any difference between
  // the two pages comes from pausing.
  StatusPageData data{.uploadDir = "/d", .url = "http://10.0.0.2:5003", .files = {file("a.jpg", 10)}};
  const std::string ready = renderStatusHTML(data);
  data.paused = true;
  std::string paused = renderStatusHTML(data);
  const std::string_view readyLine =
      R"(<div class="info"><div class="ready">服务已就绪</div><div class="dir">)";
  const std::string_view pausedLine =
      R"(<div class="info"><div class="ready" style="color:#FBBF24">已暂停接收</div><div class="dir">)";
  EXPECT_EQ(count(ready, readyLine), 1u);
  EXPECT_EQ(ready.find("已暂停接收"), std::string::npos);
  // This has to stop the test on failure: the replacement below uses the found position, and
  // std::string::replace throws when that is npos.
  ASSERT_EQ(count(paused, pausedLine), 1u);
  EXPECT_EQ(paused.find("服务已就绪"), std::string::npos);
  // Swapping the ready line back in makes the two pages comparable as a whole, which also catches
  // changes that no fragment search would look for.
  paused.replace(paused.find(pausedLine), pausedLine.size(), readyLine);
  EXPECT_EQ(paused, ready);
}

// The texts the page's code writes (the notes, the ready line) come from the page's language.
TEST_F(StatusHtml, CodeTextsFollowTheLanguage) {
  // Each translation is keyed by the Chinese text it replaces, so a reworded text in the page code
  // needs the same new wording here.
  const Language english("en",
                         {{"还没有文件，用小程序传一张试试", "No files yet"},
                          {"暂无", "None"},
                          {"服务已就绪", "Ready"},
                          {"已暂停接收", "Paused"}},
                         "{}");
  const std::string page = renderStatusHTML({}, english);
  EXPECT_NE(page.find(R"(<div class="empty">No files yet</div>)"), std::string::npos);
  EXPECT_NE(page.find(R"(<div class="empty small">None</div>)"), std::string::npos);
  EXPECT_NE(page.find(R"(<div class="ready">Ready</div>)"), std::string::npos);
  EXPECT_NE(renderStatusHTML({.paused = true}, english).find(R"(style="color:#FBBF24">Paused</div>)"),
            std::string::npos);
  // Leaving the language out must give the same page as passing the source language, which ties
  // the default to it.
  EXPECT_EQ(renderStatusHTML({}, sourceLanguage()), renderStatusHTML({}));
}

}  // namespace
}  // namespace qv
