// Moving the upload folder while the program runs.
#include <sys/stat.h>

#include "app/app.hpp"
#include "app/settings.hpp"
#include "core/i18n.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"
#include "files/foreign_entries.hpp"
#include "files/rescan.hpp"

namespace qv {

namespace {

bool sameFolder(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

Result<std::string> App::uploadDirWarning(std::string_view path) const {
  const std::string_view trimmed = text::trimSpace(path);
  if (trimmed.empty()) return Error{std::string(tr("目录不能为空")), {}};
  Result<std::string> abs = platform::absolutePath(std::string(trimmed));
  if (!abs) return abs.error();
  if (sameFolder(*abs, platform::homeDir()))
    return std::string(
        tr("这是主目录：局域网内的设备将能查看和删除其中各子文件夹里的文件。仍要使用此目录吗？"));
  Result<std::optional<std::string>> foreign = firstForeignEntry(*abs);
  if (!foreign)
    return std::string(
        tr("无法查看该目录中的内容：局域网内的设备将能查看和删除其中各子文件夹里的文件。仍要使用此目录吗？"));
  if (!*foreign) return std::string();
  return trf(
      "该目录中已有其他文件（例如“{}"
      "”）：局域网内的设备将能查看和删除其中各子文件夹里的文件。仍要使用此目录吗？",
      **foreign);
}

Status App::setUploadDir(std::string_view path) {
  const std::string_view trimmed = text::trimSpace(path);
  if (trimmed.empty()) return Error{std::string(tr("目录不能为空")), {}};
  Result<std::string> abs = platform::absolutePath(std::string(trimmed));
  if (!abs) return abs.error();
  const std::string dir = *abs;
  if (Status made = platform::makeDirs(dir); !made) return wrap(tr("无法创建目录: "), made.error());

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

Result<Json> App::chooseUploadDir() {
  std::shared_ptr<ShellContext> shell = shell_.load();
  if (!shell) return Error{std::string(tr("应用尚未就绪")), {}};
  Result<std::string> chosen = shell->chooseFolder(tr("选择文件保存目录"), uploadDir_.load());
  if (!chosen) return chosen.error();
  if (text::trimSpace(*chosen).empty()) return Json(std::string());
  // A folder of the person's own is switched to only after the page asked (SetUploadDir).
  Result<std::string> warning = uploadDirWarning(*chosen);
  if (!warning) return warning.error();
  if (!warning->empty()) return jsonMap({{"path", *chosen}, {"warning", *warning}});
  if (Status switched = setUploadDir(*chosen); !switched) return switched.error();
  return Json(uploadDir_.load());
}

}  // namespace qv
