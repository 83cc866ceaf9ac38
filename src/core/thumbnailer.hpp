#pragma once
// What the thumbnail modules offer the program: quorvane-thumbs.so holds the picture decoders
// (libvips), quorvane-video.so the video decoders (libav), so a run that never draws a thumbnail maps
// none of their libraries and one that shows only photos maps no video codec. A module is handed an
// open descriptor, never a path: where the file lies is the program's business.

#include <string>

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

class Thumbnailer {
 public:
  Thumbnailer() = default;
  Thumbnailer(const Thumbnailer&) = delete;
  Thumbnailer& operator=(const Thumbnailer&) = delete;
  virtual ~Thumbnailer() = default;

  // A picture `width` pixels wide (never wider than the source), turned upright, without metadata:
  // of the picture itself, or of a video's frame at about one second. `fd` is read with pread only.
  virtual Result<Thumbnail> make(int fd, int width, ThumbSource source) = 0;
};

inline constexpr const char* kPictureThumbnailerModule = "quorvane-thumbs.so";
inline constexpr const char* kVideoThumbnailerModule = "quorvane-video.so";
// extern "C" Thumbnailer* qv_thumbnailer_create(), in each module: a new thumbnailer for its kind of
// source, or null when the decoders cannot start. The caller deletes it.
inline constexpr const char* kThumbnailerFactory = "qv_thumbnailer_create";
using ThumbnailerFactory = Thumbnailer*();

}  // namespace qv
