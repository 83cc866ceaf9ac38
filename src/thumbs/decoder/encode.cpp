// What the two decoder modules share: libvips' start, its errors as values, the thumbnail saved
// without metadata, and the thumbnailer each factory hands out.
#include "thumbs/decoder/encode.hpp"

#include <dlfcn.h>

#include <cstdint>
#include <string>

namespace qv::thumbs {

namespace {

constexpr std::int64_t kOptimizeUpTo = std::int64_t{1} << 20;  // pixels

// libvips 8.14 writes an EXIF chunk into WebP even when told to strip: drop EXIF and XMP chunks and
// their flags in the VP8X header, so a thumbnail carries no metadata of the photo.
void dropWebpMetadata(std::string& webp) {
  if (webp.size() < 30 || webp.compare(0, 4, "RIFF") != 0 || webp.compare(8, 4, "WEBP") != 0) return;
  std::string out = webp.substr(0, 12);
  for (std::size_t at = 12; at + 8 <= webp.size();) {
    const auto byte = [&](std::size_t i) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(webp[i]));
    };
    const std::uint32_t len = byte(at + 4) | byte(at + 5) << 8 | byte(at + 6) << 16 | byte(at + 7) << 24;
    const std::size_t whole = 8 + static_cast<std::size_t>(len) + (len & 1);
    if (at + whole > webp.size()) return;  // not what we wrote: leave it
    const std::string_view fourcc(webp.data() + at, 4);
    if (fourcc != "EXIF" && fourcc != "XMP ") out.append(webp, at, whole);
    at += whole;
  }
  if (out.compare(12, 4, "VP8X") == 0) out[20] = static_cast<char>(out[20] & ~0x0C);  // EXIF and XMP flags
  const std::uint32_t riff = static_cast<std::uint32_t>(out.size() - 8);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<char>(riff >> (8 * i) & 0xFF);
  webp = std::move(out);
}

}  // namespace

Error vipsError(std::string_view what) {
  std::string message(what);
  message += ": ";
  message += vips_error_buffer();
  vips_error_clear();
  while (!message.empty() && message.back() == '\n') message.pop_back();
  return Error{std::move(message), {}};
}

Result<Thumbnail> encode(VipsImage* image) {
  Thumbnail out;
  out.width = vips_image_get_width(image);
  out.height = vips_image_get_height(image);
  void* buf = nullptr;
  std::size_t len = 0;
  int failed = 0;
  if (vips_image_hasalpha(image) != 0) {
    failed = vips_webpsave_buffer(image, &buf, &len, "Q", 80, "strip", TRUE, nullptr);
    out.contentType = "image/webp";
    out.extension = ".webp";
  } else {
    // Optimised Huffman tables make tiles a few per cent smaller but hold every coefficient of the
    // picture until the end (3 bytes a pixel): not worth 9 MiB for a 2048-pixel preview.
    const bool optimize = static_cast<std::int64_t>(out.width) * out.height <= kOptimizeUpTo;
    failed = vips_jpegsave_buffer(image, &buf, &len, "Q", 80, "strip", TRUE, "optimize_coding",
                                  optimize ? TRUE : FALSE, "interlace", FALSE, nullptr);
    out.contentType = "image/jpeg";
    out.extension = ".jpg";
  }
  if (failed != 0) return vipsError("save");
  out.bytes.assign(static_cast<const char*>(buf), len);
  g_free(buf);
  if (out.extension == ".webp") dropWebpMetadata(out.bytes);
  return out;
}

Result<Thumbnail> OneKindThumbnailer::make(int fd, int width, MediaKind kind) {
  if (width <= 0) return Error{"no width", {}};
  if ((kind_ == ThumbSource::video) != isVideoKind(kind)) return Error{"not this module's kind of file", {}};
  return decode_(fd, width, kind);
}

Status checkPixels(std::int64_t width, std::int64_t height) {
  if (width <= 0 || height <= 0) return Error{"no size in the header", {}};
  if (width > kMaxDecodePixels / height) {
    return Error{"too large to decode: " + std::to_string(width) + " x " + std::to_string(height), {}};
  }
  return {};
}

bool startVips() {
  static const bool started = [] {
    // libvips registers types with GLib that cannot be taken back: the module stays mapped once
    // started, whatever the loader's handle does.
    Dl_info self{};
    if (::dladdr(reinterpret_cast<void*>(&startVips), &self) != 0 && self.dli_fname != nullptr) {
      (void)::dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
    if (VIPS_INIT("quorvane") != 0) return false;
    // A damaged file is an error value of its own; the decoders' warnings are no news for stderr.
    g_log_set_handler(
        "VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
        [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    // Each job runs on one of the program's own workers: no pool of libvips' own beside them, and
    // no cache of decoded pictures (every thumbnail is made once, then read from disk).
    vips_concurrency_set(1);
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    return true;
  }();
  return started;
}

}  // namespace qv::thumbs
