#pragma once
// The pieces the two decoder modules share: each compiles them in.

#include <vips/vips.h>

#include <cstdint>
#include <string_view>

#include "core/result.hpp"
#include "thumbs/thumbnailer.hpp"

namespace qv::thumbs {

// Starts libvips once per process (both modules may call it) and pins the calling module; false when
// it cannot start.
bool startVips();
// libvips' last error as an Error, and the buffer cleared.
Error vipsError(std::string_view what);
// JPEG, or WebP when the picture has an alpha band; no metadata.
Result<Thumbnail> encode(VipsImage* image);

// Both refuse, from the header, a picture or frame of more than kMaxDecodePixels.
Result<Thumbnail> imageThumbnail(int fd, int width, MediaKind kind);
Result<Thumbnail> videoThumbnail(int fd, int width, MediaKind kind);
// An error when `width` × `height` is more than kMaxDecodePixels (or not a size at all).
Status checkPixels(std::int64_t width, std::int64_t height);

// What each module's factory hands out: one of the decoders above, for its one kind of source.
class OneKindThumbnailer final : public Thumbnailer {
 public:
  using Decode = Result<Thumbnail> (*)(int fd, int width, MediaKind kind);
  OneKindThumbnailer(ThumbSource kind, Decode decode) : kind_(kind), decode_(decode) {}
  Result<Thumbnail> make(int fd, int width, MediaKind kind) override;

 private:
  ThumbSource kind_;
  Decode decode_;
};

}  // namespace qv::thumbs
