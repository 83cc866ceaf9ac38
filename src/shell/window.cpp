#include "shell/window.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "core/platform.hpp"
#include "shell/event_hub.hpp"
#include "shell/headless.hpp"
#include "shell/session.hpp"
#include "shell/ui_origin.hpp"

namespace qv::shell {

namespace {

// The shell's context as App holds it: events go to every open event stream; the folder dialog
// needs the native window.
class WindowContext final : public ShellContext {
 public:
  WindowContext(std::shared_ptr<EventHub> hub, std::shared_ptr<NativeWindow> native)
      : hub_(std::move(hub)), native_(std::move(native)) {}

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
    if (!native_) return Error{"此模式下没有文件夹对话框 (no folder dialog)", {}};
    return native_->chooseFolder(title, start);
  }

 private:
  std::shared_ptr<EventHub> hub_;
  std::shared_ptr<NativeWindow> native_;
};

}  // namespace

bool haveDisplay() {
  const char* x11 = std::getenv("DISPLAY");              // NOLINT(concurrency-mt-unsafe)
  const char* wayland = std::getenv("WAYLAND_DISPLAY");  // NOLINT(concurrency-mt-unsafe)
  return (x11 && *x11) || (wayland && *wayland);
}

Status RunWindow(WindowSettings settings) {
  std::shared_ptr<NativeWindow> native;
  if (settings.nativeWindow && haveDisplay()) native = settings.nativeWindow();

  std::optional<StopSignals> stop;
  if (!native) stop.emplace();

  Result<Session> session = Session::create();
  if (!session) return session.error();
  auto hub = std::make_shared<EventHub>();
  UiOrigin ui(UiOriginOptions{std::move(settings.assets), std::move(settings.fallback),
                              std::move(settings.bridge), hub, std::move(*session)});
  if (Status started = ui.start(); !started) return started.error();

  auto context = std::make_shared<WindowContext>(hub, native);
  auto startup = [hook = settings.startup, context] {
    std::thread([hook, context] { hook(context); }).detach();
  };

  if (!native) {
    startup();
    runHeadless(ui.sessionUrl(), *stop);
    settings.shutdown();
    ui.close();
    return {};
  }

  bool created = false;
  Status ran = native->run(settings.title, settings.width, settings.height, ui.sessionUrl(), [&] {
    created = true;
    startup();
  });
  if (created) settings.shutdown();
  ui.close();
  return ran;
}

}  // namespace qv::shell
