#pragma once
// What the LAN endpoints need, and nothing more. The composition (App) owns the components named
// here and builds one context for all endpoints; a test builds its own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/log.hpp"
#include "core/published.hpp"
#include "core/result.hpp"
#include "core/throttle.hpp"
#include "files/recent_files.hpp"
#include "inbox/inbox.hpp"
#include "net/address_book.hpp"
#include "receivers/client_registry.hpp"
#include "receivers/lan/tus_registry.hpp"
#include "thumbs/thumbs.hpp"

namespace qv {

struct ServiceContext {
  // Hands received files to the inbox and registers the context's own observers of stored files:
  // the recent list, the log line, the tile's thumbnail. The composition adds the page's event and
  // the shell's notice after them.
  ServiceContext(const PublishedText& uploadDir, const std::atomic<std::int64_t>& port, RecentFiles& files,
                 ClientRegistry& clients, Log& log,
                 std::function<Status(const std::string& folder)> openFolder);
  ServiceContext(const ServiceContext&) = delete;
  ServiceContext& operator=(const ServiceContext&) = delete;

  // Read anew by every request: a folder switch takes effect at once.
  const PublishedText& uploadDir;
  const std::atomic<std::int64_t>& port;  // the HTTP port; 0 until chosen
  RecentFiles& files;
  ClientRegistry& clients;
  Log& log;
  // Shows a folder in the desktop's file manager.
  std::function<Status(const std::string& folder)> openFolder;
  // "/open-dir" runs openFolder at most once per 2 s: any peer may call it, and a person never
  // needs two windows that fast. Holds the folder opened or the failure to start the opener.
  Throttle<Result<std::string>> openDirLaunches{std::chrono::seconds(2)};
  // Where every way in stores what it received, and what storing keeps between uploads.
  Inbox inbox{uploadDir, log};
  // Resumable uploads not finished yet (/tus/): state of the endpoint itself, shared by its requests.
  TusUploads tus{};
  // The thumbnail cache and the workers that fill it (/thumbs/); the App stops them.
  Thumbs thumbs{};
  // Receiving paused by the user: uploads are refused for now, discovery is silent, LocalSend
  // declines. Never saved: a new run receives.
  std::atomic<bool> paused{false};
  // The addresses phones may be told, the advertised one among them; a watcher keeps it current.
  AddressBook addresses{};
};

}  // namespace qv
