// The media types this program knows by file extension (case-insensitive).
#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "core/text.hpp"
#include "http/routing.hpp"

namespace qv::http {

namespace {
using namespace std::string_view_literals;

// Sorted by extension for the binary search below.
constexpr std::array<std::pair<std::string_view, std::string_view>, 63> kTypes = {{
    {"3g2"sv, "video/3gpp2"sv},
    {"3gp"sv, "video/3gpp"sv},
    {"7z"sv, "application/x-7z-compressed"sv},
    {"aac"sv, "audio/aac"sv},
    {"amr"sv, "audio/amr"sv},
    {"apk"sv, "application/vnd.android.package-archive"sv},
    {"avi"sv, "video/x-msvideo"sv},
    {"avif"sv, "image/avif"sv},
    {"bmp"sv, "image/bmp"sv},
    {"css"sv, "text/css; charset=utf-8"sv},
    {"csv"sv, "text/csv; charset=utf-8"sv},
    {"doc"sv, "application/msword"sv},
    {"docx"sv, "application/vnd.openxmlformats-officedocument.wordprocessingml.document"sv},
    {"epub"sv, "application/epub+zip"sv},
    {"flac"sv, "audio/flac"sv},
    {"flv"sv, "video/x-flv"sv},
    {"gif"sv, "image/gif"sv},
    {"gz"sv, "application/gzip"sv},
    {"heic"sv, "image/heic"sv},
    {"heif"sv, "image/heif"sv},
    {"htm"sv, "text/html; charset=utf-8"sv},
    {"html"sv, "text/html; charset=utf-8"sv},
    {"ico"sv, "image/x-icon"sv},
    {"jpeg"sv, "image/jpeg"sv},
    {"jpg"sv, "image/jpeg"sv},
    {"js"sv, "text/javascript; charset=utf-8"sv},
    {"json"sv, "application/json"sv},
    {"log"sv, "text/plain; charset=utf-8"sv},
    {"m4a"sv, "audio/mp4"sv},
    {"m4v"sv, "video/x-m4v"sv},
    {"md"sv, "text/markdown; charset=utf-8"sv},
    {"mjs"sv, "text/javascript; charset=utf-8"sv},
    {"mkv"sv, "video/x-matroska"sv},
    {"mov"sv, "video/quicktime"sv},
    {"mp3"sv, "audio/mpeg"sv},
    {"mp4"sv, "video/mp4"sv},
    {"mpeg"sv, "video/mpeg"sv},
    {"mpg"sv, "video/mpeg"sv},
    {"oga"sv, "audio/ogg"sv},
    {"ogg"sv, "audio/ogg"sv},
    {"ogv"sv, "video/ogg"sv},
    {"opus"sv, "audio/ogg"sv},
    {"pdf"sv, "application/pdf"sv},
    {"png"sv, "image/png"sv},
    {"ppt"sv, "application/vnd.ms-powerpoint"sv},
    {"pptx"sv, "application/vnd.openxmlformats-officedocument.presentationml.presentation"sv},
    {"rar"sv, "application/vnd.rar"sv},
    {"svg"sv, "image/svg+xml"sv},
    {"tar"sv, "application/x-tar"sv},
    {"tif"sv, "image/tiff"sv},
    {"tiff"sv, "image/tiff"sv},
    {"ts"sv, "video/mp2t"sv},
    {"txt"sv, "text/plain; charset=utf-8"sv},
    {"wasm"sv, "application/wasm"sv},
    {"wav"sv, "audio/wav"sv},
    {"webm"sv, "video/webm"sv},
    {"webp"sv, "image/webp"sv},
    {"wma"sv, "audio/x-ms-wma"sv},
    {"wmv"sv, "video/x-ms-wmv"sv},
    {"xls"sv, "application/vnd.ms-excel"sv},
    {"xlsx"sv, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"sv},
    {"xml"sv, "text/xml; charset=utf-8"sv},
    {"zip"sv, "application/zip"sv},
}};

// The strict comparison rejects duplicates as well as wrong order. Extensions compare byte by
// byte, so digits come before letters and a prefix before its longer form ("avi", then "avif").
constexpr bool sortedTable() {
  for (std::size_t i = 1; i < kTypes.size(); ++i) {
    if (!(kTypes[i - 1].first < kTypes[i].first)) return false;
  }
  return true;
}
// Runs at compile time. It also catches a row removed without lowering the array size: the spare
// last entry is empty, and "zip" < "" is false.
static_assert(sortedTable(), "keep kTypes sorted");
}  // namespace

// Gives an empty string when the name has no usable extension or the table doesn't hold it, so the
// caller has to choose the fallback type.
std::string mimeTypeByExtension(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  // Only the last path element counts; otherwise the dot in "v1.2/readme" would start an
  // extension.
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const std::size_t dot = name.rfind('.');
  // The length includes the dot, so extensions of up to 7 characters pass; a longer table key
  // would never be found unless this bound grows too. "a." is refused for having nothing after the
  // dot, while ".css" counts as extension "css".
  if (dot == std::string_view::npos || dot + 1 >= name.size() || name.size() - dot > 8) return {};
  // The table keys are lower case, so the search needs a lower-cased extension. For "a.tar.GZ" it
  // is "gz".
  const std::string ext = text::asciiLower(name.substr(dot + 1));
  const auto it =
      std::lower_bound(kTypes.begin(), kTypes.end(), ext,
                       [](const auto& entry, const std::string& key) { return entry.first < key; });
  // The search gives the first key not below `ext`, which need not be equal: "jpe" lands on "jpeg"
  // and must be turned down here.
  if (it == kTypes.end() || it->first != ext) return {};
  return std::string(it->second);
}

}  // namespace qv::http
