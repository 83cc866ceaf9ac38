// The module's entry point: one C factory, looked up by name with dlsym.
#include <dlfcn.h>
#include <vips/vips.h>

extern "C" {
#include <libavutil/log.h>
}

#include "core/thumbnailer.hpp"
#include "thumbs/encode.hpp"

namespace qv::thumbs {

namespace {

class VipsThumbnailer final : public Thumbnailer {
 public:
  Result<Thumbnail> make(int fd, int width, ThumbSource source) override {
    if (width <= 0) return Error{"no width", {}};
    return source == ThumbSource::video ? videoThumbnail(fd, width) : imageThumbnail(fd, width);
  }
};

bool startVips() {
  static const bool started = [] {
    // libvips registers types with GLib that cannot be taken back: the module stays mapped once
    // started, whatever the loader's handle does.
    Dl_info self{};
    if (::dladdr(reinterpret_cast<void*>(&startVips), &self) != 0 && self.dli_fname != nullptr) {
      (void)::dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
    if (VIPS_INIT("quorvane") != 0) return false;
    // A damaged file is an error value of its own; the decoders' warnings are no news for stderr.
    g_log_set_handler(
        "VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
        [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    av_log_set_level(AV_LOG_QUIET);
    // Each job runs on one of the program's own workers: no pool of libvips' own beside them, and
    // no cache of decoded pictures (every thumbnail is made once, then read from disk).
    vips_concurrency_set(1);
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    return true;
  }();
  return started;
}

}  // namespace

}  // namespace qv::thumbs

extern "C" __attribute__((visibility("default"))) qv::Thumbnailer* qv_thumbnailer_create() {
  if (!qv::thumbs::startVips()) return nullptr;
  return new qv::thumbs::VipsThumbnailer();  // NOLINT(cppcoreguidelines-owning-memory): the C factory's
                                             // contract
}
