// quorvane-decode picture|video: decodes the thumbnails of strangers' files away from the program.
// Descriptor 3 is its socket to the program, the only one it keeps; jobs come one at a time, each
// with the file's descriptor (decode_wire.hpp). It opens its decoder module, then locks itself down
// (thumbs/decoder/sandbox.hpp): from then on a decoder that is tricked into using too much memory or time,
// or into running code, ends this helper and nothing else.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string_view>

#include "core/media_kind.hpp"
#include "core/module.hpp"
#include "thumbs/decode_wire.hpp"
#include "thumbs/decoder/sandbox.hpp"
#include "thumbs/thumbnailer.hpp"

namespace {

constexpr int kSocket = 3;
// A warm helper hands its place to a fresh one after this much CPU or this many jobs, well inside
// its hard CPU limit, and so that no decoder's leftovers build up.
constexpr double kRetireAfterCpuSeconds = 60;
constexpr int kRetireAfterJobs = 500;

// Under memory pressure the kernel's OOM killer takes a helper before the program (or anything else).
void offerToOomKillerFirst() {
  const int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::write(fd, "1000", 4);
  ::close(fd);
}

enum Exit { done = 0, usage = 2, noLimits = 3, noDecoders = 4, noSandbox = 5, brokenSocket = 6 };

// The name's kind must be what the bytes say and what this helper decodes.
qv::Status contentMatches(int fd, qv::MediaKind named, bool video) {
  if (qv::isVideoKind(named) != video) return qv::Error{"not this helper's kind of file", {}};
  std::array<unsigned char, qv::kMediaSniffBytes> head{};
  const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
  if (n <= 0) return qv::Error{"empty or unreadable file", {}};
  const std::optional<qv::MediaKind> found =
      qv::mediaKindOfBytes(std::span<const unsigned char>(head.data(), static_cast<std::size_t>(n)));
  if (found != named) return qv::Error{"the file's content is not what its name says", {}};
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return usage;
  const std::string_view family = argv[1];  // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
  if (family != "picture" && family != "video") return usage;
  const bool video = family == "video";
  // Only the socket: whatever else a careless parent left open goes.
  ::close_range(kSocket + 1, ~0U, 0);
  // Few arenas: each thread's own would reserve 64 MiB of the address space limit.
  mallopt(M_ARENA_MAX, 2);  // NOLINT(concurrency-mt-unsafe): no thread runs yet

  offerToOomKillerFirst();
  const qv::thumbs::SandboxLimits limits;
  if (!qv::thumbs::limitResources(limits)) return noLimits;
  qv::Result<qv::Module> module =
      qv::Module::load(video ? qv::kVideoThumbnailerModule : qv::kPictureThumbnailerModule);
  if (!module) return noDecoders;
  qv::Result<qv::ThumbnailerFactory*> create =
      module->function<qv::ThumbnailerFactory>(qv::kThumbnailerFactory);
  if (!create) return noDecoders;
  const std::unique_ptr<qv::Thumbnailer> maker((*create)());
  if (!maker) return noDecoders;
  if (!qv::thumbs::lockDown()) return noSandbox;

  for (int jobs = 1;; ++jobs) {
    qv::Result<std::optional<qv::decode_wire::Job>> job = qv::decode_wire::receiveJob(kSocket);
    if (!job) return brokenSocket;
    if (!*job) return done;  // the program closed its end
    qv::decode_wire::Job& j = **job;
    qv::Result<qv::Thumbnail> made = qv::Error{"", {}};
    if (qv::Status fits = contentMatches(j.file.get(), j.kind, video); !fits) {
      made = fits.error();
    } else if (qv::Status cpu = qv::thumbs::allowCpuForOneJob(limits); !cpu) {
      made = cpu.error();
    } else {
      made = maker->make(j.file.get(), j.width, j.kind);
    }
    j.file.reset();
    malloc_trim(0);  // a large picture's memory goes back before the helper waits again
    const bool retiring = qv::thumbs::cpuSecondsUsed() > kRetireAfterCpuSeconds || jobs >= kRetireAfterJobs;
    if (!qv::decode_wire::sendAnswer(kSocket, made, retiring) || retiring) return done;
  }
}
