/*
 * Takes an upload whose bytes have all arrived through to a named, durable file and then announces
 * it. store syncs the data, links the file into its tag folder, syncs the folders, and only then
 * builds the record and runs the observers on the calling thread. The constructors register the
 * digest observer first, so the hash is cached before later observers run. A failed step returns
 * early, before anyone is told.
 */
#include "inbox/inbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "core/beneath.hpp"
#include "core/platform.hpp"
#include "files/naming.hpp"

namespace qv {

namespace {

// Whether the folder at `path` is the one open as `fd` (the same folder under another name counts).
bool sameFolder(const std::string& path, int fd) {
  struct stat a {};
  struct stat b {};
  // Device and inode together identify a folder, and stat follows links, so a linked path matches
  // its target. If either call fails, the answer is false.
  return ::stat(path.empty() ? "." : path.c_str(), &a) == 0 && ::fstat(fd, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// The content is final once stored: a later question about it needs no second read.
void rememberDigest(HashCache& hashes, const StoredFile& stored) {
  struct stat st {};
  if (!stored.sha256.empty() && ::fstat(stored.fd, &st) == 0)
    hashes.put(fileKeyOf(st), std::string(stored.sha256));
}

}  // namespace

Inbox::Inbox(const PublishedText& uploadDir, Log& log) : uploadDir_(uploadDir), log_(log) {
  observe([this](StoredFile& stored) { rememberDigest(hashes_, stored); });
}

Inbox::Inbox(const PublishedText& uploadDir, Log& log, FolderSync::SyncFn sync)
    : uploadDir_(uploadDir), log_(log), folders_(std::move(sync)) {
  observe([this](StoredFile& stored) { rememberDigest(hashes_, stored); });
}

void Inbox::observe(StoreObserver observer) {
  const std::unique_lock lock(observersMu_);
  observers_.push_back(std::move(observer));
}

// The shared lock lets several uploads announce at once, so observers can run concurrently. One
// that called observe from here would wait for its own lock.
void Inbox::tell(StoredFile& stored) {
  const std::shared_lock lock(observersMu_);
  for (const StoreObserver& observer : observers_) observer(stored);
}

Result<std::string, UploadError> Inbox::link(UploadFile& file, int tagDir, std::string_view clientName) {
  // Failing to keep the sender's name is only logged; the file is still published.
  if (Status kept = file.keepSenderName(clientName); !kept) {
    // A file system without user attributes fails every file the same way: one line says it.
    const std::string folder = uploadDir_.load();
    if (senderNameFailures_.first(folder)) {
      log_.printf("无法保存原文件名: dir={} err={}", folder, kept.error().message);
    }
  }
  StoredNames names(std::string(clientName), keepNames());
  // Names are handed over as a callable, so publish can ask for another one.
  return file.publish(tagDir, [&] { return names.next(); });
}

Result<FileRecord, UploadError> Inbox::store(const ReceivedUpload& received) {
  UploadFile& file = received.file;
  // The data goes to disk before the name exists, so a power cut cannot leave a name on incomplete
  // content.
  if (Status synced = file.sync(); !synced) return uploadError(UploadFault::write, synced.error());
  Result<std::string, UploadError> name = link(file, received.tagDir, received.clientName);
  if (!name) return name.error();
  // The tag folder may itself be new, so its entry in the root is synced as well as the file's
  // entry in it.
  Status durable = folders_.syncEntry(received.root, received.tagDir);
  if (durable) durable = folders_.sync(received.tagDir);
  if (!durable) {
    // Not answered as stored, so not left to look stored.
    ::unlinkat(received.tagDir, name->c_str(), 0);
    return uploadError(UploadFault::write, durable.error());
  }

  FileRecord record;
  record.filename = *name;
  record.originalName = received.clientName;
  record.size = file.size();
  record.uploadTime = std::chrono::system_clock::now();
  record.url = fileUrl(received.tag, record.filename);
  record.tag = received.tag;
  record.isVideo = isVideoExt(extensionOf(record.filename));

  const std::string current = uploadDir_.load();
  // Captures current by reference and is itself held by reference in stored, so observers must not
  // keep it beyond their call.
  const std::function<bool()> stillCurrent = [&] { return uploadDir_.load() == current; };
  StoredFile stored{.record = record,
                    .sender = received.sender,
                    .sha256 = received.sha256,
                    .fd = file.fd(),
                    .listed = current == received.folder || sameFolder(current, received.root),
                    .stillCurrent = stillCurrent};
  tell(stored);
  return record;
}

Result<UniqueFd> openUploadFolder(const std::string& dir) {
  Result<UniqueFd> fd = openFolder(dir);
  // Only a missing folder is made again; other errors, such as denied access, go back to the
  // caller.
  if (fd || fd.error().code.value() != ENOENT) return fd;
  if (Status made = platform::makeDirs(dir); !made) return made.error();
  return openFolder(dir);
}

}  // namespace qv
