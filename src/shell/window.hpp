#pragma once
// runWindow: the program's window shell. With a display and a build with WebKitGTK, a native
// window shows the UI origin and notifications tell of received files; otherwise (or when asked)
// headless mode serves the UI origin alone and prints the addresses and the received files.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/bridge_table.hpp"
#include "app/shell_context.hpp"
#include "core/result.hpp"
#include "http/http.hpp"
#include "shell/asset_tree.hpp"
#include "shell/control_socket.hpp"
#include "shell/native_window.hpp"

namespace qv::shell {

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
  BridgeTable bridge;     // the methods the page may call
  bool headless = false;  // no window even with a display
  // The service as a person reaches it; asked once start-up succeeded (headless mode prints it).
  std::function<ServiceSummary()> summary;
  // Shows the upload folder in the desktop's file manager.
  std::function<void()> openUploadDir;
  // Pauses or resumes receiving (the tray, another launch with --pause or --resume).
  std::function<void(bool paused)> setPaused;
  // Start with no window shown (started at login): the tray only.
  bool startHidden = false;
  // Opens the native window (openWindowModule); gives nullptr when there is none to open (no
  // display, no module). Empty in a build without the window.
  std::function<std::unique_ptr<NativeWindow>()> nativeWindow;
  // The control socket this run holds (null when another copy holds it or there is none): other
  // launches show the window, pause, resume or get a new desktop link through it.
  std::unique_ptr<ControlServer> control;
};

// Headless mode when `settings.headless` is set, or there is no display or no window to open.
// Returns after the window closed (or, headless, after SIGINT/SIGTERM) and the shutdown hook ran,
// or after the start-up hook failed. The start-up thread is joined before it returns.
Status runWindow(WindowSettings settings);

// Whether a desktop session is there to show a window or open a browser in.
bool haveDisplay();

}  // namespace qv::shell
