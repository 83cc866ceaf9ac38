// The picture module's entry point: one C factory, looked up by name with dlsym.
#include "core/thumbnailer.hpp"
#include "thumbs/encode.hpp"

extern "C" __attribute__((visibility("default"))) qv::Thumbnailer* qv_thumbnailer_create() {
  if (!qv::thumbs::startVips()) return nullptr;
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): the C factory's contract
  return new qv::thumbs::OneKindThumbnailer(qv::ThumbSource::image, qv::thumbs::imageThumbnail);
}
