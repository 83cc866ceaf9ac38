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

// What the window's own controls (its tray menu, a notification's buttons) ask of the program;
// each may be empty. All run on the window thread.
struct WindowActions {
  std::function<void()> created;               // once, when the window and its web view exist
  std::function<void()> openFolder;            // "打开文件夹", "打开保存目录"
  std::function<void(bool paused)> setPaused;  // "暂停接收", "继续接收"
  std::function<std::string()> phoneAddress;   // the tray's tooltip: the address a phone opens
};

struct WindowOptions {
  std::string title;
  int width = 0;
  int height = 0;
  std::string url;
  bool hidden = false;  // start with the window not shown (started at login: the tray only)
};

// A native window with a web view.
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  // Shows `options.url` in a window and runs the window loop on this thread until the window
  // closes for good (closed while not in the background, or "退出").
  virtual Status run(const WindowOptions& options, WindowActions actions) = 0;
  // The folder dialog over the window, from any thread but the window's; blocks until the user
  // answers. "" when cancelled.
  virtual Result<std::string> chooseFolder(std::string_view title, const std::string& startDir) = 0;
  // Ends the window loop as closing the window would; from any thread (a failed start-up).
  virtual void close() = 0;
  // Shows the window and brings it to the front (another launch of the program); from any thread.
  virtual void present() = 0;
  // Whether closing the window hides it and the program keeps receiving; from any thread.
  virtual void setBackground(bool background) = 0;
  // Receiving was paused or resumed: the tray shows it; from any thread.
  virtual void setPaused(bool paused) = 0;
  // A file was stored; from any thread, never waits. While the window is not focused, the files of
  // a burst make one desktop notification; files from this computer itself make none.
  virtual void fileReceived(const ReceivedFile& file) = 0;
};

// What the module asks of the program: links leaving the page go to the desktop's browser through
// the program's own launcher. And what it is told: the program's language (its tag and catalogue
// as Language::json() gives them), as the module has no catalogues of its own.
struct WindowHost {
  std::function<Status(const std::string& url)> openInBrowser;
  std::string languageTag;
  std::string languageJson;
};

inline constexpr std::string_view kWindowModuleFile = "quorvane-window.so";
// The module and the program are always built together; this catches a stale module left beside a
// newer program. Raise it whenever NativeWindow or WindowHost change.
inline constexpr int kWindowModuleVersion = 3;
// The module's two exported symbols: its version (an int) and the factory.
inline constexpr const char* kWindowModuleVersionSymbol = "qv_window_module_version";
inline constexpr const char* kWindowModuleFactorySymbol = "qv_window_module_open";
// The factory: a window (owned by the caller, delete it before the module goes), or nullptr when no
// display can be opened. `host` outlives the window.
using WindowModuleFactory = NativeWindow*(const WindowHost* host);

}  // namespace qv::shell
