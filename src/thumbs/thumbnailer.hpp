#pragma once
// What the thumbnail modules offer the program: quorvane-thumbs.so holds the picture decoders
// (libvips), quorvane-video.so the video decoders (libav), so a run that never draws a thumbnail maps
// none of their libraries and one that shows only photos maps no video codec. A module is handed an
// open descriptor, never a path: where the file lies is the program's business.

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "core/media_kind.hpp"
#include "core/result.hpp"

namespace qv {

struct Thumbnail {
  std::string bytes;
  std::string contentType;  // "image/jpeg", or "image/webp" for pictures with transparency
  std::string extension;    // ".jpg" or ".webp"
  int width = 0;
  int height = 0;
};

enum class ThumbSource { image, video };

// The largest picture or video frame decoded, in pixels: a bigger one is refused from its header
// (a 12 MP photo is 12,000,000; a 100 MP one needs about 400 MiB decoded).
inline constexpr std::int64_t kMaxDecodePixels = 100'000'000;

// An error that says the decoders could not run at all (no helper, none could start): unlike a
// file that fails to decode, it is not remembered against the file.
inline Error decodersUnavailable(std::string message) {
  return Error{std::move(message), std::make_error_code(std::errc::resource_unavailable_try_again)};
}
inline bool isDecodersUnavailable(const Error& e) {
  return e.code == std::errc::resource_unavailable_try_again;
}

class Thumbnailer {
 public:
  Thumbnailer() = default;
  Thumbnailer(const Thumbnailer&) = delete;
  Thumbnailer& operator=(const Thumbnailer&) = delete;
  virtual ~Thumbnailer() = default;

  // A picture `width` pixels wide (never wider than the source), turned upright, without metadata:
  // of the picture itself, or of a video's frame at about one second. `fd` is read with pread only;
  // `kind` is what the file's name says it is, and the file's content must agree.
  virtual Result<Thumbnail> make(int fd, int width, MediaKind kind) = 0;
};

inline constexpr const char* kPictureThumbnailerModule = "quorvane-thumbs.so";
inline constexpr const char* kVideoThumbnailerModule = "quorvane-video.so";
// The program that opens those modules and decodes in a sandbox of its own (thumbs/decoder/decode_main.cpp).
inline constexpr const char* kDecodeHelper = "quorvane-decode";
// extern "C" Thumbnailer* qv_thumbnailer_create(), in each module: a new thumbnailer for its kind of
// source, or null when the decoders cannot start. The caller deletes it.
inline constexpr const char* kThumbnailerFactory = "qv_thumbnailer_create";
using ThumbnailerFactory = Thumbnailer*();

}  // namespace qv
