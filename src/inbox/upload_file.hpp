#pragma once
// A received file on its way to the upload folder. It is written into a temporary file that has no
// name (O_TMPFILE) and is linked under its stored name only once complete and on disk, so a stored
// name always shows a whole file: an abandoned upload leaves nothing behind. Folders are given as
// descriptors (see core/beneath.hpp), so no link planted in the upload folder can move the file.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/unique_fd.hpp"
#include "files/rescan.hpp"  // kUploadTempPrefix: the fallback temporary file is a hidden one
#include "inbox/free_space.hpp"
#include "inbox/writeback.hpp"

namespace qv {

// What a failed step of a received file concerns: its place in the folder (creating or naming it),
// its bytes (writing, syncing, copying them), or the disk's room for them (full, or the free-space
// floor reached). The upload answers "create failed", "write failed" or "insufficient storage".
enum class UploadFault { create, write, space };

struct UploadError {
  UploadFault fault;
  Error error;
};

// `kind`, unless the failure was the disk being full: then UploadFault::space.
UploadError uploadError(UploadFault kind, Error e);

class UploadFile {
 public:
  struct Options {
    bool unnamed = true;  // false: always use the hidden named form (tests of the fallback)
    // Bytes the file may not take from its file system's free space: a write that crosses it
    // fails with ENOSPC. 0: only the disk's own end.
    std::int64_t keepFree = 0;
  };

  // A new empty temporary file in the folder `dir` (a descriptor, which the file keeps a copy of).
  static Result<UploadFile> create(int dir, Options options);
  static Result<UploadFile> create(int dir) { return create(dir, Options{}); }
  // A file already written and synced elsewhere, named `name` in the folder `dir` (the staged part
  // of a resumable upload), `size` bytes long, to be published like a new one; removed when this
  // goes away unpublished.
  static UploadFile adopt(UniqueFd fd, UniqueFd dir, std::string name, std::int64_t size);

  UploadFile(UploadFile&& other) noexcept;
  UploadFile& operator=(UploadFile&& other) noexcept;
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;
  // Closes the file; a temporary file not yet published is gone afterwards.
  ~UploadFile();

  // Appends all of `bytes` (one write call unless the system takes less). A full disk or the
  // floor reached fails with ENOSPC.
  Status write(std::string_view bytes);
  [[nodiscard]] std::int64_t size() const { return size_; }
  [[nodiscard]] int fd() const { return fd_.get(); }
  // The content on disk (fdatasync; nothing to do for an adopted file not written since).
  Status sync();

  // Keeps the sender's file name with the file (files/naming.hpp: kSenderNameAttr), so it survives
  // a restart; a copy to another file system carries it too. Called before publish(), so the
  // name is there as soon as the file is. A file system without user attributes refuses it: the
  // file is then stored without (an empty name sets nothing).
  Status keepSenderName(std::string_view clientName);

  // Gives the file the name `makeName()` in the folder `dir` (a descriptor) without ever replacing
  // an existing entry: when the name is taken, `makeName` is asked again. Gives the name used. A
  // failure to copy the bytes to another file system is a write fault, every other one a create
  // fault.
  Result<std::string, UploadError> publish(int dir, const std::function<std::string()>& makeName);

  // The temporary name of the named form inside its folder ("" for an unnamed file); for tests.
  [[nodiscard]] const std::string& tempName() const { return tempName_; }

 private:
  UploadFile(UniqueFd fd, UniqueFd dir, std::string tempName, Options options)
      : fd_(std::move(fd)),
        dir_(std::move(dir)),
        tempName_(std::move(tempName)),
        options_(options),
        floor_(options.keepFree) {}
  void close();
  Result<std::string, UploadError> copyTo(int dir, std::string first,
                                          const std::function<std::string()>& makeName);

  UniqueFd fd_;
  UniqueFd dir_;            // the folder of the temporary file
  std::string tempName_;    // the named form's name inside dir_
  std::string senderName_;  // the attribute's value, once kept
  Options options_;
  std::int64_t size_ = 0;
  WritebackPacer pacer_;
  SpaceFloor floor_;
  bool copy_ = false;    // already a copy made for another file system: never copy again
  bool synced_ = false;  // every byte written is on disk
};

}  // namespace qv
