#include "service/http/handler_pool.hpp"

#include <malloc.h>
#include <pthread.h>

#include <chrono>
#include <csignal>
#include <system_error>

namespace qv::http {

namespace {
constexpr auto kIdleLife = std::chrono::seconds(30);
}

HandlerPool::HandlerPool(std::size_t maxThreads) : max_(maxThreads == 0 ? 1 : maxThreads) {}

HandlerPool::~HandlerPool() {
  std::list<Worker> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    jobs_.clear();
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

void HandlerPool::submit(std::function<void()> job) {
  std::unique_lock lock(mu_);
  if (stopping_) return;
  jobs_.push_back(std::move(job));
  if (jobs_.size() <= idle_) {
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
    const bool got = wake_.wait_for(lock, kIdleLife, [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_ || !got) break;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // release what the job holds before waiting again
    lock.lock();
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
