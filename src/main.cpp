// Entry point: the page assets, the one App, and the window shell that runs until the window closes.
#include <malloc.h>

#include <csignal>
#include <cstdio>

#include "app/app.hpp"
#include "app/doctor.hpp"
#include "app/settings.hpp"
#include "core/command_line.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"
#include "shell/asset_tree.hpp"
#include "shell/window.hpp"
#include "shell/window_module.hpp"

namespace {

// --help and --version: exit status 1 when the text could not be written (a closed stdout, a full disk).
int printAndExit(const std::string& text) {
  return std::fputs(text.c_str(), stdout) == EOF || std::fflush(stdout) != 0 ? 1 : 0;
}

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): what can escape is std::bad_alloc; terminating is right
int main(int argc, char** argv) {
  qv::Result<qv::cli::CommandLine> commandLine = qv::cli::parseCommandLine(argc, argv);
  if (!commandLine) {
    std::fputs(qv::cli::refusal(commandLine.error()).c_str(), stderr);
    return qv::cli::kUsageExit;
  }
  if (commandLine->help) return printAndExit(qv::cli::usage());
  if (commandLine->version) return printAndExit(qv::cli::versionLine());
  if (commandLine->doctor) {
    // The address the program would advertise: this run's --address, else the saved wish.
    qv::doctor::Options doctorOptions;
    if (commandLine->address) {
      doctorOptions.advertise = *commandLine->address;
      doctorOptions.advertiseSource = "--address";
    } else if (qv::Result<qv::appConfig> saved = qv::loadAppConfig(); saved) {
      doctorOptions.advertise = saved->advertise;
    }
    const qv::doctor::Report report = qv::doctor::run(doctorOptions);
    return printAndExit(qv::doctor::reportText(report)) != 0 || report.blocks ? 1 : 0;
  }
  qv::StartOptions startOptions;
  startOptions.uploadDir = commandLine->uploadDir;
  startOptions.address = commandLine->address;
  if (commandLine->port) startOptions.firstPort = *commandLine->port;

  // A peer that goes away mid-reply must give a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The HTTP engine sizes its connection cap from this limit; the default soft 1024 is far below
  // what the hard limit allows.
  qv::platform::raiseFileLimit();
  // Blocks of 1 MiB and more (decoded pictures, the JPEG encoder's tables) get pages of their own,
  // given back when freed. By default glibc raises this bar as such blocks are freed and keeps them
  // in the threads' arenas, where the thumbnail workers' previews stayed resident; the upload path's
  // buffers are smaller and unaffected. Set before any thread starts.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);  // NOLINT(concurrency-mt-unsafe): no other thread yet

  qv::Result<qv::shell::AssetTree> assets = qv::shell::AssetTree::builtIn().sub("frontend/desktop");
  if (!assets) {
    qv::Logger stderrLog;  // no log file is open yet: standard error
    stderrLog.printf("embed frontend/desktop: {}", assets.error().message);
    return 1;
  }

  qv::App app(std::move(startOptions));
  if (commandLine->keepNames) app.keepNamesForThisRun();
  // The start-up hook's outcome: set on the shell's start-up thread, which runWindow joins.
  qv::Status started;

  qv::shell::WindowSettings settings;
  settings.title = "Quorvane";
  settings.width = 1280;
  settings.height = 800;
  settings.assets = std::move(*assets);
  settings.fallback = app.fallbackHandler();
  settings.bridge = app.bridgeTable();
  settings.startup = [&](std::shared_ptr<qv::ShellContext> context) {
    started = app.startup(std::move(context));
    return started;
  };
  settings.shutdown = [&] { app.shutdown(); };
  settings.headless = commandLine->headless;
  settings.summary = [&] { return app.summary(); };
  settings.openUploadDir = [&] {
    if (qv::Status opened = app.openUploadDir(); !opened)
      app.log().printf("打开保存目录失败: {}", opened.error().message);
  };
  settings.setPaused = [&](bool paused) { app.setPaused(paused); };
#if defined(QV_WITH_WINDOW)
  settings.nativeWindow = []() -> std::unique_ptr<qv::shell::NativeWindow> {
    qv::Result<std::unique_ptr<qv::shell::NativeWindow>> window = qv::shell::openWindowModule();
    if (window) return std::move(*window);
    qv::Logger stderrLog;  // no log file is open yet: standard error
    stderrLog.printf("no window, running headless: {}", window.error().message);
    return nullptr;
  };
#endif

  const qv::Status ran = qv::shell::runWindow(std::move(settings));
  if (!started) {
    app.log().print(started.error().message);  // the line as the start made it
    return 1;
  }
  if (!ran) app.log().printf("Error: {}", ran.error().message);
  return 0;
}
