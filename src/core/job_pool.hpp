#pragma once
// A fixed number of worker threads and a queue with a cap, in two priorities: work that someone
// waits for goes before work done ahead of time. Full means refused at once, never a longer wait,
// so a burst of such work cannot pile up behind the program's other work.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qv {

class JobPool {
 public:
  // A job is called with `true` when it is dropped unrun (the pool stopped first).
  using Job = std::function<void(bool dropped)>;
  enum class Priority { waitedFor, ahead };

  // The workers start with the first job: an idle program runs none of them. With `niceness` > 0
  // they run at that lower priority, so other threads (uploads) get the processor first.
  JobPool(std::size_t workers, std::size_t queueCap, int niceness = 0)
      : workers_(workers), cap_(queueCap), niceness_(niceness) {}
  ~JobPool() { stop(); }
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;

  // False when the queue is at its cap (or the pool stopped): the job is not kept.
  bool submit(Job job, Priority priority);
  // Drops the queued jobs (each called with `true` at once), then waits for the running ones and
  // joins the workers. Later submits fail.
  void stop();

 private:
  void work(const std::stop_token& stop);

  const std::size_t workers_;
  const std::size_t cap_;
  const int niceness_;
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<Job> waited_;
  std::deque<Job> ahead_;
  bool stopped_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace qv
