/*
 * Two marks climb the file: writeback is started up to the first and waited for up to the second.
 */
#include "inbox/writeback.hpp"

#include <fcntl.h>

namespace qv {

void WritebackPacer::wrote(int fd, std::int64_t size) {
  if (size - writebackFrom_ < kWindow) return;
  ::sync_file_range(fd, writebackFrom_, size - writebackFrom_, SYNC_FILE_RANGE_WRITE);
  writebackFrom_ = size;
  // Starting from 0, a size of 72 MiB waits for the first 8 MiB; at 64 MiB nothing is waited for
  // yet.
  if (const std::int64_t upTo = writebackFrom_ - kLag; upTo > writtenTo_) {
    ::sync_file_range(fd, writtenTo_, upTo - writtenTo_,
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    writtenTo_ = upTo;
  }
}

}  // namespace qv
