#pragma once
// Errors as values: every operation that can fail gives a Result, never throws across modules.

#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace qv {

// A failure: its full message text, and the system cause when there is one (kept so a caller can
// still recognise it after the message was wrapped).
struct Error {
  std::string message;
  std::error_code code;

  // The failure of a system call: "<what>: <strerror>", keeping errno.
  static Error fromErrno(std::string_view what, int err);
  static Error fromCode(std::string_view what, std::error_code ec);
};

// "prefix" + the cause's message, keeping the cause's code (the "%w" of the log texts).
Error wrap(std::string_view prefix, const Error& cause);

// A value or the failure `E` (an Error unless a caller needs to tell kinds of failure apart).
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  [[nodiscard]] const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)), failed_(true) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  [[nodiscard]] const E& error() const { return error_; }

 private:
  E error_{};
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace qv
