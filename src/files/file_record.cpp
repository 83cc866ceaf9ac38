#include "files/file_record.hpp"

#include <array>

namespace qv {

Json toJson(const FileRecord& r) {
  Json j = Json::object();
  j["filename"] = r.Filename;
  j["originalName"] = r.OriginalName;
  j["size"] = r.Size;
  j["uploadTime"] = rfc3339(r.UploadTime);
  j["url"] = r.URL;
  j["tag"] = r.Tag;
  j["isVideo"] = r.IsVideo;
  return j;
}

bool isVideoExt(std::string_view ext) {
  static constexpr std::array<std::string_view, 9> kVideo = {".mp4", ".mov", ".flv", ".avi", ".mkv",
                                                             ".3gp", ".wmv", ".m4v", ".webm"};
  for (std::string_view v : kVideo) {
    if (ext == v) return true;
  }
  return false;
}

}  // namespace qv
