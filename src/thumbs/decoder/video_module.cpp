// The video module's entry point: libav and its codecs are mapped only once a video needs a poster.
extern "C" {
#include <libavutil/log.h>
}

#include "thumbs/decoder/encode.hpp"
#include "thumbs/thumbnailer.hpp"

extern "C" __attribute__((visibility("default"))) qv::Thumbnailer* qv_thumbnailer_create() {
  if (!qv::thumbs::startVips()) return nullptr;
  av_log_set_level(AV_LOG_QUIET);
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): the C factory's contract
  return new qv::thumbs::OneKindThumbnailer(qv::ThumbSource::video, qv::thumbs::videoThumbnail);
}
