#pragma once
// The application object: the whole state of the running program, exactly one per process.
// Operations are defined next to the subsystem they belong to (core/, files/, service/, shell/).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/bridge_table.hpp"
#include "app/shell_context.hpp"
#include "core/json.hpp"
#include "core/launch.hpp"
#include "core/log.hpp"
#include "core/published.hpp"
#include "core/result.hpp"
#include "core/throttle.hpp"
#include "files/file_record.hpp"
#include "files/recent_files.hpp"
#include "service/client_registry.hpp"
#include "service/http/http.hpp"
#include "service/local_address.hpp"
#include "service/service_context.hpp"

namespace qv {

class UdpSocket;   // service/udp_socket.hpp
class StopSignal;  // service/udp_socket.hpp

class App {
 public:
  // --- fields (replaced whole and read without the locks unless a guard is named) ---
  Published<ShellContext> ctx;
  Published<http::Server> httpServer;
  std::atomic<std::int64_t> httpPort{0};
  PublishedText uploadDir;
  Published<UdpSocket> discoverConn;
  Published<StopSignal> discoverStop;
  RecentFiles files;
  ClientRegistry clients{localIP};

  // The log file and the process-wide logger.
  Log log;

  // What the endpoints see of all this.
  ServiceContext service{uploadDir,
                         httpPort,
                         files,
                         clients,
                         log,
                         [this](std::string_view name, const Json& values) {
                           if (std::shared_ptr<ShellContext> shell = ctx.load())
                             shell->emitEvent(name, values);
                         },
                         openPath};

  // --- lifecycle (app/) ---
  void startup(std::shared_ptr<ShellContext> context);
  void shutdown();

  // --- upload-folder switch (app/folder_switch.cpp) ---
  Result<std::string> chooseUploadDir();
  Status setUploadDir(std::string_view path);

  // --- the page's methods (app/bridge_methods.cpp) ---
  BridgeTable bridgeTable();

  // --- HTTP service ---
  void startHTTPServer();

  // --- discovery (service/discovery.cpp) ---
  void startDiscoverServer();

  // --- window ---
  http::Handler fallbackHandler();
};

std::unique_ptr<App> NewApp();

// The first port from `start` to start+99 that a listening socket can bind on every address;
// 0 when none.
std::int64_t findAvailablePort(std::int64_t start);

}  // namespace qv
