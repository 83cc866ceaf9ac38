#pragma once
// The native window and the entry point of the module that provides it (quorvane-window.so, built
// from window_gtk.cpp beside the program). Only this header is shared by the two, so the module
// needs none of the program's libraries and the program maps no GTK or WebKit library until a
// window is wanted.

#include <functional>
#include <string>
#include <string_view>

#include "app/shell_context.hpp"
#include "core/result.hpp"

namespace qv::shell {

// A native window with a web view.
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  // Shows `url` in a window and runs the window loop on this thread until the window closes.
  // `created` runs once on this thread when the window and its web view exist; `openFolder` is
  // what the notification's "打开文件夹" does.
  virtual Status run(const std::string& title, int width, int height, const std::string& url,
                     std::function<void()> created, std::function<void()> openFolder) = 0;
  // The folder dialog over the window, from any thread but the window's; blocks until the user
  // answers. "" when cancelled.
  virtual Result<std::string> chooseFolder(std::string_view title, const std::string& startDir) = 0;
  // Ends the window loop as closing the window would; from any thread (a failed start-up).
  virtual void close() = 0;
  // A file was stored; from any thread, never waits. While the window is not focused, the files of
  // a burst make one desktop notification; files from this computer itself make none.
  virtual void fileReceived(const ReceivedFile& file) = 0;
};

// What the module asks of the program: links leaving the page go to the desktop's browser through
// the program's own launcher.
struct WindowHost {
  std::function<Status(const std::string& url)> openInBrowser;
};

inline constexpr std::string_view kWindowModuleFile = "quorvane-window.so";
// The module and the program are always built together; this catches a stale module left beside a
// newer program. Raise it whenever NativeWindow or WindowHost change.
inline constexpr int kWindowModuleVersion = 1;
// The module's two exported symbols: its version (an int) and the factory.
inline constexpr const char* kWindowModuleVersionSymbol = "qv_window_module_version";
inline constexpr const char* kWindowModuleFactorySymbol = "qv_window_module_open";
// The factory: a window (owned by the caller, delete it before the module goes), or nullptr when no
// display can be opened. `host` outlives the window.
using WindowModuleFactory = NativeWindow*(const WindowHost* host);

}  // namespace qv::shell
