#include "http/handler_pool.hpp"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <system_error>

namespace qv::http {

namespace {
constexpr auto kIdleLife = std::chrono::seconds(30);
}

HandlerPool::HandlerPool(std::size_t maxThreads, std::size_t reserved)
    : max_(maxThreads == 0 ? 1 : maxThreads), shared_(reserved < max_ ? max_ - reserved : 1) {}

HandlerPool::~HandlerPool() {
  std::list<Worker> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    fewJobs_.clear();
    manyJobs_.clear();
  }
  wake_.notify_all();
  {
    std::lock_guard lock(mu_);
    all.swap(workers_);
  }
  for (auto& w : all) {
    if (w.thread.joinable()) w.thread.join();
  }
}

bool HandlerPool::runnable() const {
  return !fewJobs_.empty() || (!manyJobs_.empty() && runningMany_ < shared_);
}

void HandlerPool::submit(std::function<void()> job, bool fromFew) {
  std::unique_lock lock(mu_);
  if (stopping_) return;
  (fromFew ? fewJobs_ : manyJobs_).push_back(std::move(job));
  // Jobs a thread may take now; one from a peer with many connections beyond the shared threads
  // waits until one of that kind ends.
  const std::size_t takeable =
      fewJobs_.size() + std::min(manyJobs_.size(), shared_ > runningMany_ ? shared_ - runningMany_ : 0);
  if (!fromFew && runningMany_ >= shared_) return;
  if (takeable <= idle_) {
    lock.unlock();
    wake_.notify_one();
    return;
  }
  if (live_ >= max_) return;  // taken by the next thread that frees up
  // Join threads that ended after an idle spell before making a new one.
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  Worker& w = workers_.emplace_back();
  try {
    w.thread = std::thread([this, self = &w] { run(self); });
    ++live_;
  } catch (const std::system_error&) {
    workers_.pop_back();  // the job waits for a running thread
  }
}

void HandlerPool::run(Worker* self) {
  // sendfile(2) to a peer that went away raises SIGPIPE in the writing thread.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    const bool got = wake_.wait_for(lock, kIdleLife, [&] { return stopping_ || runnable(); });
    --idle_;
    if (stopping_ || !got) break;
    const bool few = !fewJobs_.empty();
    auto& from = few ? fewJobs_ : manyJobs_;
    auto job = std::move(from.front());
    from.pop_front();
    if (!few) ++runningMany_;
    lock.unlock();
    job();
    job = nullptr;  // release what the job holds before waiting again
    lock.lock();
    if (!few) {
      --runningMany_;
      if (runnable()) wake_.notify_one();  // a job that waited for a shared thread may go now
    }
  }
  // The last thread of a lane gone quiet: the buffers of the busy spell are free in the allocator's
  // arenas, which keep them resident; hand them back so an idle server is small again. Before the
  // thread counts as done, so a submit() that joins done threads never waits for it.
  if (!stopping_ && live_ == 1) {
    lock.unlock();
    ::malloc_trim(0);
    lock.lock();
  }
  self->done = true;
  --live_;
}

}  // namespace qv::http
