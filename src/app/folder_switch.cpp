// Moving the upload folder while the program runs.
#include "app/app.hpp"
#include "core/platform.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "files/rescan.hpp"

namespace qv {

Status App::setUploadDir(std::string_view path) {
  const std::string_view trimmed = text::trimSpace(path);
  if (trimmed.empty()) return Error{"目录不能为空", {}};
  Result<std::string> abs = platform::absolutePath(std::string(trimmed));
  if (!abs) return abs.error();
  const std::string dir = *abs;
  if (Status made = platform::makeDirs(dir); !made) return wrap("无法创建目录: ", made.error());

  uploadDir_.store(dir);

  // The log moves with the folder; when it cannot be opened there it stays where it was.
  if (Status moved = log_.moveTo(platform::joinClean(dir, std::string(kLogFileName))); !moved)
    log_.printf("切换日志目录失败: {}", moved.error().message);

  // A settings file that cannot be written keeps the new folder for this run only.
  if (Status saved = updateAppConfig([&](appConfig& c) { c.uploadDir = dir; }); !saved)
    log_.printf("保存目录配置失败: {}", saved.error().message);

  files_.clear();
  loadFilesFromDisk(files_, dir, log_);

  log_.printf("保存目录已切换: {}", dir);
  log_.printf("日志文件: {}", log_.path());

  emit("uploadDirChanged", Json::array({dir}));
  return {};
}

Result<std::string> App::chooseUploadDir() {
  std::shared_ptr<ShellContext> shell = shell_.load();
  if (!shell) return Error{"应用尚未就绪", {}};
  Result<std::string> chosen = shell->chooseFolder("选择文件保存目录", uploadDir_.load());
  if (!chosen) return chosen.error();
  if (text::trimSpace(*chosen).empty()) return std::string();
  if (Status switched = setUploadDir(*chosen); !switched) return switched.error();
  return uploadDir_.load();
}

}  // namespace qv
