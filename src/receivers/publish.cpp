#include "receivers/publish.hpp"

#include "files/naming.hpp"

namespace qv {

Result<std::string, UploadError> publishUpload(ServiceContext& ctx, UploadFile& file, int tagDir,
                                               std::string_view clientName) {
  if (Status kept = file.keepSenderName(clientName); !kept) {
    // A file system without user attributes fails every file the same way: one line says it.
    const std::string folder = ctx.uploadDir.load();
    if (ctx.senderNameFailures.first(folder)) {
      ctx.log.printf("无法保存原文件名: dir={} err={}", folder, kept.error().message);
    }
  }
  StoredNames names(std::string(clientName), ctx.keepNames.load());
  return file.publish(tagDir, [&] { return names.next(); });
}

}  // namespace qv
