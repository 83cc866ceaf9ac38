#pragma once
// A lane of threads on which request handlers run and may block. Threads are made on demand up to a
// bound, reused while idle and end after a quiet spell (so an idle server keeps none, and the memory
// of the busy spell goes back to the system); jobs wait in order when every thread is busy.
// Some threads are kept in reserve: only jobs marked `fromFew` (peers holding few connections) may
// run on them, so peers with many connections cannot take the whole lane; those jobs go first.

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
  // `reserved` of the `maxThreads` run only jobs from peers that hold few connections.
  explicit HandlerPool(std::size_t maxThreads, std::size_t reserved = 0);
  ~HandlerPool();  // drops waiting jobs, waits for running ones
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  void submit(std::function<void()> job, bool fromFew = true);

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  void run(Worker* self);
  // A waiting job a thread may take now; guarded by mu_.
  [[nodiscard]] bool runnable() const;

  const std::size_t max_;
  const std::size_t shared_;  // threads any job may use
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> fewJobs_;   // guarded by mu_
  std::deque<std::function<void()>> manyJobs_;  // guarded by mu_
  std::size_t runningMany_ = 0;                 // guarded by mu_
  std::list<Worker> workers_;                   // guarded by mu_
  std::size_t live_ = 0;                        // threads not yet done
  std::size_t idle_ = 0;                        // threads waiting for a job
  bool stopping_ = false;
};

}  // namespace qv::http
