#pragma once
// What the LAN endpoints need, and nothing more. The composition (App) owns the components named
// here and builds one context for all endpoints; a test builds its own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/folder_sync.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/published.hpp"
#include "core/result.hpp"
#include "core/seen_once.hpp"
#include "core/throttle.hpp"
#include "files/recent_files.hpp"
#include "inbox/free_space.hpp"
#include "inbox/hash_cache.hpp"
#include "inbox/new_tags.hpp"
#include "net/address_book.hpp"
#include "receivers/client_registry.hpp"
#include "receivers/lan/tus_registry.hpp"
#include "thumbs/thumbs.hpp"

namespace qv {

struct ServiceContext {
  // Read anew by every request: a folder switch takes effect at once.
  const PublishedText& uploadDir;
  const std::atomic<std::int64_t>& port;  // the HTTP port; 0 until chosen
  RecentFiles& files;
  ClientRegistry& clients;
  Log& log;
  // Sends an event to the page ("fileUploaded"); may be empty.
  std::function<void(std::string_view name, const Json& values)> emit;
  // Shows a folder in the desktop's file manager.
  std::function<Status(const std::string& folder)> openFolder;
  // "/open-dir" runs openFolder at most once per 2 s: any peer may call it, and a person never
  // needs two windows that fast. Holds the folder opened or the failure to start the opener.
  Throttle<Result<std::string>> openDirLaunches{std::chrono::seconds(2)};
  // Told of every file stored, with the sender's address (the host of the peer), for the desktop
  // side's own notice of it; the page's event carries only the record. May be empty.
  std::function<void(const FileRecord& record, std::string_view sender)> received{};
  // Store received files under the sender's own name (made safe) instead of the clock's.
  std::atomic<bool> keepNames{false};
  // Upload folders where the sender's name could not be kept with a file: logged once each.
  SeenOnce senderNameFailures{};
  // Resumable uploads not finished yet (/tus/), and the digests of received files (/api/have):
  // state of the endpoints themselves, shared by their requests.
  TusUploads tus{};
  HashCache hashes{kHashCacheLimit};
  // New tag folders per peer address and hour, on every way in (tag_folder.hpp).
  NewTags newTags{};
  // Bytes every upload leaves free on the upload folder's file system (minFreeMiB; 0: no floor).
  std::atomic<std::int64_t> minFreeBytes{kDefaultMinFreeMiB * kMiB};
  // Folder syncs shared by the requests that changed the same folder at once: a success answer
  // waits for the names it made or removed to be on disk.
  FolderSync folders{};
  // The thumbnail cache and the workers that fill it (/thumbs/); the App stops them.
  Thumbs thumbs{};
  // The addresses phones may be told, the advertised one among them; a watcher keeps it current.
  AddressBook addresses{};
};

}  // namespace qv
