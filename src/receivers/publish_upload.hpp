#pragma once
// The last step of every received file, whichever way it came (a multipart form, a resumable
// upload, the LocalSend receiver): on disk, named, recorded, logged and announced the same way.

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/unique_fd.hpp"
#include "files/file_record.hpp"
#include "inbox/upload_file.hpp"
#include "receivers/service_context.hpp"

namespace qv {

struct ReceivedUpload {
  UploadFile& file;           // every byte written
  const std::string& folder;  // the upload folder it was received into, as a path
  int root = -1;              // that folder, open
  int tagDir = -1;            // its tag folder, open
  std::string tag;            // cleaned
  std::string clientName;     // as the client named it, reduced to a name
  std::string sha256;         // the digest when it was computed while writing, else ""
  std::string_view sender;    // the peer's host, for the shell's notice of the file
};

// fdatasync, then the file is linked into its tag folder by publishUpload (the sender's name kept
// with it, stored under a name that never replaces another); its record goes to the front of the recent files
// (only while `folder` is still the upload folder: after a switch the file is stored but listed nowhere), the
// log gets "收到文件: …" and the page "fileUploaded", and the shell's hook gets the record and the sender.
// Gives the record.
Result<FileRecord, UploadError> publishReceived(ServiceContext& ctx, const ReceivedUpload& received);

// The upload folder, made again when it was removed while the program runs. The folder itself may
// be a link the user chose.
Result<UniqueFd> openUploadFolder(const std::string& dir);

}  // namespace qv
