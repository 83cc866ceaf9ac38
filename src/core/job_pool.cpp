/*
 * Runs queued jobs on worker threads that empty waited_ before they touch ahead_. One mutex guards
 * both queues, the stop flag and the thread list. stop() takes everything out under that lock but
 * calls the dropped jobs and joins after releasing it, so a dropped job can call submit() and
 * simply gets false.
 */
#include "core/job_pool.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <utility>

namespace qv {

bool JobPool::submit(Job job, Priority priority) {
  {
    const std::scoped_lock lock(mutex_);
    // The cap covers both queues together but not the jobs already running.
    if (stopped_ || waited_.size() + ahead_.size() >= cap_) return false;
    (priority == Priority::waitedFor ? waited_ : ahead_).push_back(std::move(job));
    if (threads_.empty()) {
      for (std::size_t i = 0; i < workers_; ++i) {
        threads_.emplace_back([this](const std::stop_token& stop) { work(stop); });
      }
    }
  }
  ready_.notify_one();
  return true;
}

void JobPool::stop() {
  std::deque<Job> dropped;
  std::vector<std::jthread> threads;
  {
    const std::scoped_lock lock(mutex_);
    stopped_ = true;
    dropped = std::move(waited_);
    for (Job& j : ahead_) dropped.push_back(std::move(j));
    ahead_.clear();
    waited_.clear();
    threads = std::move(threads_);
    threads_.clear();
  }
  // Whoever waits for a dropped job hears of it now, not after the running jobs end.
  for (Job& j : dropped) j(true);
  for (std::jthread& t : threads) t.request_stop();
  ready_.notify_all();
  // A job must not call stop() itself, since its worker would then join its own thread.
  threads.clear();  // joins
}

void JobPool::work(const std::stop_token& stop) {
  // Linux applies a thread's own nice value to that thread alone.
  if (niceness_ > 0) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), niceness_);
  while (true) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      if (!ready_.wait(lock, stop, [this] { return !waited_.empty() || !ahead_.empty(); })) return;
      std::deque<Job>& from = waited_.empty() ? ahead_ : waited_;
      job = std::move(from.front());
      from.pop_front();
    }
    job(false);
  }
}

}  // namespace qv
