#pragma once
// Deleting a received file: from the upload folder first, then from the recent-files list.

#include <string>
#include <string_view>

#include "core/folder_sync.hpp"
#include "core/log.hpp"
#include "core/result.hpp"
#include "files/recent_files.hpp"

namespace qv {

// Removes the received file `url` names below `uploadDir` (a regular file directly in a tag
// folder, no hidden name; no link below the folder is followed on the way), then the first record
// whose URL is exactly `url`, logging "删除文件: name=…" for it. Fails with "invalid path", "path
// escapes upload dir", "not a received file" (the log, unfinished uploads, folders, links, hidden
// or deeper paths) or the system's reason, leaving the list alone. Returns once the removal is on
// disk (`folders` syncs the folder that held it).
Status deleteReceivedFile(std::string_view url, const std::string& uploadDir, RecentFiles& files, Log& log,
                          FolderSync& folders);

}  // namespace qv
