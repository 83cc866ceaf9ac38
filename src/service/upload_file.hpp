#pragma once
// A received file on its way to the upload folder. It is written into a temporary file that has no
// name (O_TMPFILE) and is linked under its stored name only once complete and on disk, so a stored
// name always shows a whole file: an abandoned upload leaves nothing behind.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "files/rescan.hpp"  // kUploadTempPrefix: the fallback temporary file is a hidden one

namespace qv {

class UploadFile {
 public:
  struct Options {
    bool unnamed = true;  // false: always use the hidden named form (tests of the fallback)
  };

  // A new empty temporary file in `dir`; `dir` is made (0755, with parents) when it is missing.
  static Result<UploadFile> create(const std::string& dir, Options options);
  static Result<UploadFile> create(const std::string& dir) { return create(dir, Options{}); }

  UploadFile(UploadFile&& other) noexcept;
  UploadFile& operator=(UploadFile&& other) noexcept;
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;
  // Closes the file; a temporary file not yet published is gone afterwards.
  ~UploadFile();

  // Appends all of `bytes` (one write call unless the system takes less).
  Status write(std::string_view bytes);
  [[nodiscard]] std::int64_t size() const { return size_; }
  // The content on disk (fdatasync).
  Status sync();

  // Gives the file the name `makeName()` in `dir` without ever replacing an existing entry: when the
  // name is taken, `makeName` is asked again. Gives the name used. A failure that concerns the data
  // rather than the name (copying to another file system) sets *dataFault.
  Result<std::string> publish(const std::string& dir, const std::function<std::string()>& makeName,
                              bool* dataFault = nullptr);

  // The temporary path of the named form ("" for an unnamed file); for tests.
  [[nodiscard]] std::string tempPath() const;

 private:
  UploadFile(int fd, std::string dir, std::string tempName, Options options)
      : fd_(fd), dir_(std::move(dir)), tempName_(std::move(tempName)), options_(options) {}
  void close();
  Result<std::string> copyTo(const std::string& dir, const std::function<std::string()>& makeName,
                             bool* dataFault);

  int fd_ = -1;
  std::string dir_;
  std::string tempName_;  // the named form's name inside dir_
  Options options_;
  std::int64_t size_ = 0;
  std::int64_t writebackFrom_ = 0;  // where the next writeback window starts
  std::int64_t writtenTo_ = 0;      // handed to the disk up to here (durable only after sync())
  bool copy_ = false;               // already a copy made for another file system: never copy again
};

}  // namespace qv
