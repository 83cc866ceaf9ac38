#pragma once
// runWindow: the program's window shell. With a display and a build with WebKitGTK, a native
// window shows the UI origin; otherwise headless mode serves it alone and prints its address.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/bridge_table.hpp"
#include "app/shell_context.hpp"
#include "core/result.hpp"
#include "service/http/http.hpp"
#include "shell/asset_tree.hpp"

namespace qv::shell {

// A native window with a web view, provided by the program when built with one (window_gtk.cpp).
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  // Shows `url` in a window and runs the window loop on this thread until the window closes.
  // `created` runs once on this thread when the window and its web view exist.
  virtual Status run(const std::string& title, int width, int height, const std::string& url,
                     std::function<void()> created) = 0;
  // The folder dialog over the window, from any thread but the window's; blocks until the user
  // answers. "" when cancelled.
  virtual Result<std::string> chooseFolder(std::string_view title, const std::string& startDir) = 0;
  // Ends the window loop as closing the window would; from any thread (a failed start-up).
  virtual void close() = 0;
};

struct WindowSettings {
  std::string title;
  int width = 0;
  int height = 0;
  AssetTree assets;
  http::Handler fallback;
  // Runs on a thread of the shell's own while the page loads; a failure ends the run at once, and
  // then the shutdown hook does not run.
  std::function<Status(std::shared_ptr<ShellContext>)> startup;
  std::function<void()> shutdown;
  BridgeTable bridge;  // the methods the page may call
  // Opens the native window; gives nullptr when there is none to open (no display). Empty in a
  // build without the window.
  std::function<std::unique_ptr<NativeWindow>()> nativeWindow;
};

// Returns after the window closed (or, headless, after SIGINT/SIGTERM) and the shutdown hook ran,
// or after the start-up hook failed. The start-up thread is joined before it returns.
Status runWindow(WindowSettings settings);

// Whether a desktop session is there to show a window or open a browser in.
bool haveDisplay();

}  // namespace qv::shell

namespace qv::shell {
// The GTK 4 / WebKitGTK window (window_gtk.cpp, only in builds with the window): nullptr when no
// display can be opened.
std::unique_ptr<NativeWindow> openGtkWindow();
}  // namespace qv::shell
