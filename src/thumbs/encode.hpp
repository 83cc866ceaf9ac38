#pragma once
// The pieces the module's two decoders share.

#include <vips/vips.h>

#include <string_view>

#include "core/result.hpp"
#include "core/thumbnailer.hpp"

namespace qv::thumbs {

// libvips' last error as an Error, and the buffer cleared.
Error vipsError(std::string_view what);
// JPEG, or WebP when the picture has an alpha band; no metadata.
Result<Thumbnail> encode(VipsImage* image);

Result<Thumbnail> imageThumbnail(int fd, int width);
Result<Thumbnail> videoThumbnail(int fd, int width);

}  // namespace qv::thumbs
