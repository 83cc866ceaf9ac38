// A video's poster frame through libavformat/libavcodec. libav reads straight from the descriptor
// (a custom I/O context over pread) and decodes on the calling thread, so one job is one thread
// and no plugin registry or main loop is set up; GStreamer would add both for a single frame.
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <sys/stat.h>

#include <cmath>
#include <memory>
#include <vector>

#include "thumbs/decoder/encode.hpp"

namespace qv::thumbs {

namespace {

constexpr int kIoBuffer = 64 * 1024;
// Frames decoded after the seek point at most, so a video with sparse key frames costs little.
constexpr int kMaxFrames = 48;
constexpr int kMaxPackets = 2000;

struct Reader {
  int fd;
  std::int64_t pos = 0;
  std::int64_t size = 0;
};

int readPacket(void* opaque, std::uint8_t* buf, int len) {
  auto* r = static_cast<Reader*>(opaque);
  const ssize_t n = ::pread(r->fd, buf, static_cast<std::size_t>(len), r->pos);
  if (n < 0) return AVERROR(errno);
  if (n == 0) return AVERROR_EOF;
  r->pos += n;
  return static_cast<int>(n);
}

std::int64_t seekTo(void* opaque, std::int64_t offset, int whence) {
  auto* r = static_cast<Reader*>(opaque);
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
      return r->size;
    case SEEK_SET:
      r->pos = offset;
      break;
    case SEEK_CUR:
      r->pos += offset;
      break;
    case SEEK_END:
      r->pos = r->size + offset;
      break;
    default:
      return -1;
  }
  return r->pos;
}

struct IoFree {
  void operator()(AVIOContext* io) const {
    av_freep(static_cast<void*>(&io->buffer));
    avio_context_free(&io);
  }
};
struct InputClose {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ScaleFree {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};

Error avError(std::string_view what, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return Error{std::string(what) + ": " + text, {}};
}

// The clockwise turn the container asks for (phones store portrait video as turned landscape).
int rotationOf(const AVStream* stream) {
  const std::uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
  if (matrix == nullptr) return 0;
  const double counterClockwise = av_display_rotation_get(reinterpret_cast<const std::int32_t*>(matrix));
  if (std::isnan(counterClockwise)) return 0;
  const int turn = static_cast<int>(std::lround(-counterClockwise / 90.0)) % 4;
  return (turn + 4) % 4 * 90;
}

// The frame at about one second (half the length for shorter videos), else the last one decoded.
Result<std::unique_ptr<AVFrame, FrameFree>> posterFrame(AVFormatContext* format, int index,
                                                        AVCodecContext* codec) {
  AVStream* stream = format->streams[index];
  std::int64_t target = AV_TIME_BASE;  // in AV_TIME_BASE units
  if (format->duration > 0 && format->duration < 2 * target) target = format->duration / 2;
  const std::int64_t targetPts = av_rescale_q(target, AV_TIME_BASE_Q, stream->time_base);
  const std::int64_t start = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
  if (av_seek_frame(format, index, start + targetPts, AVSEEK_FLAG_BACKWARD) >= 0)
    avcodec_flush_buffers(codec);

  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  std::unique_ptr<AVFrame, FrameFree> kept(av_frame_alloc());
  if (!packet || !frame || !kept) return Error{"out of memory", {}};
  bool haveFrame = false;
  int frames = 0;
  bool draining = false;
  for (int packets = 0; packets < kMaxPackets; ++packets) {
    if (!draining) {
      const int read = av_read_frame(format, packet.get());
      if (read < 0) {
        draining = true;
        avcodec_send_packet(codec, nullptr);
      } else {
        const bool ours = packet->stream_index == index;
        const int sent = ours ? avcodec_send_packet(codec, packet.get()) : 0;
        av_packet_unref(packet.get());
        if (sent < 0 && sent != AVERROR(EAGAIN)) continue;
      }
    }
    while (true) {
      const int got = avcodec_receive_frame(codec, frame.get());
      if (got == AVERROR(EAGAIN)) break;
      if (got < 0) {
        if (haveFrame) return kept;
        return avError("decode", got);
      }
      av_frame_unref(kept.get());
      av_frame_move_ref(kept.get(), frame.get());
      haveFrame = true;
      const std::int64_t pts = kept->best_effort_timestamp;
      if (pts == AV_NOPTS_VALUE || pts - start >= targetPts || ++frames >= kMaxFrames) return kept;
    }
  }
  if (haveFrame) return kept;
  return Error{"no frame", {}};
}

}  // namespace

Result<Thumbnail> videoThumbnail(int fd, int width, MediaKind kind) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error{"fstat", std::error_code(errno, std::generic_category())};
  Reader reader{fd, 0, st.st_size};
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBuffer));
  if (buffer == nullptr) return Error{"out of memory", {}};
  std::unique_ptr<AVIOContext, IoFree> io(
      avio_alloc_context(buffer, kIoBuffer, 0, &reader, readPacket, nullptr, seekTo));
  if (!io) {
    av_free(buffer);
    return Error{"out of memory", {}};
  }
  AVFormatContext* opened = avformat_alloc_context();
  if (opened == nullptr) return Error{"out of memory", {}};
  opened->pb = io.get();
  opened->flags |= AVFMT_FLAG_CUSTOM_IO;
  // Only the demuxers of the kind the name says: a picture or playlist dressed as a video is refused.
  opened->format_whitelist = av_strdup(demuxersFor(kind));
  if (opened->format_whitelist == nullptr || *opened->format_whitelist == '\0') {
    avformat_free_context(opened);
    return Error{"not a video kind", {}};
  }
  // On failure avformat_open_input frees the context itself.
  if (const int err = avformat_open_input(&opened, nullptr, nullptr, nullptr); err < 0)
    return avError("open", err);
  std::unique_ptr<AVFormatContext, InputClose> format(opened);
  if (const int err = avformat_find_stream_info(format.get(), nullptr); err < 0) return avError("probe", err);

  const AVCodec* decoder = nullptr;
  const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
  if (index < 0 || decoder == nullptr) return Error{"no video stream", {}};
  AVStream* stream = format->streams[index];
  std::unique_ptr<AVCodecContext, CodecFree> codec(avcodec_alloc_context3(decoder));
  if (!codec) return Error{"out of memory", {}};
  if (Status fits = checkPixels(stream->codecpar->width, stream->codecpar->height); !fits)
    return fits.error();
  if (const int err = avcodec_parameters_to_context(codec.get(), stream->codecpar); err < 0)
    return avError("codec", err);
  codec->max_pixels = kMaxDecodePixels;  // frames larger than the header said are refused too
  codec->thread_count = 1;               // one job, one thread: the pool's bound is the CPU bound
  if (const int err = avcodec_open2(codec.get(), decoder, nullptr); err < 0) return avError("codec", err);

  Result<std::unique_ptr<AVFrame, FrameFree>> frame = posterFrame(format.get(), index, codec.get());
  if (!frame) return frame.error();
  const AVFrame& f = **frame;
  if (f.width <= 0 || f.height <= 0) return Error{"empty frame", {}};

  // Square pixels at the asked width (never wider than the frame); the turn comes after.
  double aspect = static_cast<double>(f.width) / f.height;
  if (f.sample_aspect_ratio.num > 0 && f.sample_aspect_ratio.den > 0) aspect *= av_q2d(f.sample_aspect_ratio);
  const int rotation = rotationOf(stream);
  const bool sideways = rotation == 90 || rotation == 270;
  // The width asked for is the upright picture's: a sideways frame is scaled by its height.
  const int displayWidth = sideways ? f.height : static_cast<int>(std::lround(f.height * aspect));
  const int outWidth = std::min(width, displayWidth);
  int w = 0;
  int h = 0;
  if (sideways) {
    h = outWidth;
    w = std::max(1, static_cast<int>(std::lround(h * aspect)));
  } else {
    w = outWidth;
    h = std::max(1, static_cast<int>(std::lround(w / aspect)));
  }
  std::unique_ptr<SwsContext, ScaleFree> scale(
      sws_getContext(f.width, f.height, static_cast<AVPixelFormat>(f.format), w, h, AV_PIX_FMT_RGB24,
                     SWS_BICUBIC, nullptr, nullptr, nullptr));
  if (!scale) return Error{"unsupported pixel format", {}};
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
  std::uint8_t* planes[4] = {rgb.data(), nullptr, nullptr, nullptr};
  int strides[4] = {w * 3, 0, 0, 0};
  sws_scale(scale.get(), f.data, f.linesize, 0, f.height, planes, strides);

  std::unique_ptr<VipsImage, Unref> image(
      vips_image_new_from_memory(rgb.data(), rgb.size(), w, h, 3, VIPS_FORMAT_UCHAR));
  if (!image) return vipsError("frame");
  if (rotation != 0) {
    VipsImage* turned = nullptr;
    const VipsAngle angle = rotation == 90    ? VIPS_ANGLE_D90
                            : rotation == 180 ? VIPS_ANGLE_D180
                                              : VIPS_ANGLE_D270;
    if (vips_rot(image.get(), &turned, angle, nullptr) != 0) return vipsError("rotate");
    image.reset(turned);
  }
  return encode(image.get());
}

}  // namespace qv::thumbs
