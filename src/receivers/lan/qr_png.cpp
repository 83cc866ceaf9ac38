#include "receivers/lan/qr_png.hpp"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <vector>

#include "receivers/lan/qr_symbol.hpp"

namespace qv {

namespace {

constexpr int kImageSize = 256;

// Where libpng's output goes. The write callback must not throw through C code, so a failed
// append is noted here and checked afterwards.
struct PngSink {
  std::string bytes;
  bool failed = false;
};

void sinkWrite(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  if (sink->failed) return;
  try {
    sink->bytes.append(reinterpret_cast<const char*>(data), length);
  } catch (...) {
    sink->failed = true;
  }
}

void sinkFlush(png_structp) {}

// Writes a 1-bit palette PNG (index 0 white, 1 black) of `rows`, each `stride` bytes, MSB first.
// Only plain values live in this frame, so libpng's longjmp on error skips no destructor.
bool writePalettePng(PngSink* sink, png_bytep* rows, int size) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, sinkWrite, sinkFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 1,
               PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_color palette[2] = {{255, 255, 255}, {0, 0, 0}};
  png_set_PLTE(png, info, palette, 2);
  png_set_compression_level(png, 9);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Result<std::string> qrPng(std::string_view text) {
  Result<QrSymbol> code = qrSymbol(text);
  if (!code) return code.error();

  const int modules = code->size;
  const int size = std::max(kImageSize, modules);
  const auto moduleAt = [&](int pixel) {
    return static_cast<int>(static_cast<long long>(pixel) * modules / size);
  };
  const auto dark = [&](int mx, int my) { return code->dark(mx, my); };

  const int stride = (size + 7) / 8;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(stride) * size, 0);
  std::vector<png_bytep> rows(size);
  for (int y = 0; y < size; ++y) {
    std::uint8_t* row = pixels.data() + static_cast<std::size_t>(y) * stride;
    rows[y] = row;
    const int my = moduleAt(y);
    for (int x = 0; x < size; ++x) {
      if (dark(moduleAt(x), my)) row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    }
  }

  PngSink sink;
  if (!writePalettePng(&sink, rows.data(), size) || sink.failed)
    return Error{"qr encode: png write failed", {}};
  return std::move(sink.bytes);
}

}  // namespace qv
