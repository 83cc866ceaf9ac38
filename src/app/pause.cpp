// Pausing and resuming receiving: one switch the receivers read, and word of it to the shell and the page.
#include "app/app.hpp"

namespace qv {

void App::setPaused(bool paused) {
  if (service_.paused.exchange(paused) == paused) return;
  log_.print(paused ? "已暂停接收" : "已继续接收");
  if (std::shared_ptr<ShellContext> shell = shell_.load()) shell->pausedChanged(paused);
  emit("pausedChanged", Json::array({paused}));
}

}  // namespace qv
