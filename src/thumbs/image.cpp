// Pictures through libvips: shrink-on-load (a 12 MP JPEG is decoded at an eighth of its size),
// EXIF orientation applied, saved without metadata.
#include "thumbs/encode.hpp"

#include <vips/vips.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qv::thumbs {

namespace {

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using SourcePtr = std::unique_ptr<VipsSource, Unref>;

// A picture no more than this many times as tall as it is wide keeps its whole height.
constexpr int kMaxTallness = 4;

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
    failed = vips_jpegsave_buffer(image, &buf, &len, "Q", 80, "strip", TRUE, "optimize_coding", TRUE,
                                  "interlace", FALSE, nullptr);
    out.contentType = "image/jpeg";
    out.extension = ".jpg";
  }
  if (failed != 0) return vipsError("save");
  out.bytes.assign(static_cast<const char*>(buf), len);
  g_free(buf);
  if (out.extension == ".webp") dropWebpMetadata(out.bytes);
  return out;
}

namespace {

// A JPEG decoded at the largest of the decoder's scales (1/8, 1/4, 1/2) that still covers the box,
// then resized. libvips' own thumbnail keeps a factor of two for its resize, which decodes a 12 MP
// photo at a quarter for a 320-pixel tile: a fifth slower, and no better at tile size.
Result<Thumbnail> jpegThumbnail(VipsSource* source, int width) {
  VipsImage* raw = nullptr;
  if (vips_jpegload_source(source, &raw, nullptr) != 0) return vipsError("decode");  // the header only
  std::unique_ptr<VipsImage, Unref> header(raw);
  const bool turned = vips_image_get_orientation_swap(header.get()) != 0;
  const double across = turned ? vips_image_get_height(header.get()) : vips_image_get_width(header.get());
  const double down = turned ? vips_image_get_width(header.get()) : vips_image_get_height(header.get());
  const double shrink = std::max(across / width, down / (static_cast<double>(width) * kMaxTallness));
  int scale = 1;
  while (scale < 8 && shrink >= scale * 2) scale *= 2;
  header.reset();

  if (vips_jpegload_source(source, &raw, "shrink", scale, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                           VIPS_FAIL_ON_TRUNCATED, nullptr) != 0) {
    return vipsError("decode");
  }
  std::unique_ptr<VipsImage, Unref> decoded(raw);
  if (vips_thumbnail_image(decoded.get(), &raw, width, "height", width * kMaxTallness, "size", VIPS_SIZE_DOWN,
                           nullptr) != 0) {
    return vipsError("decode");
  }
  std::unique_ptr<VipsImage, Unref> image(raw);
  return encode(image.get());
}

}  // namespace

Result<Thumbnail> imageThumbnail(int fd, int width) {
  // The source reads its own duplicate of the descriptor.
  SourcePtr source(vips_source_new_from_descriptor(fd));
  if (!source) return vipsError("open");
  const char* loader = vips_foreign_find_load_source(source.get());
  if (loader != nullptr && std::string_view(loader) == "VipsForeignLoadJpegSource") {
    return jpegThumbnail(source.get(), width);
  }
  VipsImage* raw = nullptr;
  // "size: down" keeps small pictures at their own size; the first page of an animation.
  if (vips_thumbnail_source(source.get(), &raw, width, "height", width * kMaxTallness, "size", VIPS_SIZE_DOWN,
                            "option_string", "fail_on=truncated", nullptr) != 0) {
    return vipsError("decode");
  }
  std::unique_ptr<VipsImage, Unref> image(raw);
  // The decode is lazy: a truncated file fails here, while the pixels are read.
  return encode(image.get());
}

}  // namespace qv::thumbs
