#pragma once
// One received file, as the lists, pages and events show it.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/timefmt.hpp"

namespace qv {

inline constexpr std::size_t kRecentFilesLimit = 50;

struct FileRecord {
  std::string Filename;
  std::string OriginalName;
  std::int64_t Size = 0;
  WallTime UploadTime;
  std::string URL;
  std::string Tag;
  bool IsVideo = false;
};

// {"filename","originalName","size","uploadTime","url","tag","isVideo"} in this order.
Json toJson(const FileRecord& r);

// True for exactly .mp4 .mov .flv .avi .mkv .3gp .wmv .m4v .webm (already lower-cased).
bool isVideoExt(std::string_view ext);

}  // namespace qv
