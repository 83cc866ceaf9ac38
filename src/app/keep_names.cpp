// Switching keepNames from the page: at once for every upload that has yet to be named, and saved.
#include "app/app.hpp"
#include "app/settings.hpp"

namespace qv {

Status App::setKeepNames(bool on) {
  service_.inbox.setKeepNames(on);
  log_.printf("保留原文件名: {}", on ? "开启" : "关闭");
  // As with the folder: a settings file that cannot be written keeps the switch for this run.
  if (Status saved = updateAppConfig([on](appConfig& c) { c.keepNames = on; }); !saved)
    log_.printf("保存设置失败: {}", saved.error().message);
  return {};
}

}  // namespace qv
