#pragma once
// Opens the native window from its module (quorvane-window.so beside the program), so GTK and
// WebKit are mapped only when a window is shown.

#include <memory>

#include "core/result.hpp"
#include "shell/native_window.hpp"

namespace qv::shell {

// The window, or nullptr when the module loaded but no display can be opened; an error naming the
// cause when the module is missing, cannot be loaded or is of another version.
Result<std::unique_ptr<NativeWindow>> openWindowModule();

}  // namespace qv::shell
