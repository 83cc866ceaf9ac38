/*
 * Sorts files into media kinds by two independent routes: a table lookup on the extension and a
 * ladder of signature tests on the leading bytes. Both return nothing when no entry matches, so a
 * caller can compare the two answers. The resulting kind feeds isVideoKind and demuxersFor, which
 * have to agree on what counts as a video. No state is kept and no file is opened here.
 */
#include "core/media_kind.hpp"

#include <array>
#include <string>
#include <utility>

#include "core/text.hpp"

namespace qv {

namespace {

// Keys are lower case and include the dot, because mediaKindOfName lowers the extension and
// compares from the dot on. The array size must match the entries: a larger number would leave
// blank keys that map to jpeg, the zero value.
constexpr std::array<std::pair<std::string_view, MediaKind>, 22> kByExtension = {{
    {".jpg", MediaKind::jpeg},      {".jpeg", MediaKind::jpeg},    {".jpe", MediaKind::jpeg},
    {".jfif", MediaKind::jpeg},     {".png", MediaKind::png},      {".gif", MediaKind::gif},
    {".webp", MediaKind::webp},     {".heic", MediaKind::heif},    {".heif", MediaKind::heif},
    {".avif", MediaKind::heif},     {".tif", MediaKind::tiff},     {".tiff", MediaKind::tiff},
    {".bmp", MediaKind::bmp},       {".mp4", MediaKind::isoMedia}, {".mov", MediaKind::isoMedia},
    {".m4v", MediaKind::isoMedia},  {".3gp", MediaKind::isoMedia}, {".mkv", MediaKind::matroska},
    {".webm", MediaKind::matroska}, {".avi", MediaKind::avi},      {".flv", MediaKind::flv},
    {".wmv", MediaKind::asf},
}};

// Major brands of ISO files that hold still pictures (HEIF, AVIF); any other brand is a movie.
constexpr std::array<std::string_view, 10> kPictureBrands = {"heic", "heix", "heim", "heis", "hevc",
                                                             "hevx", "mif1", "msf1", "avif", "avis"};
// The first box of a QuickTime file written before "ftyp" existed.
constexpr std::array<std::string_view, 5> kOldMovieBoxes = {"moov", "mdat", "wide", "free", "skip"};

// The length test comes first so a short head gives false instead of a read past its end; "WEBP"
// at 8 needs 12 bytes.
bool startsWith(std::span<const unsigned char> head, std::string_view magic, std::size_t at = 0) {
  if (head.size() < at + magic.size()) return false;
  for (std::size_t i = 0; i < magic.size(); ++i) {
    // Without the cast, a signed char holding 0xFF would compare as -1 against 255 and never
    // match.
    if (head[at + i] != static_cast<unsigned char>(magic[i])) return false;
  }
  return true;
}

template <std::size_t N>
bool anyAt(std::span<const unsigned char> head, const std::array<std::string_view, N>& words,
           std::size_t at) {
  for (const std::string_view w : words) {
    if (startsWith(head, w, at)) return true;
  }
  return false;
}

}  // namespace

bool isVideoKind(MediaKind kind) {
  return kind == MediaKind::isoMedia || kind == MediaKind::matroska || kind == MediaKind::avi ||
         kind == MediaKind::flv || kind == MediaKind::asf;
}

std::optional<MediaKind> mediaKindOfName(std::string_view fileName) {
  // The folder part is cut first, so a dot in a folder name is not taken for an extension:
  // "in.d/Shot.JPG" gives "Shot.JPG", then ".jpg", then jpeg, while "in.d/shot" gives nothing.
  const std::size_t slash = fileName.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  // A leading dot marks a hidden file, so ".jpg" alone has no extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string ext = text::asciiLower(base.substr(dot));
  for (const auto& [e, kind] : kByExtension) {
    if (ext == e) return kind;
  }
  return std::nullopt;
}

std::optional<MediaKind> mediaKindOfBytes(std::span<const unsigned char> head) {
  using namespace std::string_view_literals;
  if (startsWith(head, "\xFF\xD8\xFF"sv)) return MediaKind::jpeg;
  if (startsWith(head, "\x89PNG\r\n\x1A\n"sv)) return MediaKind::png;
  if (startsWith(head, "GIF87a"sv) || startsWith(head, "GIF89a"sv)) return MediaKind::gif;
  // RIFF is a container shared by WebP and AVI; the form type that tells them apart follows the
  // four-byte size, at offset 8.
  if (startsWith(head, "RIFF"sv) && startsWith(head, "WEBP"sv, 8)) return MediaKind::webp;
  if (startsWith(head, "RIFF"sv) && startsWith(head, "AVI "sv, 8)) return MediaKind::avi;
  // The sv suffix keeps the zero byte in the length. As a plain C string, the first mark would end
  // after three characters and the second after two.
  if (startsWith(head, "II*\0"sv) || startsWith(head, "MM\0*"sv)) return MediaKind::tiff;
  // Two letters are weak evidence, so at least the 14 bytes of a BMP file header must be there
  // too.
  if (startsWith(head, "BM"sv) && head.size() >= 14) return MediaKind::bmp;
  if (startsWith(head, "\x1A\x45\xDF\xA3"sv)) return MediaKind::matroska;
  if (startsWith(head, "FLV\x01"sv)) return MediaKind::flv;
  if (startsWith(head, "\x30\x26\xB2\x75\x8E\x66\xCF\x11"sv)) return MediaKind::asf;
  // An ISO box starts with a four-byte length, so its type is at 4 and the major brand at 8. A
  // head that ends before the brand is complete counts as isoMedia.
  if (startsWith(head, "ftyp"sv, 4))
    return anyAt(head, kPictureBrands, 8) ? MediaKind::heif : MediaKind::isoMedia;
  if (anyAt(head, kOldMovieBoxes, 4)) return MediaKind::isoMedia;
  return std::nullopt;
}

const char* demuxersFor(MediaKind kind) {
  switch (kind) {
    case MediaKind::isoMedia:
      return "mov,mp4,m4a,3gp,3g2,mj2";
    case MediaKind::matroska:
      return "matroska,webm";
    case MediaKind::avi:
      return "avi";
    case MediaKind::flv:
      return "flv,live_flv";
    case MediaKind::asf:
      return "asf";
    // A new video kind needs its own case above, or it ends up here with the pictures' empty list.
    default:
      return "";
  }
}

}  // namespace qv
