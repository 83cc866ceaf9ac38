// Entry point: the page assets, the one App, and the window shell that runs until the window closes.
#include <malloc.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/app.hpp"
#include "app/doctor.hpp"
#include "app/settings.hpp"
#include "core/command_line.hpp"
#include "core/i18n.hpp"
#include "core/launch.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"
#include "shell/asset_tree.hpp"
#include "shell/control_socket.hpp"
#include "shell/toolkit_locale.hpp"
#include "shell/window.hpp"
#include "shell/window_module.hpp"

namespace {

// --help and --version: exit status 1 when the text could not be written (a closed stdout, a full disk).
int printAndExit(const std::string& text) {
  return std::fputs(text.c_str(), stdout) == EOF || std::fflush(stdout) != 0 ? 1 : 0;
}

int printError(const std::string& message) {
  std::fputs(("quorvane: " + message + "\n").c_str(), stderr);
  return 1;
}

// --pause, --resume, --page: the running copy does it and its answer is printed.
int askRunningInstance(qv::cli::Request request) {
  using qv::shell::ControlCommand;
  const ControlCommand command = request == qv::cli::Request::pause    ? ControlCommand::pause
                                 : request == qv::cli::Request::resume ? ControlCommand::resume
                                                                       : ControlCommand::page;
  const std::string folder = qv::shell::controlFolder();
  if (folder.empty())
    return printError(std::string(qv::tr("未设置 XDG_RUNTIME_DIR，连不到正在运行的 Quorvane")));
  qv::Result<std::string> answer = qv::shell::sendControl(folder, command);
  if (!answer) {
    if (answer.error().code == std::errc::no_such_process)
      return printError(std::string(qv::tr("Quorvane 没有运行")));
    return printError(answer.error().message);
  }
  if (printAndExit(*answer + "\n") != 0) return 1;
  // Only an address of the program's own page goes to the opener.
  if (command == ControlCommand::page && answer->starts_with("http://127.0.0.1:") &&
      qv::shell::haveDisplay()) {
    (void)qv::openPath(*answer);
  }
  return 0;
}

// The control socket as this launch finds it: held by this run, or by another copy that was asked
// to show its window instead.
struct Control {
  std::unique_ptr<qv::shell::ControlServer> server;
  std::string note;         // for the log, once it is open
  bool handedOver = false;  // another copy took this launch over: nothing more to do
};

Control takeControl(const qv::cli::CommandLine& line, bool windowed) {
  Control control;
  const std::string folder = qv::shell::controlFolder();
  if (folder.empty()) {
    control.note = "未设置 XDG_RUNTIME_DIR，没有控制套接字：--page、--pause、--resume 连不到本程序";
    return control;
  }
  qv::Result<std::unique_ptr<qv::shell::ControlServer>> claimed = qv::shell::ControlServer::claim(folder);
  if (claimed) {
    control.server = std::move(*claimed);
    return control;
  }
  if (claimed.error().code != std::errc::resource_unavailable_try_again) {
    control.note = "控制套接字不可用: " + claimed.error().message;
    return control;
  }
  // Another copy holds it. A headless launch runs on beside it, as it always did.
  if (!windowed) {
    control.note = "另一个 Quorvane 持有控制套接字，本次独立运行";
    return control;
  }
  // Started at login while a copy runs already: that copy receives; nothing to show.
  if (line.background) {
    std::fputs(("quorvane: " + std::string(qv::tr("已经在运行")) + "\n").c_str(), stderr);
    control.handedOver = true;
    return control;
  }
  // The holder may have the lock and not yet listen: a moment's patience.
  qv::Result<std::string> answer =
      qv::shell::sendControl(folder, qv::shell::ControlCommand::activate, std::chrono::milliseconds(2000));
  if (answer && *answer == "shown") {
    control.handedOver = true;
  } else if (answer) {
    control.note = "另一个 Quorvane 在无窗口运行，本次独立运行";
  } else {
    control.note = "另一个 Quorvane 没有回应 (" + answer.error().message + ")，本次独立运行";
  }
  return control;
}

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): what can escape is std::bad_alloc; terminating is right
int main(int argc, char** argv) {
  // Before any thread: the language of every text this computer shows.
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread yet
  qv::setProcessLanguage(qv::languageForEnvironment([](const char* name) { return std::getenv(name); }));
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
  if (commandLine->request) return askRunningInstance(*commandLine->request);

#if defined(QV_WITH_WINDOW)
  const bool windowed = !commandLine->headless && qv::shell::haveDisplay();
#else
  const bool windowed = false;
#endif
  if (windowed) {
    // The toolkit reads these when it starts, on the window thread: set them while there is no other.
    const auto changes = qv::shell::toolkitLocale(
        qv::processLanguage(),
        [](const char* name) { return std::getenv(name); },  // NOLINT(concurrency-mt-unsafe)
        qv::shell::messagesLocaleInstalled);
    for (const qv::shell::EnvChange& change : changes) {
      // No other thread yet.
      if (change.value) {
        ::setenv(change.name.c_str(), change.value->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
      } else {
        ::unsetenv(change.name.c_str());  // NOLINT(concurrency-mt-unsafe)
      }
    }
  }
  // Before any port is bound: a launch that another copy takes over leaves no trace.
  Control control = takeControl(*commandLine, windowed);
  if (control.handedOver) return 0;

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
  if (commandLine->background) app.backgroundForThisRun();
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
    if (started && !control.note.empty()) app.log().print(control.note);
    return started;
  };
  settings.shutdown = [&] { app.shutdown(); };
  settings.headless = commandLine->headless;
  settings.startHidden = commandLine->background;
  settings.control = std::move(control.server);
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
