#pragma once
// Events for the page: each emitted event is queued for every open event stream, never waiting
// for any of them.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace qv::shell {

class EventHub : public std::enable_shared_from_this<EventHub> {
 public:
  // One open stream's queue. Unsubscribes when destroyed.
  class Subscription {
   public:
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // The next event as Server-Sent-Events text; "" when `wait` passed without one; nullopt once
    // the hub closed or this stream fell too far behind (the page reconnects and polls anyway).
    std::optional<std::string> next(std::chrono::milliseconds wait);

   private:
    friend class EventHub;
    explicit Subscription(std::shared_ptr<EventHub> hub) : hub_(std::move(hub)) {}
    std::shared_ptr<EventHub> hub_;  // kept alive while a stream still runs
    std::deque<std::string> queue_;  // guarded by hub_->mu_
    bool ended_ = false;             // guarded by hub_->mu_
  };

  // Events queued for one stream before it counts as dead.
  static constexpr std::size_t kQueueLimit = 256;

  // Only on a hub owned by a shared_ptr.
  std::unique_ptr<Subscription> subscribe();
  // `values` is the JSON array of the event's values.
  void publish(std::string_view name, const Json& values);
  // Ends every stream; later subscriptions end at once.
  void close();
  [[nodiscard]] std::size_t subscribers() const;

  // "event: <name>\ndata: <values>\n\n".
  static std::string format(std::string_view name, const Json& values);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Subscription*> subs_;  // guarded by mu_
  bool closed_ = false;              // guarded by mu_
};

}  // namespace qv::shell
