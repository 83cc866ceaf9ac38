// Entry point: the page assets, the one App, and the window shell that runs until the window closes.
#include <csignal>
#include <cstdlib>

#include "app/app.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"
#include "shell/asset_tree.hpp"
#include "shell/window.hpp"

int main() {
  // A peer that goes away mid-reply must give a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The HTTP engine sizes its connection cap from this limit; the default soft 1024 is far below
  // what the hard limit allows.
  qv::platform::raiseFileLimit();

  qv::Result<qv::shell::AssetTree> assets = qv::shell::AssetTree::builtIn().sub("frontend/dist");
  if (!assets) {
    qv::Logger stderrLog;  // no log file is open yet: standard error
    stderrLog.printf("embed frontend/dist: {}", assets.error().message);
    return 1;
  }

  std::unique_ptr<qv::App> app = qv::NewApp();
  qv::App* self = app.get();

  qv::shell::WindowSettings settings;
  settings.title = "Quorvane";
  settings.width = 1280;
  settings.height = 800;
  settings.assets = std::move(*assets);
  settings.fallback = app->fallbackHandler();
  settings.startup = [self](std::shared_ptr<qv::ShellContext> context) { self->startup(std::move(context)); };
  settings.shutdown = [self] { self->shutdown(); };
  settings.bridge = app->bridgeTable();
#if defined(QV_WITH_WINDOW)
  settings.nativeWindow = [] { return qv::shell::openGtkWindow(); };
#endif

  if (qv::Status ran = qv::shell::RunWindow(std::move(settings)); !ran) {
    app->log.printf("Error: {}", ran.error().message);
  }
  // Workers that were not stopped (the client sweep, connections still draining) may still touch
  // the App: it lives until the process ends.
  (void)app.release();
  return 0;
}
