#pragma once
// Where received bytes become a received file, whichever way they came (a multipart form, a
// resumable upload, the LocalSend receiver): one store step puts it on disk, named and durable,
// then tells the observers of stored files (the recent list, the log, thumbnails, the page, the
// shell), so every file is recorded and announced the same way. The inbox also keeps what storing
// needs between uploads: folder syncs, the naming choice, the free-space floor, new tags per peer
// and the digests of stored files.

#include <atomic>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/folder_sync.hpp"
#include "core/log.hpp"
#include "core/published.hpp"
#include "core/result.hpp"
#include "core/seen_once.hpp"
#include "core/unique_fd.hpp"
#include "files/file_record.hpp"
#include "inbox/free_space.hpp"
#include "inbox/hash_cache.hpp"
#include "inbox/new_tags.hpp"
#include "inbox/tag_folder.hpp"
#include "inbox/upload_file.hpp"

namespace qv {

// A file whose bytes have all arrived, ready to be stored.
struct ReceivedUpload {
  UploadFile& file;           // every byte written
  const std::string& folder;  // the upload folder it was received into, as a path
  int root = -1;              // that folder, open
  int tagDir = -1;            // its tag folder, open
  std::string tag;            // cleaned
  std::string clientName;     // as the client named it, reduced to a name
  std::string sha256;         // the digest when it was computed while writing, else ""
  std::string_view sender;    // the peer's host
};

// A file just stored, as its observers are told of it.
struct StoredFile {
  const FileRecord& record;
  std::string_view sender;  // the peer's host
  std::string_view sha256;  // "" when not computed while writing
  int fd = -1;              // the stored file, open
  // Whether the file is listed and shown: at first, whether its folder is still the upload folder.
  // After a folder switch the file is stored (the client's success is true) but listed nowhere,
  // since its URL would not lead to it. The recent list's observer clears it when a switch came
  // before the record could be added; the observers after it then keep quiet.
  bool listed = false;
  // Whether the upload folder is still the one it was when the file was stored.
  const std::function<bool()>& stillCurrent;
};

using StoreObserver = std::function<void(StoredFile& stored)>;

class Inbox {
 public:
  Inbox(const PublishedText& uploadDir, Log& log);
  // With a stand-in for the folder syncs (tests).
  Inbox(const PublishedText& uploadDir, Log& log, FolderSync::SyncFn sync);
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // Told of every file stored, in the order added (the digest cache first), on the storing
  // thread. Added while the program is composed; an observer never adds another.
  void observe(StoreObserver observer);

  // fdatasync; the sender's name kept with the file; linked into its tag folder under its stored
  // name (the sender's own made safe with keepNames, else the clock's), never replacing a file;
  // then the name and the tag folder's own entry synced, since the answer says the file is there
  // and it must outlast a power cut. Only then are the observers told. On failure no observer is
  // told and no name is left. Gives the record.
  Result<FileRecord, UploadError> store(const ReceivedUpload& received);

  // Folder syncs shared by the requests that changed the same folder at once: a success answer
  // waits for the names it made or removed to be on disk.
  FolderSync& folders() { return folders_; }
  // The digests of received files (/api/have).
  HashCache& hashes() { return hashes_; }

  // Store received files under the sender's own name (made safe) instead of the clock's.
  [[nodiscard]] bool keepNames() const { return keepNames_.load(); }
  void setKeepNames(bool on) { keepNames_.store(on); }

  // Bytes every upload leaves free on the upload folder's file system (minFreeMiB; 0: no floor).
  [[nodiscard]] std::int64_t minFreeBytes() const { return minFreeBytes_.load(); }
  void setMinFreeBytes(std::int64_t bytes) { minFreeBytes_.store(bytes); }
  // The floor as set now, for a file that already holds `from` bytes.
  [[nodiscard]] SpaceFloor spaceFloor(std::int64_t from = 0) const {
    return SpaceFloor(minFreeBytes(), from);
  }

  // New tag folders per peer address and hour, on every way in (tag_folder.hpp).
  bool admitTag(int root, const std::string& tag, std::string_view peer) {
    return qv::admitTag(newTags_, root, tag, peer);
  }
  Result<UniqueFd, TagFolderFault> tagFolderFor(int root, const std::string& tag, std::string_view peer) {
    return qv::tagFolderFor(newTags_, root, tag, peer);
  }

 private:
  Result<std::string, UploadError> link(UploadFile& file, int tagDir, std::string_view clientName);
  void tell(StoredFile& stored);

  const PublishedText& uploadDir_;
  Log& log_;
  FolderSync folders_;
  HashCache hashes_{kHashCacheLimit};
  NewTags newTags_;
  std::atomic<bool> keepNames_{false};
  std::atomic<std::int64_t> minFreeBytes_{kDefaultMinFreeMiB * kMiB};
  // Upload folders where the sender's name could not be kept with a file: logged once each.
  SeenOnce senderNameFailures_;
  std::shared_mutex observersMu_;
  std::vector<StoreObserver> observers_;  // guarded by observersMu_
};

// The upload folder, made again when it was removed while the program runs. The folder itself may
// be a link the user chose.
Result<UniqueFd> openUploadFolder(const std::string& dir);

}  // namespace qv
