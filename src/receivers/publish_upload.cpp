#include "receivers/publish_upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/beneath.hpp"
#include "core/platform.hpp"
#include "files/naming.hpp"
#include "receivers/lan/endpoints.hpp"
#include "receivers/publish.hpp"

namespace qv {

namespace {

// Whether the folder at `path` is the one open as `fd` (the same folder under another name counts).
bool sameFolder(const std::string& path, int fd) {
  struct stat a {};
  struct stat b {};
  return ::stat(path.empty() ? "." : path.c_str(), &a) == 0 && ::fstat(fd, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

}  // namespace

Result<UniqueFd> openUploadFolder(const std::string& dir) {
  Result<UniqueFd> fd = openFolder(dir);
  if (fd || fd.error().code.value() != ENOENT) return fd;
  if (Status made = platform::makeDirs(dir); !made) return made.error();
  return openFolder(dir);
}

Result<FileRecord, UploadError> publishReceived(ServiceContext& ctx, const ReceivedUpload& received) {
  UploadFile& file = received.file;
  if (Status synced = file.sync(); !synced) return uploadError(UploadFault::write, synced.error());

  Result<std::string, UploadError> stored = publishUpload(ctx, file, received.tagDir, received.clientName);
  if (!stored) return stored.error();
  // The answer says the file is there: its name, and its tag folder's, must outlast a power cut.
  Status durable = ctx.folders.syncEntry(received.root, received.tagDir);
  if (durable) durable = ctx.folders.sync(received.tagDir);
  if (!durable) {
    // Not answered as stored, so not left to look stored.
    ::unlinkat(received.tagDir, stored->c_str(), 0);
    return uploadError(UploadFault::write, durable.error());
  }

  // The content is final now: a later question about it needs no second read.
  struct stat st {};
  if (!received.sha256.empty() && ::fstat(file.fd(), &st) == 0)
    ctx.hashes.put(fileKeyOf(st), received.sha256);

  FileRecord record;
  record.filename = *stored;
  record.originalName = received.clientName;
  record.size = file.size();
  record.uploadTime = std::chrono::system_clock::now();
  record.url = fileUrl(received.tag, record.filename);
  record.tag = received.tag;
  record.isVideo = isVideoExt(extensionOf(record.filename));
  // After a folder switch the file lies in a folder that is no longer served: it is stored (the
  // client's success is true) but listed nowhere, since its URL would not lead to it.
  const std::string current = ctx.uploadDir.load();
  const bool listed = (current == received.folder || sameFolder(current, received.root)) &&
                      ctx.files.addIf(record, [&] { return ctx.uploadDir.load() == current; });
  ctx.log.printf("收到文件: tag={} name={} size={}", received.tag, record.originalName, record.size);
  // The tile's picture is made now, so the page's tile and toast find it ready.
  if (listed) makeThumbnailAhead(ctx, file.fd(), record.filename, record.size);
  if (listed && ctx.emit) ctx.emit("fileUploaded", Json::array({toJson(record)}));
  if (ctx.received) ctx.received(record, received.sender);
  return record;
}

}  // namespace qv
