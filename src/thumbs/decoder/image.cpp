// Pictures through libvips: shrink-on-load (a 12 MP JPEG is decoded at an eighth of its size),
// EXIF orientation applied, saved without metadata.
#include "thumbs/decoder/encode.hpp"

#include <vips/vips.h>

#include <algorithm>
#include <cctype>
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

// A JPEG decoded at the largest of the decoder's scales (1/8, 1/4, 1/2) that still covers the box,
// then resized. libvips' own thumbnail keeps a factor of two for its resize, which decodes a 12 MP
// photo at a quarter for a 320-pixel tile: a fifth slower, and no better at tile size.
Result<Thumbnail> jpegThumbnail(VipsSource* source, int width) {
  VipsImage* raw = nullptr;
  if (vips_jpegload_source(source, &raw, nullptr) != 0) return vipsError("decode");  // the header only
  std::unique_ptr<VipsImage, Unref> header(raw);
  if (Status fits = checkPixels(vips_image_get_width(header.get()), vips_image_get_height(header.get()));
      !fits)
    return fits.error();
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

// The part of libvips' loader names (lower case) that says which format each kind needs.
std::string_view loaderFor(MediaKind kind) {
  switch (kind) {
    case MediaKind::jpeg:
      return "jpeg";
    case MediaKind::png:
      return "png";
    case MediaKind::gif:
      return "gif";
    case MediaKind::webp:
      return "webp";
    case MediaKind::heif:
      return "heif";
    case MediaKind::tiff:
      return "tiff";
    case MediaKind::bmp:
      return "magick";
    default:
      return {};
  }
}

// The picture's size from its header alone, before any pixel is decoded.
Status checkHeader(VipsSource* source) {
  VipsImage* raw = vips_image_new_from_source(source, "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (raw == nullptr) return vipsError("header");
  const std::unique_ptr<VipsImage, Unref> header(raw);
  return checkPixels(vips_image_get_width(header.get()), vips_image_get_height(header.get()));
}

}  // namespace

Result<Thumbnail> imageThumbnail(int fd, int width, MediaKind kind) {
  // The source reads its own duplicate of the descriptor.
  SourcePtr source(vips_source_new_from_descriptor(fd));
  if (!source) return vipsError("open");
  const char* found = vips_foreign_find_load_source(source.get());
  std::string loader = found != nullptr ? found : "";
  std::transform(loader.begin(), loader.end(), loader.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  const std::string_view wanted = loaderFor(kind);
  if (wanted.empty() || loader.find(wanted) == std::string::npos)
    return Error{"the picture is not what its name says", {}};
  if (kind == MediaKind::jpeg) return jpegThumbnail(source.get(), width);
  if (Status fits = checkHeader(source.get()); !fits) return fits.error();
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
