#pragma once
// The upload-folder rescan: the newest received files as records, and its pieces.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "core/timefmt.hpp"
#include "files/file_record.hpp"
#include "files/recent_files.hpp"

namespace qv {

// Names of hidden temporary files of uploads in progress start with this; the rescan skips them.
inline constexpr std::string_view kUploadTempPrefix = ".quorvane-upload-";

// A file found below the upload folder.
struct RescanCandidate {
  std::string rel;  // path below the upload folder, '/' between the elements
  std::int64_t size = 0;
  WallTime modified;
};

// The received files a peer can reach (uploadPathKind): regular files directly in the tag folders,
// tags and then names in byte order; links neither followed nor listed, hidden names (temporary
// uploads, the staging folder), ".log" files and unreadable entries skipped.
std::vector<RescanCandidate> collectCandidates(const std::string& uploadDir);

// Newest first by the exchange procedure, exact for the first `keep` positions.
void sortNewestFirst(std::vector<RescanCandidate>& candidates, std::size_t keep);

// originalName is the file's own name: the sender's name, when kept, is read by rescanRecords().
FileRecord recordFor(const RescanCandidate& candidate);

// The sender's name kept with the file at `path` (kSenderNameAttr), nullopt when it has none or
// one this program would not have written.
std::optional<std::string> senderNameOf(const std::string& path);

// The records of the newest kRecentFilesLimit files below `uploadDir`, newest first, each with
// its sender's name where one was kept.
std::vector<FileRecord> rescanRecords(const std::string& uploadDir);

// Replaces the list with what the rescan finds and logs "从磁盘恢复文件记录: N 个"; when it finds
// nothing, the list and the log are left alone.
void loadFilesFromDisk(RecentFiles& files, const std::string& uploadDir, Log& log);

}  // namespace qv
