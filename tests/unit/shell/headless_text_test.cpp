/*
 * Checks the text a terminal shows at start and for received files. The QR drawing is verified by
 * turning its characters back into modules and comparing them with the symbol they came from. The
 * start text is then compared with blocks made by the same qrBlock, so those checks cover where a
 * code goes and leave how it is drawn to the QrBlock test.
 */
#include "shell/headless_text.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "core/text.hpp"

namespace qv::shell {
namespace {

// Reads a qrBlock back into modules, checking every line's colours; the lines hold nothing else.
std::vector<std::vector<bool>> readBlock(const std::string& block) {
  const std::string kStart = "\x1b[38;5;16;48;5;231m";
  const std::string kEnd = "\x1b[0m";
  std::vector<std::vector<bool>> rows;
  std::istringstream in(block);
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(line.starts_with(kStart) && line.ends_with(kEnd)) << line;
    const std::string cells = line.substr(kStart.size(), line.size() - kStart.size() - kEnd.size());
    // One text line yields two module rows, the upper and lower halves of its characters, so the
    // row count returned is even.
    std::vector<bool> top;
    std::vector<bool> bottom;
    for (std::size_t i = 0; i < cells.size();) {
      const text::Rune r = text::decodeRune(cells, i);
      switch (r.cp) {
        case U' ':
          top.push_back(false), bottom.push_back(false);
          break;
        case U'▀':
          top.push_back(true), bottom.push_back(false);
          break;
        case U'▄':
          top.push_back(false), bottom.push_back(true);
          break;
        case U'█':
          top.push_back(true), bottom.push_back(true);
          break;
        default:
          ADD_FAILURE() << "cell " << static_cast<unsigned>(r.cp);
      }
      // The width counts bytes, not screen columns: a space moves i on by 1, a block character by
      // the 3 bytes of its UTF-8 form.
      i += static_cast<std::size_t>(r.width);
    }
    rows.push_back(top);
    rows.push_back(bottom);
  }
  return rows;
}

TEST(QrBlock, DrawsEveryModuleTwoRowsALineWithTheQuietZone) {
  // An odd number of module rows: the last line's lower half is light.
  for (const char* url : {"http://192.168.1.5:5000", "http://100.100.100.100:65535"}) {
    Result<QrSymbol> symbol = qrSymbol(url);
    ASSERT_TRUE(symbol);
    const auto rows = readBlock(qrBlock(*symbol));
    // Integer division rounds an odd size up to even: 33 gives 34 / 2 * 2 = 34 rows in 17 lines.
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(symbol->size + 1) / 2 * 2);
    for (int y = 0; y < static_cast<int>(rows.size()); ++y) {
      ASSERT_EQ(rows[y].size(), static_cast<std::size_t>(symbol->size));
      // With an odd size the last y equals symbol->size, one past the symbol, and dark() must
      // answer false there to match the light half line.
      for (int x = 0; x < symbol->size; ++x) EXPECT_EQ(rows[y][x], symbol->dark(x, y)) << x << "," << y;
    }
    // The quiet zone: the first two lines and the left four columns are all light.
    for (int y = 0; y < kQrQuietZone; ++y)
      for (int x = 0; x < symbol->size; ++x) EXPECT_FALSE(rows[y][x]);
    for (std::size_t y = 0; y < rows.size(); ++y)
      for (int x = 0; x < kQrQuietZone; ++x) EXPECT_FALSE(rows[y][x]);
  }
}

TEST(StartText, PlainLinesOrQrCodesOnATerminal) {
  const ServiceSummary service{{"http://192.168.1.5:5000", "http://10.0.0.3:5000"}, "/srv/上传"};
  const std::string session = "http://127.0.0.1:40123/?session=ab";
  EXPECT_EQ(startText(service, session, false),
            "手机地址: http://192.168.1.5:5000\n"
            "手机地址: http://10.0.0.3:5000\n"
            "保存目录: /srv/上传\n"
            "桌面页面 (仅限本机，勿外传):\n"
            "http://127.0.0.1:40123/?session=ab\n");
  EXPECT_EQ(startText(service, session, false).find('\x1b'), std::string::npos);

  // The flag puts a code under each phone address; the session URL, meant for this machine only,
  // gets none.
  const std::string art = startText(service, session, true);
  const std::string first = qrBlock(*qrSymbol("http://192.168.1.5:5000"));
  const std::string second = qrBlock(*qrSymbol("http://10.0.0.3:5000"));
  EXPECT_EQ(art,
            "手机地址: http://192.168.1.5:5000\n" + first + "手机地址: http://10.0.0.3:5000\n" + second +
                "保存目录: /srv/上传\n桌面页面 (仅限本机，勿外传):\nhttp://127.0.0.1:40123/?session=ab\n");
}

TEST(StartText, NamesTheInterfaceBesideEachAddress) {
  // The last list runs parallel to the addresses, and an empty entry drops the brackets along with
  // the space before them.
  const ServiceSummary service{{"http://192.168.1.5:5000", "http://10.8.0.2:5000", "http://127.0.0.1:5000"},
                               "/srv",
                               {"wlan0", "tun0", ""}};
  EXPECT_EQ(startText(service, "http://127.0.0.1:1/?session=ab", false),
            "手机地址: http://192.168.1.5:5000 (wlan0)\n"
            "手机地址: http://10.8.0.2:5000 (tun0)\n"
            "手机地址: http://127.0.0.1:5000\n"
            "保存目录: /srv\n"
            "桌面页面 (仅限本机，勿外传):\n"
            "http://127.0.0.1:1/?session=ab\n");
}

TEST(FileLine, TimeNameSizeAndSender) {
  ReceivedFile f;
  f.name = "IMG_0412.jpg";
  f.size = 3355443;
  f.time = WallTime{};
  f.sender = "192.168.1.23";
  // The expected time also comes from clockTime, so this tests its place in the line, not its
  // format.
  EXPECT_EQ(fileLine(f), clockTime(f.time) + "  IMG_0412.jpg  3.2 MB  from 192.168.1.23\n");
  // A name cannot move the cursor, colour the terminal or start a line of its own.
  f.name = "a\x1b[2J\nb.txt";
  EXPECT_EQ(fileLine(f), clockTime(f.time) + "  a\\x1b[2J\\nb.txt  3.2 MB  from 192.168.1.23\n");
  f.senderName = "Pixel 7";
  EXPECT_EQ(fileLine(f).substr(fileLine(f).find("from")), "from Pixel 7 (192.168.1.23)\n");
}

TEST(SizeText, UnitsOf1024WithOneDecimal) {
  // The unit is chosen by the rounded value: 1048524 / 1024 = 1023.949 still prints as 1023.9 KB,
  // while 1048530 / 1024 = 1023.955 would round to 1024.0 KB and so becomes 1.0 MB. Below 1024 the
  // count is exact and has no decimal.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 B"},          {1023, "1023 B"},       {1024, "1.0 KB"},
      {1536, "1.5 KB"},    {1048524, "1023.9 KB"}, {1048530, "1.0 MB"},
      {3355443, "3.2 MB"}, {1610612736, "1.5 GB"}, {5LL << 40, "5.0 TB"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(sizeText(bytes), want) << bytes;
}

}  // namespace
}  // namespace qv::shell
