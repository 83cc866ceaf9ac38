#pragma once
// The step every kind of upload ends with: a finished, synced UploadFile becomes a stored file.

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "inbox/upload_file.hpp"
#include "receivers/service_context.hpp"

namespace qv {

// Keeps the sender's name with `file`, then links it into the tag folder `tagDir` under its stored
// name (the sender's own, made safe, when ctx.keepNames is on; else the clock's), never replacing
// a file. Gives the name used. A sender's name that cannot be kept never fails the upload; it is
// logged once per upload folder.
Result<std::string, UploadError> publishUpload(ServiceContext& ctx, UploadFile& file, int tagDir,
                                               std::string_view clientName);

}  // namespace qv
