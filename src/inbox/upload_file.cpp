#include "inbox/upload_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>

#include "files/naming.hpp"

namespace qv {

namespace {

constexpr int kNameAttempts = 100;
// A kept name may be taken by every numbered copy before the clock names come.
constexpr int kPublishAttempts = kMaxNumberedCopy + kNameAttempts;

std::string randomSuffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char raw[8] = {};
  if (::getrandom(raw, sizeof raw, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof raw)) {
    auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    t ^= static_cast<std::uint64_t>(::getpid()) << 32;
    for (auto& b : raw) {
      b = static_cast<unsigned char>(t);
      t = t * 6364136223846793005ULL + 1442695040888963407ULL;
    }
  }
  std::string s;
  for (unsigned char b : raw) s += kChars[b % (sizeof kChars - 1)];
  return s;
}

int openUnnamed(int dir) {
  return ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
}

// Gives an unnamed file its first name in `dir`; fails with EEXIST when the name is taken.
int linkUnnamed(int fd, int dir, const std::string& name) {
  if (::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT && errno != EPERM) return -1;  // ENOENT: no CAP_DAC_READ_SEARCH
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  return ::linkat(AT_FDCWD, proc, dir, name.c_str(), AT_SYMLINK_FOLLOW);
}

// renameat() that never replaces an entry; fails with EEXIST when the target exists.
int renameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to) {
  if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
  // No RENAME_NOREPLACE here (NFS, some FUSE): claim the name first, then replace the claim.
  const int claim = ::openat(toDir, to.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (claim < 0) return -1;
  ::close(claim);
  if (::renameat(fromDir, from.c_str(), toDir, to.c_str()) == 0) return 0;
  const int err = errno;
  ::unlinkat(toDir, to.c_str(), 0);
  errno = err;
  return -1;
}

}  // namespace

Result<UploadFile> UploadFile::create(int dir, Options options) {
  UniqueFd ownDir(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!ownDir) return Error::fromErrno("open temporary file", errno);

  if (options.unnamed) {
    UniqueFd fd(openUnnamed(dir));
    if (fd) return UploadFile(std::move(fd), std::move(ownDir), {}, options);
    // EISDIR: a kernel without O_TMPFILE; EOPNOTSUPP/EINVAL: a file system without it.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return Error::fromErrno("open temporary file", errno);
    }
  }

  for (int i = 0; i < kNameAttempts; ++i) {
    std::string name = std::string(kUploadTempPrefix) + randomSuffix() + ".part";
    UniqueFd fd(::openat(dir, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd) return UploadFile(std::move(fd), std::move(ownDir), std::move(name), options);
    if (errno != EEXIST) return Error::fromErrno("open " + name, errno);
  }
  return Error{"open temporary file: no free name", {}};
}

UploadFile UploadFile::adopt(UniqueFd fd, UniqueFd dir, std::string name, std::int64_t size) {
  UploadFile file(std::move(fd), std::move(dir), std::move(name), Options{false});
  file.size_ = size;
  file.pacer_ = WritebackPacer(size);
  file.synced_ = true;
  return file;
}

UploadFile::UploadFile(UploadFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      dir_(std::move(other.dir_)),
      tempName_(std::exchange(other.tempName_, {})),
      senderName_(std::move(other.senderName_)),
      options_(other.options_),
      size_(other.size_),
      pacer_(other.pacer_),
      floor_(other.floor_),
      copy_(other.copy_),
      synced_(other.synced_) {}

UploadFile& UploadFile::operator=(UploadFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::move(other.fd_);
    dir_ = std::move(other.dir_);
    tempName_ = std::exchange(other.tempName_, {});
    senderName_ = std::move(other.senderName_);
    options_ = other.options_;
    size_ = other.size_;
    pacer_ = other.pacer_;
    floor_ = other.floor_;
    copy_ = other.copy_;
    synced_ = other.synced_;
  }
  return *this;
}

UploadFile::~UploadFile() {
  close();
}

void UploadFile::close() {
  if (!tempName_.empty()) {
    ::unlinkat(dir_.get(), tempName_.c_str(), 0);
    tempName_.clear();
  }
  fd_.reset();
  dir_.reset();
}

Status UploadFile::write(std::string_view bytes) {
  synced_ = false;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("write", errno);
    }
    if (n == 0) return Error::fromErrno("write", EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
    size_ += n;
  }
  pacer_.wrote(fd_.get(), size_);
  if (!floor_.stillAbove(fd_.get(), size_)) return Error::fromErrno("write", ENOSPC);
  return {};
}

Status UploadFile::sync() {
  if (synced_) return {};
  if (::fdatasync(fd_.get()) != 0) return Error::fromErrno("fdatasync", errno);
  synced_ = true;
  return {};
}

Status UploadFile::keepSenderName(std::string_view clientName) {
  senderName_ = senderNameAttrValue(clientName);
  if (senderName_.empty()) return {};
  if (::fsetxattr(fd_.get(), kSenderNameAttr, senderName_.data(), senderName_.size(), 0) != 0) {
    const int err = errno;
    senderName_.clear();
    return Error::fromErrno(std::string("set ") + kSenderNameAttr, err);
  }
  return {};
}

UploadError uploadError(UploadFault kind, Error e) {
  return {isNoSpace(e) ? UploadFault::space : kind, std::move(e)};
}

namespace {
UploadError nameFault(Error e) {
  return uploadError(UploadFault::create, std::move(e));
}
UploadError dataFault(Error e) {
  return uploadError(UploadFault::write, std::move(e));
}
}  // namespace

Result<std::string, UploadError> UploadFile::publish(int dir, const std::function<std::string()>& makeName) {
  for (int i = 0; i < kPublishAttempts; ++i) {
    std::string name = makeName();
    // The system would cut the name at a NUL byte, so the file would not be where its name says; a
    // '/' would make it a path into another folder.
    if (name.find('\0') != std::string::npos || name.find('/') != std::string::npos) {
      return nameFault(Error::fromErrno("link " + name, EINVAL));
    }
    const int rc = tempName_.empty() ? linkUnnamed(fd_.get(), dir, name)
                                     : renameNoReplace(dir_.get(), tempName_, dir, name);
    if (rc == 0) {
      tempName_.clear();  // it has its final name now
      return name;
    }
    if (errno == EEXIST) continue;  // taken (the same clock reading, or a kept name): the next one
    if (errno == EXDEV && !copy_) return copyTo(dir, std::move(name), makeName);
    return nameFault(Error::fromErrno("link " + name, errno));
  }
  return nameFault(Error{"link: no free name", {}});
}

// The tag folder lies on another file system (a mount point inside the upload folder): copy into a
// temporary file there, then publish that one, under `first` (the name just tried) if it is free.
Result<std::string, UploadError> UploadFile::copyTo(int dir, std::string first,
                                                    const std::function<std::string()>& makeName) {
  Result<UploadFile> there = create(dir, options_);
  if (!there) return nameFault(there.error());
  off_t offset = 0;
  while (offset < size_) {
    const ssize_t n =
        ::sendfile(there->fd_.get(), fd_.get(), &offset, static_cast<std::size_t>(size_ - offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return dataFault(Error::fromErrno("copy", n < 0 ? errno : EIO));
  }
  there->size_ = size_;
  there->copy_ = true;
  // Best effort, as on the first file system: the copy is stored with or without the name.
  if (!senderName_.empty()) (void)there->keepSenderName(senderName_);
  if (Status synced = there->sync(); !synced) return dataFault(synced.error());
  // A name sequence (a kept name, then its numbered copies) must not lose its first name.
  std::optional<std::string> pending = std::move(first);
  return there->publish(dir, [&] {
    if (!pending) return makeName();
    std::string name = std::move(*pending);
    pending.reset();
    return name;
  });
}

}  // namespace qv
