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
  std::string filename;      // stored name
  std::string originalName;  // as the client named it
  std::int64_t size = 0;
  WallTime uploadTime;
  std::string url;  // "/files/" + tag + "/" + filename
  std::string tag;
  bool isVideo = false;
};

// {"filename","originalName","size","uploadTime","url","tag","isVideo"} in this order.
Json toJson(const FileRecord& r);

// True for exactly .mp4 .mov .flv .avi .mkv .3gp .wmv .m4v .webm (already lower-cased).
bool isVideoExt(std::string_view ext);

}  // namespace qv
