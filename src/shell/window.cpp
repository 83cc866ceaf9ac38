#include "shell/window.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

#include "core/i18n.hpp"
#include "core/launch.hpp"
#include "core/platform.hpp"
#include "shell/event_hub.hpp"
#include "shell/headless.hpp"
#include "shell/session.hpp"
#include "shell/ui_origin.hpp"

namespace qv::shell {

namespace {

// The shell's context as the program holds it: events go to every open event stream; the folder dialog
// needs the native window; a received file is a notification with a window, a line without.
class WindowContext final : public ShellContext {
 public:
  WindowContext(std::shared_ptr<EventHub> hub, std::shared_ptr<NativeWindow> native,
                std::shared_ptr<HeadlessConsole> console)
      : hub_(std::move(hub)), native_(std::move(native)), console_(std::move(console)) {}

  void fileReceived(const ReceivedFile& file) override {
    if (native_) native_->fileReceived(file);
    if (console_) console_->fileReceived(file);
  }

  void emitEvent(std::string_view name, const Json& values) override { hub_->publish(name, values); }

  Result<std::string> chooseFolder(std::string_view title, std::string_view startDir) override {
    std::string start;
    if (!startDir.empty()) {
      Result<std::string> abs = platform::absolutePath(std::string(startDir));
      if (!abs) return abs.error();
      start = *abs;
      struct stat st {};
      if (::stat(start.c_str(), &st) != 0) {
        return Error{"default directory '" + start + "' does not exist", {}};
      }
    }
    if (!native_) return Error{std::string(tr("此模式下没有文件夹对话框 (no folder dialog)")), {}};
    return native_->chooseFolder(title, start);
  }

  [[nodiscard]] bool headless() const override { return native_ == nullptr; }

  void pausedChanged(bool paused) override {
    if (native_) native_->setPaused(paused);
  }

  void backgroundChanged(bool background) override {
    if (native_) native_->setBackground(background);
  }

 private:
  std::shared_ptr<EventHub> hub_;
  std::shared_ptr<NativeWindow> native_;
  std::shared_ptr<HeadlessConsole> console_;
};

// What another launch asks through the control socket. Only showing the window works before the
// start is done; the rest needs the receivers and the page's origin running.
Result<std::string> controlRequest(ControlCommand command, NativeWindow* native,
                                   const std::atomic<bool>& ready, const WindowSettings& settings,
                                   const UiOrigin& ui) {
  if (command == ControlCommand::activate) {
    if (native == nullptr) return std::string("headless");
    native->present();
    return std::string("shown");
  }
  if (!ready.load()) return Error{std::string(tr("正在启动，请稍后再试")), {}};
  if (command == ControlCommand::page) return ui.freshSessionUrl();
  const bool pause = command == ControlCommand::pause;
  if (!settings.setPaused) return Error{std::string(tr("此程序不能暂停")), {}};
  settings.setPaused(pause);
  return std::string(pause ? tr("已暂停接收") : tr("已继续接收"));
}

}  // namespace

bool haveDisplay() {
  const char* x11 = std::getenv("DISPLAY");              // NOLINT(concurrency-mt-unsafe)
  const char* wayland = std::getenv("WAYLAND_DISPLAY");  // NOLINT(concurrency-mt-unsafe)
  return (x11 && *x11) || (wayland && *wayland);
}

Status runWindow(WindowSettings settings) {
  std::shared_ptr<NativeWindow> native;
  if (!settings.headless && settings.nativeWindow && haveDisplay()) native = settings.nativeWindow();

  std::optional<StopSignals> stop;
  std::shared_ptr<HeadlessConsole> console;
  if (!native) {
    stop.emplace();
    console = std::make_shared<HeadlessConsole>(stdout, ::isatty(STDOUT_FILENO) == 1);
  }

  Result<Session> session = Session::create();
  if (!session) return session.error();
  auto hub = std::make_shared<EventHub>();
  UiOrigin ui(UiOriginOptions{std::move(settings.assets), std::move(settings.fallback),
                              std::move(settings.bridge), hub, std::move(*session)});
  if (Status started = ui.start(); !started) return started.error();

  auto context = std::make_shared<WindowContext>(hub, native, console);
  // The start-up hook runs beside the window loop, so the page loads meanwhile; a failed start
  // ends the loop. Joined before the shutdown hook, which runs only after a start that succeeded.
  bool started = false;            // written by the start-up thread, read after it was joined
  std::atomic<bool> ready{false};  // the start succeeded: the control socket may pause and mint links
  std::jthread starter;
  const auto startup = [&] {
    starter = std::jthread([&] {
      started = static_cast<bool>(settings.startup(context));
      if (started) {
        ready.store(true);
        if (console) {
          console->started(settings.summary ? settings.summary() : ServiceSummary{}, ui.sessionUrl());
          // A desktop without the window gets the page in its browser, unless the user asked
          // for no window at all. No opener is no failure: the address was printed.
          if (!settings.headless && haveDisplay()) (void)openPath(ui.sessionUrl());
        }
        return;
      }
      if (native) {
        native->close();
      } else {
        stop->stop();
      }
    });
  };
  if (settings.control) {
    Status serving = settings.control->serve([&, window = native.get()](ControlCommand command) {
      return controlRequest(command, window, ready, settings, ui);
    });
    if (!serving) return serving.error();
  }
  const auto finish = [&] {
    // First, so that no request reaches what is being taken down.
    settings.control.reset();
    if (starter.joinable()) starter.join();
    if (started) settings.shutdown();
    ui.close();
  };

  if (!native) {
    startup();
    stop->wait();
    finish();
    return {};
  }
  WindowActions actions;
  actions.created = startup;
  actions.openFolder = [open = settings.openUploadDir] {
    if (open) open();
  };
  actions.setPaused = settings.setPaused;
  // The tray asks from the window thread: only once start-up has set everything summary() reads.
  actions.phoneAddress = [summary = settings.summary, &ready] {
    if (!summary || !ready.load()) return std::string();
    ServiceSummary now = summary();
    return now.phoneUrls.empty() ? std::string() : now.phoneUrls.front();
  };
  Status ran = native->run(
      WindowOptions{settings.title, settings.width, settings.height, ui.sessionUrl(), settings.startHidden},
      std::move(actions));
  finish();
  return ran;
}

}  // namespace qv::shell
