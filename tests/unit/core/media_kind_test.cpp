// A file's kind by its name and by its first bytes: the two must agree before anything decodes it.
#include "core/media_kind.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qv {
namespace {

// The size is passed along with the pointer, so NUL bytes inside head count as data. The span only
// borrows head's bytes, which outlive the call.
std::optional<MediaKind> ofBytes(const std::string& head) {
  return mediaKindOfBytes(std::span(reinterpret_cast<const unsigned char*>(head.data()), head.size()));
}

// Letter case is ignored, and only the last extension of the last path element counts: "a.jpg.exe"
// and "dir.jpg/file" give nothing. A dot that starts the name begins no extension, so ".jpg" gives
// nothing either.
TEST(MediaKind, ByName) {
  const std::pair<std::string, std::optional<MediaKind>> cases[] = {
      {"IMG_0001.JPG", MediaKind::jpeg},
      {"a/b/photo.jpeg", MediaKind::jpeg},
      {"x.jfif", MediaKind::jpeg},
      {"shot.PNG", MediaKind::png},
      {"a.gif", MediaKind::gif},
      {"a.webp", MediaKind::webp},
      {"IMG_1.HEIC", MediaKind::heif},
      {"a.avif", MediaKind::heif},
      {"a.tiff", MediaKind::tiff},
      {"a.bmp", MediaKind::bmp},
      {"clip.MOV", MediaKind::isoMedia},
      {"a.3gp", MediaKind::isoMedia},
      {"a.webm", MediaKind::matroska},
      {"a.mkv", MediaKind::matroska},
      {"a.avi", MediaKind::avi},
      {"a.flv", MediaKind::flv},
      {"a.wmv", MediaKind::asf},
      {"notes.txt", std::nullopt},
      {"jpg", std::nullopt},
      {".jpg", std::nullopt},
      {"dir.jpg/file", std::nullopt},
      {"a.jpg.exe", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(mediaKindOfName(name), want) << name;
}

TEST(MediaKind, ByFirstBytes) {
  using namespace std::string_literals;
  // The s suffix keeps what follows a NUL; built from a plain literal, a string starting with "\0"
  // would be empty. Literals are split before "ftyp" because a hex escape takes every hex digit
  // after it: "\x18f" would be one oversized character.
  const std::pair<std::string, std::optional<MediaKind>> cases[] = {
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"s, MediaKind::jpeg},
      {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, MediaKind::png},
      {"GIF89a\x01\0"s, MediaKind::gif},
      {"RIFF\x10\0\0\0WEBPVP8 "s, MediaKind::webp},
      {"RIFF\x10\0\0\0AVI LIST"s, MediaKind::avi},
      {"\0\0\0\x18"
       "ftypheic\0\0\0\0mif1heic"s,
       MediaKind::heif},
      {"\0\0\0\x1C"
       "ftypavif\0\0\0\0"s,
       MediaKind::heif},
      {"\0\0\0\x20"
       "ftypisom\0\0\x02\0isomiso2"s,
       MediaKind::isoMedia},
      {"\0\0\0\x14"
       "ftypqt  \0\0\0\0"s,
       MediaKind::isoMedia},
      {"\0\0\0\x08wide\0\0\0\0mdat"s, MediaKind::isoMedia},
      {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81"s, MediaKind::matroska},
      {"II*\0\x08\0\0\0"s, MediaKind::tiff},
      {"MM\0*\0\0\0\x08"s, MediaKind::tiff},
      {"BM\x36\0\0\0\0\0\0\0\x36\0\0\0"s, MediaKind::bmp},
      {"FLV\x01\x05"s, MediaKind::flv},
      {"\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9"s, MediaKind::asf},
      // Too short to tell, or nothing we decode.
      {"\xFF\xD8"s, std::nullopt},
      {"BM"s, std::nullopt},
      {"\x89PNG"s, std::nullopt},
      {"RIFF\x10\0\0\0WAVEfmt "s, std::nullopt},
      {"\0\0\0\x18"
       "ftyp"s,
       MediaKind::isoMedia},
      {"<svg xmlns="s, std::nullopt},
      {""s, std::nullopt},
  };
  // PrintToString escapes unprintable bytes, so a failing row can be recognised in the output.
  for (const auto& [head, want] : cases) EXPECT_EQ(ofBytes(head), want) << testing::PrintToString(head);
}

TEST(MediaKind, OnlyVideosHaveDemuxers) {
  // Kinds are walked by number, which relies on them running from 0 without gaps and on asf being
  // the last; a kind placed after it would not be checked.
  for (int k = 0; k <= static_cast<int>(MediaKind::asf); ++k) {
    const auto kind = static_cast<MediaKind>(k);
    // The demuxer list must be empty exactly when the kind is not a video, so both directions are
    // checked at once.
    EXPECT_EQ(std::string(demuxersFor(kind)).empty(), !isVideoKind(kind)) << k;
  }
  // A picture is never read by libav's image demuxers through a video's name.
  EXPECT_EQ(std::string(demuxersFor(MediaKind::isoMedia)).find("image2"), std::string::npos);
}

}  // namespace
}  // namespace qv
