/*
 * Checks the PNG that qrPng makes for a text in two independent ways. The zbarimg program scans it
 * and must give the text back, and libpng decodes it so that size, palette, colours and quiet zone
 * can be measured pixel by pixel. The scan goes through a temporary file and a pipe from the child
 * process, so zbarimg must be on the PATH for that test to pass.
 */
#include "receivers/lan/qr_png.hpp"

#include <fcntl.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <vector>

namespace qv {
namespace {

struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<png_color> palette;
  std::vector<std::uint8_t> rgb;  // width * height * 3

  [[nodiscard]] bool dark(int x, int y) const {
    // Looks at the red byte only, which is enough for a picture of pure black and white.
    return rgb[(static_cast<std::size_t>(y) * width + x) * 3] < 128;
  }
};

// Reads the PNG back with libpng: its palette as stored, and its pixels as RGB.
Decoded decode(const std::string& bytes) {
  Decoded d;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    ADD_FAILURE() << "not a PNG: " << image.message;
    // The empty result has width 0, so the caller's size check stops the test before any pixel is
    // read.
    return d;
  }
  // Must come before format is overwritten below: until then it describes the file, afterwards the
  // layout asked for.
  EXPECT_TRUE(image.format & PNG_FORMAT_FLAG_COLORMAP);
  d.width = static_cast<int>(image.width);
  d.height = static_cast<int>(image.height);
  d.palette.resize(image.colormap_entries);
  image.format = PNG_FORMAT_RGB;
  d.rgb.resize(PNG_IMAGE_SIZE(image));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, d.rgb.data(), 0, nullptr)) << image.message;
  return d;
}

// zbarimg's reading of a PNG file; exit status 4 means no code found.
struct Scan {
  int status = -1;
  std::string text;
};

// Status stays -1 when the program could not be started or did not exit normally, so that is never
// mistaken for a scan.
Scan zbarimg(const std::string& png) {
  char path[] = "/tmp/qv-qr-test-XXXXXX.png";
  // The 4 is the length of ".png", which mkstemps keeps while it replaces the X's before it.
  const int fd = ::mkstemps(path, 4);
  if (fd < 0) return {};
  // The unnamed stream is flushed and closed at the end of this statement, so the file is complete
  // before the child opens it.
  std::ofstream(path, std::ios::binary) << png;
  ::close(fd);

  int out[2];
  if (::pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("zbarimg"),
                  const_cast<char*>("--raw"),
                  const_cast<char*>("--nodbus"),
                  const_cast<char*>("-q"),
                  path,
                  nullptr};
  pid_t pid = 0;
  // posix_spawnp returns an error number rather than -1, so 0 alone means that pid is valid.
  const int spawned = ::posix_spawnp(&pid, "zbarimg", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  Scan scan;
  char buf[4096];
  // read reports the end only when no write end is left open, which is why the parent's copy is
  // closed first. Reading comes before waitpid, since a child blocked on a full pipe would never
  // exit.
  for (ssize_t n; spawned == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;) scan.text.append(buf, n);
  ::close(out[0]);
  int status = 0;
  if (spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    scan.status = WEXITSTATUS(status);
  ::unlink(path);
  return scan;
}

// Rounds up, for a not negative and b positive: ceilDiv(1024, 33) is 32, as 33 * 31 is 1023.
int ceilDiv(int a, int b) {
  return (a + b - 1) / b;
}

TEST(QrPng, ScansBackToTheExactText) {
  for (const std::string& text :
       std::vector<std::string>{"http://192.168.1.5:5000", "http://127.0.0.1:5099", "http://:5001",
                                "http://10.0.0.2:5003/?q=a&b=<c>", std::string(600, 'x')}) {
    Result<std::string> png = qrPng(text);
    ASSERT_TRUE(png) << png.error().message;
    const Scan scan = zbarimg(*png);
    EXPECT_EQ(scan.status, 0) << text;
    // zbarimg ends its output with a newline that is not part of the code.
    EXPECT_EQ(scan.text, text + "\n");
  }
}

TEST(QrPng, TwoColourPaletteStretchedOver256PixelsWithQuietZone) {
  for (const std::string& text : std::vector<std::string>{"http://192.168.1.5:5000", std::string(300, 'y')}) {
    Result<std::string> png = qrPng(text);
    ASSERT_TRUE(png);
    const Decoded d = decode(*png);
    ASSERT_EQ(d.width, 256);
    ASSERT_EQ(d.height, 256);
    ASSERT_EQ(d.palette.size(), 2u);

    std::set<std::uint32_t> colours;
    // Packs each pixel into one number, so a single grey pixel from smoothing would add a third
    // colour.
    for (std::size_t i = 0; i < d.rgb.size(); i += 3)
      colours.insert(d.rgb[i] << 16 | d.rgb[i + 1] << 8 | d.rgb[i + 2]);
    EXPECT_EQ(colours, (std::set<std::uint32_t>{0x000000, 0xFFFFFF}));

    // The top-left finder pattern's outer ring spans modules 4..10 of M: its first dark row and
    // the run along it give M back, and only M = 17 + 4·version + 8 fits.
    int first = 0;
    while (first < 256 && !d.dark(first, first)) ++first;
    int end = first;
    while (end < 256 && d.dark(end, first)) ++end;
    int modules = 0;
    for (int version = 1; version <= 40; ++version) {
      const int m = 17 + 4 * version + 8;
      // Module k starts at the first pixel p with p * M / 256 >= k, which is k * 256 / M rounded
      // up. For version 2, M is 33, so the ring starts at pixel 32 and its run ends at 86; version
      // 3 has M = 37 and gives 28 and 77.
      if (ceilDiv(4 * 256, m) == first && ceilDiv(11 * 256, m) == end) modules = m;
    }
    ASSERT_NE(modules, 0) << "first dark pixel " << first << ", run to " << end;
    // The quiet zone: every pixel of modules 0..3 on each side is white.
    const int quiet = ceilDiv(4 * 256, modules);
    // Rounding makes the sides differ slightly: with M = 33 the left zone is 32 pixels wide, while
    // the right one starts at 225 and has 31.
    const int farQuiet = ceilDiv((modules - 4) * 256, modules);
    for (int y = 0; y < 256; ++y) {
      for (int x = 0; x < 256; ++x) {
        const bool inQuietZone = x < quiet || y < quiet || x >= farQuiet || y >= farQuiet;
        if (inQuietZone) {
          ASSERT_FALSE(d.dark(x, y)) << x << "," << y;
        }
      }
    }
  }
}

// A text beyond the largest code gives a failed result, not a picture of part of it.
TEST(QrPng, TextTooLongForAnyVersionFails) {
  // Version 40 at level M holds 2,331 bytes.
  EXPECT_FALSE(qrPng(std::string(4000, 'z')));
}

}  // namespace
}  // namespace qv
