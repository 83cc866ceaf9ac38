#pragma once
// A value replaced whole by its writer and read by any thread without another lock: readers
// get the old or the new value, never a torn one.

#include <memory>
#include <mutex>
#include <string>

namespace qv {

template <class T>
class Published {
 public:
  [[nodiscard]] std::shared_ptr<T> load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void store(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

// The same for a text (upload folder, log path): empty until first stored.
class PublishedText {
 public:
  [[nodiscard]] std::string load() const {
    auto p = value_.load();
    return p ? *p : std::string();
  }
  void store(std::string value) { value_.store(std::make_shared<std::string>(std::move(value))); }

 private:
  Published<std::string> value_;
};

}  // namespace qv
