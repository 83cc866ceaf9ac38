// The picture module's entry point: one C factory, looked up by name with dlsym.
#include <sys/mman.h>
#include <unistd.h>

#include <memory>

#include "core/unique_fd.hpp"
#include "thumbs/decoder/encode.hpp"
#include "thumbs/thumbnailer.hpp"

namespace {

// One small JPEG through the whole path, so what libvips sets up on first use (its operation types,
// the vector code) is ready before the helper locks itself down and before the first real job waits.
void warmUp(qv::Thumbnailer& maker) {
  VipsImage* black = nullptr;
  if (vips_black(&black, 64, 48, "bands", 3, nullptr) != 0) return;
  void* buf = nullptr;
  std::size_t len = 0;
  const int failed = vips_jpegsave_buffer(black, &buf, &len, nullptr);
  g_object_unref(black);
  if (failed != 0) return;
  const qv::UniqueFd file(::memfd_create("warm-up", MFD_CLOEXEC));
  const bool written = file && ::write(file.get(), buf, len) == static_cast<ssize_t>(len);
  g_free(buf);
  if (written) (void)maker.make(file.get(), 32, qv::MediaKind::jpeg);
  vips_error_clear();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) qv::Thumbnailer* qv_thumbnailer_create() {
  if (!qv::thumbs::startVips()) return nullptr;
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): the C factory's contract
  auto* maker = new qv::thumbs::OneKindThumbnailer(qv::ThumbSource::image, qv::thumbs::imageThumbnail);
  warmUp(*maker);
  return maker;
}
