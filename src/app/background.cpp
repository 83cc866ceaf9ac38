// Switching `background` from the page: the window's close button hides it from now on, and saved.
#include "app/app.hpp"
#include "app/settings.hpp"

namespace qv {

Status App::setBackground(bool on) {
  background_.store(on);
  log_.printf("关闭窗口后继续接收: {}", on ? "开启" : "关闭");
  // A run started at login stays in the background whatever the switch says.
  if (std::shared_ptr<ShellContext> shell = shell_.load()) shell->backgroundChanged(backgroundForRun_ || on);
  // As with keepNames: a settings file that cannot be written keeps the switch for this run.
  if (Status saved = updateAppConfig([on](appConfig& c) { c.background = on; }); !saved)
    log_.printf("保存设置失败: {}", saved.error().message);
  return {};
}

}  // namespace qv
