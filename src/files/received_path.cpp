#include "files/received_path.hpp"

#include "core/platform.hpp"
#include "files/naming.hpp"

namespace qv {

Result<ReceivedPath> receivedPathOf(std::string_view url, const std::string& uploadDir) {
  Result<std::string> rel = relativeUploadPath(url, uploadDir);
  if (!rel) return rel.error();
  const std::string fullPath = platform::joinClean(uploadDir, *rel);

  // The path below the upload folder, without ".." (the check above proved it lies inside).
  Result<std::string> absDir = platform::absolutePath(uploadDir);
  const Result<std::string> absFull = platform::absolutePath(fullPath);
  if (!absDir || !absFull) return Error{"path escapes upload dir", {}};
  const std::size_t skip = absDir->back() == '/' ? absDir->size() : absDir->size() + 1;
  std::string below = absFull->substr(skip);
  // Checked on the path with ".." resolved: "t/../.quorvane-tus/x.info" is the staging folder's.
  if (uploadPathKind(below) != UploadPathKind::receivedFile) return Error{std::string(kNotReceivedFile), {}};
  return ReceivedPath{std::move(absDir).value(), std::move(below)};
}

}  // namespace qv
