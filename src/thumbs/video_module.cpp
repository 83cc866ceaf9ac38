// The video module's entry point: libav and its codecs are mapped only once a video needs a poster.
extern "C" {
#include <libavutil/log.h>
}

#include "core/thumbnailer.hpp"
#include "thumbs/encode.hpp"

namespace qv::thumbs {

namespace {

class VideoThumbnailer final : public Thumbnailer {
 public:
  Result<Thumbnail> make(int fd, int width, ThumbSource source) override {
    if (width <= 0) return Error{"no width", {}};
    if (source != ThumbSource::video) return Error{"not a video", {}};
    return videoThumbnail(fd, width);
  }
};

}  // namespace

}  // namespace qv::thumbs

extern "C" __attribute__((visibility("default"))) qv::Thumbnailer* qv_thumbnailer_create() {
  if (!qv::thumbs::startVips()) return nullptr;
  av_log_set_level(AV_LOG_QUIET);
  return new qv::thumbs::VideoThumbnailer();  // NOLINT(cppcoreguidelines-owning-memory): the C factory's
                                              // contract
}
