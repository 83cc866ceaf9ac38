#pragma once
// A lane of threads on which request handlers run and may block. Threads are made on demand up to a
// bound, reused while idle and end after a quiet spell (so an idle server keeps none, and the memory
// of the busy spell goes back to the system); jobs wait in order when every thread is busy.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace qv::http {

class HandlerPool {
 public:
  explicit HandlerPool(std::size_t maxThreads);
  ~HandlerPool();  // drops waiting jobs, waits for running ones
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  void submit(std::function<void()> job);

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  void run(Worker* self);

  const std::size_t max_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::list<Worker> workers_;               // guarded by mu_
  std::size_t live_ = 0;                    // threads not yet done
  std::size_t idle_ = 0;                    // threads waiting for a job
  bool stopping_ = false;
};

}  // namespace qv::http
