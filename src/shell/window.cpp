#include "shell/window.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "core/platform.hpp"
#include "shell/event_hub.hpp"
#include "shell/session.hpp"
#include "shell/ui_origin.hpp"

extern char** environ;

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

// Starts `argv` without a shell and without waiting; a thread of its own reaps the child. The
// child gets default handling of SIGPIPE back (this process ignores it).
void spawnDetached(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t reset;
  sigemptyset(&reset);
  sigaddset(&reset, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &reset);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return;  // no browser opener: the address is on standard output anyway
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// SIGINT/SIGTERM in headless mode: the handler writes one byte into a pipe that RunWindow's
// thread reads. Handlers (unlike a blocked signal mask) are not handed down to launched programs.
// The descriptor is a plain static because a signal handler can reach nothing else.
int stopPipeWrite = -1;

extern "C" void onStopSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(stopPipeWrite, &byte, 1);
  errno = saved;
}

class StopSignals {
 public:
  StopSignals() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    stopPipeWrite = fds_[1];
    struct sigaction sa {};
    sa.sa_handler = &onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  }
  ~StopSignals() {
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    stopPipeWrite = -1;
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  void wait() {
    if (fds_[0] < 0) {
      ::pause();
      return;
    }
    pollfd p{fds_[0], POLLIN, 0};
    for (;;) {
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
      char byte = 0;
      if (::read(fds_[0], &byte, 1) == 1) return;
    }
  }

 private:
  int fds_[2] = {-1, -1};
};

// Serves until SIGINT or SIGTERM.
void runHeadless(const UiOrigin& ui, StopSignals& stop) {
  const std::string url = ui.sessionUrl();
  std::fputs((url + "\n").c_str(), stdout);
  std::fflush(stdout);
  if (haveDisplay()) spawnDetached({"xdg-open", url});
  stop.wait();
}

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
  UiOrigin ui(UiOriginOptions{std::move(settings.assets), std::move(settings.fallback), settings.bound, hub,
                              std::move(*session)});
  if (Status started = ui.start(); !started) return started.error();

  auto context = std::make_shared<WindowContext>(hub, native);
  auto startup = [hook = settings.startup, context] {
    std::thread([hook, context] { hook(context); }).detach();
  };

  if (!native) {
    startup();
    runHeadless(ui, *stop);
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
