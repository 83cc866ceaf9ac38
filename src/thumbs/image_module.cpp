// The picture module's entry point: one C factory, looked up by name with dlsym.
#include "core/thumbnailer.hpp"
#include "thumbs/encode.hpp"

namespace qv::thumbs {

namespace {

class PictureThumbnailer final : public Thumbnailer {
 public:
  Result<Thumbnail> make(int fd, int width, ThumbSource source) override {
    if (width <= 0) return Error{"no width", {}};
    if (source != ThumbSource::image) return Error{"not a picture", {}};
    return imageThumbnail(fd, width);
  }
};

}  // namespace

}  // namespace qv::thumbs

extern "C" __attribute__((visibility("default"))) qv::Thumbnailer* qv_thumbnailer_create() {
  if (!qv::thumbs::startVips()) return nullptr;
  return new qv::thumbs::PictureThumbnailer();  // NOLINT(cppcoreguidelines-owning-memory): the C factory's
                                                // contract
}
