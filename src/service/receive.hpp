#pragma once
// The steps every received file takes once its bytes are in, whichever way it came (/upload, the
// LocalSend receiver): one place, so every file lands, is listed, logged and announced alike.

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/unique_fd.hpp"
#include "files/file_record.hpp"
#include "service/service_context.hpp"
#include "service/upload_file.hpp"

namespace qv {

// The upload folder, made again when it was removed while the program runs. The folder itself may
// be a link the user chose.
Result<UniqueFd> openUploadFolder(const std::string& dir);

// A complete file into the tag folder `tagDir` (made beneath the upload folder `dir`, open as
// `root`): on disk (fdatasync), linked under its stored name (publishUpload), added to the recent files while
// `dir` is still the upload folder, logged ("收到文件: …"), announced ("fileUploaded") and handed
// with its `sender` (the peer's host) to the shell's hook.
Result<FileRecord, UploadFault> publishReceived(ServiceContext& ctx, const std::string& dir, int root,
                                                int tagDir, const std::string& tag,
                                                const std::string& clientName, std::string_view sender,
                                                UploadFile& file);

}  // namespace qv
