#pragma once
// Optional parts of the program built as shared modules beside it (the window, the thumbnailer), so a
// run that does not need them maps none of their libraries. A module is looked up only next to the
// program: `<program dir>/<name>` in the build tree, `<program dir>/../lib/quorvane/<name>` when
// installed; never through a path from the environment or a request.

#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace qv {

// The path of `fileName` beside the program (the places above), or an error saying why not.
Result<std::string> findBesideProgram(std::string_view fileName);

class Module {
 public:
  Module() = default;
  Module(Module&& other) noexcept;
  Module& operator=(Module&& other) noexcept;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  ~Module();

  // Opens the module called `fileName` (e.g. "quorvane-window.so") from the places above.
  static Result<Module> load(std::string_view fileName);

  // The address of the C symbol `name`, or an error naming it.
  [[nodiscard]] Result<void*> symbol(const char* name) const;
  // The C function `name`, typed: module.function<Fn>("qv_window_create").
  template <class Fn>
  [[nodiscard]] Result<Fn*> function(const char* name) const {
    Result<void*> address = symbol(name);
    if (!address) return address.error();
    return reinterpret_cast<Fn*>(*address);  // NOLINT: dlsym's documented use
  }

  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  Module(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  void* handle_ = nullptr;
  std::string path_;
};

}  // namespace qv
