#include "files/rescan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "core/text.hpp"
#include "files/naming.hpp"

namespace qv {

namespace {

WallTime modTime(const struct stat& st) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

struct Entry {
  std::string name;
  struct stat st;
  bool ok;
};

class Walker {
 public:
  explicit Walker(std::vector<RescanCandidate>& out) : out_(out) {}

  // `path` is the folder on disk, `rel` its path below the upload folder ("" for the folder itself).
  void walkFolder(const std::string& path, const std::string& rel) {
    std::vector<Entry> entries;
    {
      DIR* d = ::opendir(path.c_str());
      if (d == nullptr) return;  // a folder that cannot be listed is skipped whole
      const int fd = ::dirfd(d);
      bool failed = false;
      for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);  // NOLINT(concurrency-mt-unsafe): no other thread uses d
        if (e == nullptr) {
          failed = errno != 0;
          break;
        }
        const std::string_view n(e->d_name);
        if (n == "." || n == "..") continue;
        Entry entry{std::string(n), {}, false};
        entry.ok = ::fstatat(fd, e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) == 0;
        entries.push_back(std::move(entry));
      }
      ::closedir(d);
      if (failed) return;
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    for (const Entry& e : entries) {
      if (!e.ok) continue;
      const std::string childRel = rel.empty() ? e.name : rel + '/' + e.name;
      // Only what a peer can reach is listed: tag folders directly in the upload folder and the
      // regular files directly in them. A tile for anything else (a link, a deeper folder, a file
      // of a folder the user chose that held other things) could never load.
      const UploadPathKind kind = uploadPathKind(childRel);
      if (kind == UploadPathKind::tagFolder && S_ISDIR(e.st.st_mode)) {
        walkFolder(path + '/' + e.name, childRel);
        continue;
      }
      if (kind != UploadPathKind::receivedFile || !S_ISREG(e.st.st_mode)) continue;
      // A log file left in a tag folder stays out, as the upload folder's own log does.
      if (text::equalsIgnoreAsciiCase(extensionOf(e.name), ".log")) continue;
      out_.push_back({childRel, static_cast<std::int64_t>(e.st.st_size), modTime(e.st)});
    }
  }

 private:
  std::vector<RescanCandidate>& out_;
};

}  // namespace

std::vector<RescanCandidate> collectCandidates(const std::string& uploadDir) {
  std::vector<RescanCandidate> found;
  // The upload folder itself may be a link to a folder; links below it are not followed.
  struct stat st {};
  if (uploadDir.empty() || ::stat(uploadDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return found;
  Walker(found).walkFolder(uploadDir, "");
  return found;
}

void sortNewestFirst(std::vector<RescanCandidate>& c, std::size_t keep) {
  // The exchange procedure: pass i exchanges position i with every later, strictly newer one.
  // Positions below i never change after pass i, so the first `keep` passes fix the first `keep`
  // positions exactly as the full procedure would.
  const std::size_t passes = std::min(keep, c.size());
  for (std::size_t i = 0; i < passes; ++i) {
    for (std::size_t j = i + 1; j < c.size(); ++j) {
      if (c[j].modified > c[i].modified) std::swap(c[i], c[j]);
    }
  }
}

FileRecord recordFor(const RescanCandidate& c) {
  FileRecord r;
  const std::size_t slash = c.rel.rfind('/');
  r.tag = slash == std::string::npos ? std::string(kDefaultTag) : c.rel.substr(0, slash);
  r.filename = slash == std::string::npos ? c.rel : c.rel.substr(slash + 1);
  r.originalName = r.filename;
  r.size = c.size;
  r.uploadTime = c.modified;
  r.url = std::string(kFilesPrefix) + c.rel;
  r.isVideo = isVideoExt(text::toLower(extensionOf(r.filename)));
  return r;
}

std::optional<std::string> senderNameOf(const std::string& path) {
  char value[kSenderNameLimit + 1];
  // lgetxattr: a link put in the file's place is not followed. A longer value fails with ERANGE.
  const ssize_t n = ::lgetxattr(path.c_str(), kSenderNameAttr, value, sizeof value);
  if (n <= 0) return std::nullopt;
  return senderNameFromAttr(std::string_view(value, static_cast<std::size_t>(n)));
}

std::vector<FileRecord> rescanRecords(const std::string& uploadDir) {
  std::vector<RescanCandidate> found = collectCandidates(uploadDir);
  sortNewestFirst(found, kRecentFilesLimit);
  if (found.size() > kRecentFilesLimit) found.resize(kRecentFilesLimit);
  std::vector<FileRecord> records;
  records.reserve(found.size());
  for (const RescanCandidate& c : found) {
    FileRecord r = recordFor(c);
    // Read for the kept few only: the walk itself stays one stat per entry.
    if (std::optional<std::string> sender = senderNameOf(uploadDir + '/' + c.rel)) {
      r.originalName = std::move(*sender);
    }
    records.push_back(std::move(r));
  }
  return records;
}

void loadFilesFromDisk(RecentFiles& files, const std::string& uploadDir, Log& log) {
  std::vector<FileRecord> records = rescanRecords(uploadDir);
  if (records.empty()) return;
  const std::size_t count = records.size();
  files.replace(std::move(records));
  log.printf("从磁盘恢复文件记录: {} 个", count);
}

}  // namespace qv
