/*
 * Fans each event out to per-stream queues under one mutex and one condition variable. publish()
 * copies the text into the registered queues and wakes the threads waiting in next(). The hub
 * keeps bare pointers, so a subscription takes itself off the list under that mutex before it
 * dies.
 */
#include "shell/event_hub.hpp"

#include <algorithm>

namespace qv::shell {

EventHub::Subscription::~Subscription() {
  std::lock_guard lock(hub_->mu_);
  std::erase(hub_->subs_, this);
}

std::optional<std::string> EventHub::Subscription::next(std::chrono::milliseconds wait) {
  std::unique_lock lock(hub_->mu_);
  hub_->cv_.wait_for(lock, wait, [&] { return ended_ || !queue_.empty(); });
  // Tested before the queue, so close() also discards events still waiting.
  if (ended_) return std::nullopt;
  if (queue_.empty()) return std::string();
  std::string event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

std::unique_ptr<EventHub::Subscription> EventHub::subscribe() {
  std::unique_ptr<Subscription> sub(new Subscription(shared_from_this()));
  std::lock_guard lock(mu_);
  if (closed_) {
    sub->ended_ = true;
  } else {
    subs_.push_back(sub.get());
  }
  return sub;
}

std::string EventHub::format(std::string_view name, const Json& values) {
  // The compact JSON text never holds a line break, so it fits one data line.
  std::string text = "event: ";
  text += name;
  text += "\ndata: ";
  text += jsonText(values);
  text += "\n\n";
  return text;
}

void EventHub::publish(std::string_view name, const Json& values) {
  std::string text = format(name, values);
  {
    std::lock_guard lock(mu_);
    for (Subscription* sub : subs_) {
      if (sub->ended_) continue;
      // With 256 events waiting, the next one ends the stream instead of blocking the publisher.
      // The queue is freed at once, since next() hands out nothing after the end.
      if (sub->queue_.size() >= kQueueLimit) {
        sub->ended_ = true;
        sub->queue_.clear();
        continue;
      }
      sub->queue_.push_back(text);
    }
  }
  cv_.notify_all();
}

void EventHub::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (Subscription* sub : subs_) sub->ended_ = true;
  }
  cv_.notify_all();
}

std::size_t EventHub::subscribers() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

}  // namespace qv::shell
