/*
 * Turns a file record into its JSON object, with the upload time as local RFC 3339 text, and
 * recognises video extensions from a fixed list.
 */
#include "files/file_record.hpp"

#include <array>

namespace qv {

Json toJson(const FileRecord& r) {
  Json j = Json::object();
  j["filename"] = r.filename;
  j["originalName"] = r.originalName;
  j["size"] = r.size;
  j["uploadTime"] = rfc3339(r.uploadTime);
  j["url"] = r.url;
  j["tag"] = r.tag;
  j["isVideo"] = r.isVideo;
  return j;
}

bool isVideoExt(std::string_view ext) {
  static constexpr std::array<std::string_view, 9> kVideo = {".mp4", ".mov", ".flv", ".avi", ".mkv",
                                                             ".3gp", ".wmv", ".m4v", ".webm"};
  for (std::string_view v : kVideo) {
    // The dot and the case both count: "mp4" and ".MP4" are not matched.
    if (ext == v) return true;
  }
  return false;
}

}  // namespace qv
