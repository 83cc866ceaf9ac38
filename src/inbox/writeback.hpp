#pragma once
// Pushes a file that is being appended to onto the disk while it grows, so the final fdatasync has
// little left to do and a big upload never fills memory with dirty pages: each full window starts
// its writeback, and what lies more than the lag behind is waited for (a short lag would stall the
// receiving on the disk). Used by every writer of received bytes.

#include <cstdint>

namespace qv {

class WritebackPacer {
 public:
  static constexpr std::int64_t kWindow = 8 << 20;
  static constexpr std::int64_t kLag = 64 << 20;

  // `from`: the file's size when the pacing starts (a resumed file is paced from where it was).
  explicit WritebackPacer(std::int64_t from = 0) : writebackFrom_(from), writtenTo_(from) {}

  // After the file `fd` grew to `size` bytes. Advisory: a file system that cannot do this leaves
  // all of it to the final sync.
  void wrote(int fd, std::int64_t size);

 private:
  std::int64_t writebackFrom_;  // where the next writeback window starts
  std::int64_t writtenTo_;      // handed to the disk up to here (durable only after a sync)
};

}  // namespace qv
