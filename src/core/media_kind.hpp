#pragma once
// What kind of picture or video a received file is, told two ways: by its name's extension (what
// the sender says) and by its first bytes (what it is). A thumbnail is made only when the two agree,
// so a ".mp4" that is a PNG never reaches a picture decoder through the video path, or the reverse.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace qv {

enum class MediaKind : std::uint8_t {
  jpeg,
  png,
  gif,
  webp,
  heif,  // HEIC, HEIF and AVIF: one container
  tiff,
  bmp,
  isoMedia,  // MP4, MOV, M4V, 3GP
  matroska,  // MKV, WebM
  avi,
  flv,
  asf,  // WMV
};

bool isVideoKind(MediaKind kind);

// From the extension of `fileName` (any case); nothing for a name no decoder takes.
std::optional<MediaKind> mediaKindOfName(std::string_view fileName);

// From the file's first bytes (kMediaSniffBytes are enough); nothing when no kind matches.
inline constexpr std::size_t kMediaSniffBytes = 32;
std::optional<MediaKind> mediaKindOfBytes(std::span<const unsigned char> head);

// libav's demuxers allowed for a video kind (AVFormatContext.format_whitelist); empty for pictures.
const char* demuxersFor(MediaKind kind);

}  // namespace qv
