// Placeholder until the recent-files list lands.
#include "app/app.hpp"

namespace qv {
Json toJson(const FileRecord&) { return Json::object(); }
bool isVideoExt(std::string_view) { return false; }
std::vector<FileRecord> App::GetFiles() const { return {}; }
Status App::DeleteFile(std::string_view) { return {}; }
void App::addFileRecord(FileRecord) {}
void App::clearFiles() {}
void App::replaceFiles(std::vector<FileRecord>) {}
void App::loadFilesFromDisk() {}
}  // namespace qv
