/*
 * Gives each calling thread a span over its own thread-local mapping; the span must not be used
 * after that thread ends.
 */
#include "http/body_buffer.hpp"

#include <sys/mman.h>

#include <memory>
#include <new>

namespace qv::http {

namespace {

class MappedBuffer {
 public:
  MappedBuffer() {
    void* p = ::mmap(nullptr, kBodyBufferSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
  }
  ~MappedBuffer() { ::munmap(data_, kBodyBufferSize); }
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;

  [[nodiscard]] std::span<char> span() const { return {data_, kBodyBufferSize}; }

 private:
  char* data_ = nullptr;
};

}  // namespace

std::span<char> bodyBuffer() {
  // If mapping fails, bad_alloc leaves this unconstructed, and the thread's next call tries again.
  thread_local MappedBuffer buffer;
  return buffer.span();
}

}  // namespace qv::http
