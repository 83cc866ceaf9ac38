#pragma once
// The composition root: App owns the program's components and its worker threads and wires them
// together. It is the only code that knows all of them, and holds no endpoint, list or table logic
// of its own: those belong to the components.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/autostart.hpp"
#include "app/bridge_table.hpp"
#include "app/chores.hpp"
#include "app/settings.hpp"
#include "app/shell_context.hpp"
#include "core/log.hpp"
#include "core/published.hpp"
#include "core/result.hpp"
#include "files/recent_files.hpp"
#include "http/http.hpp"
#include "net/address_watch.hpp"
#include "receivers/client_registry.hpp"
#include "receivers/discovery/mdns_publisher.hpp"
#include "receivers/discovery/responder.hpp"
#include "receivers/lan/lan_receiver.hpp"
#include "receivers/localsend/service.hpp"
#include "receivers/receiver.hpp"
#include "receivers/service_context.hpp"

namespace qv {

// What the command line sets for one run.
struct StartOptions {
  // The upload folder for this run instead of the saved one; the settings file is left as it is.
  std::optional<std::string> uploadDir;
  std::int64_t firstPort = 5000;  // where the port search starts
  // The interface or address to advertise for this run instead of the saved `advertise`.
  std::optional<std::string> address;
};

class App {
 public:
  explicit App(StartOptions options = {});
  // Stops and joins the workers if shutdown() did not, and closes the log.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The start-up hook: keeps the shell's context, makes the upload folder, opens the log, finds the
  // HTTP port, rescans the folder, then starts the HTTP, client-sweep, discovery and tus-sweep workers. A
  // failure is the start's fatal log line ("无法创建保存目录:…", "找不到可用端口"), already safe to
  // print as it is; no worker was started then.
  Status startup(std::shared_ptr<ShellContext> shell);
  // The shutdown hook: the exit line; the HTTP service and the discovery socket closed and every
  // worker joined; the log closed.
  void shutdown();

  // The service as a person reaches it: the phone addresses (read anew) and the upload folder.
  ServiceSummary summary() const;
  // Shows the upload folder in the desktop's file manager.
  Status openUploadDir();

  // The upload-folder switch (folder_switch.cpp). The warning the page shows before switching to
  // `path` ("" when none): it is the home folder or holds entries the program did not make, and
  // every tag folder in it would be served to the LAN.
  Result<std::string> uploadDirWarning(std::string_view path) const;
  Status setUploadDir(std::string_view path);
  // The folder dialog: "" when cancelled, the new folder once switched, or {"path", "warning"}
  // without switching when uploadDirWarning() has something to say.
  Result<Json> chooseUploadDir();

  // Received files stored under the sender's name (keep_names.cpp): for this run, whatever the
  // settings say (call before startup()); or switched and saved in the settings file.
  void keepNamesForThisRun() { keepNamesForRun_ = true; }
  Status setKeepNames(bool on);

  // Closing the window hides it and receiving goes on: for this run (started at login, call before
  // startup()), whatever the `background` setting says.
  void backgroundForThisRun() { backgroundForRun_ = true; }
  // The `background` setting (background.cpp): switched from the page, saved, and the shell told
  // what now holds for this run.
  Status setBackground(bool on);
  [[nodiscard]] bool background() const { return background_.load(); }

  // Pausing receiving (pause.cpp): every receiver refuses uploads until resumed; the shell and the
  // page are told. For this run only.
  void setPaused(bool paused);
  [[nodiscard]] bool paused() const { return service_.paused.load(); }

  // The advertised address (advertised_address.cpp): every candidate with its interface, kind and
  // address, which one is chosen and which one the automatic choice would take; and the user's
  // pick ("" = automatic), used at once and saved as `advertise`.
  Json addressChoices() const;
  Status setAdvertise(std::string_view wish);

  // What the shell is handed: the page's methods (bridge_methods.cpp) and the handler for the
  // window's received files and QR image.
  BridgeTable bridgeTable();
  http::Handler fallbackHandler();

  // The shell's context (events, folder dialog); startup() sets it, a test may set it alone.
  void setShell(std::shared_ptr<ShellContext> shell) { shell_.store(std::move(shell)); }
  Log& log() { return log_; }
  // "" while the LocalSend receiver is off.
  std::string localSendName() const { return localSendName_.load(); }
  ServiceContext& services() { return service_; }

 private:
  void emit(std::string_view name, const Json& values);
  void received(const FileRecord& record, std::string_view sender);
  void stopWorkers();
  // Makes and binds the LocalSend receiver (localsend_start.cpp): when the setting is on and port
  // 53317 is free; otherwise one log line, and the program goes on without it.
  void startLocalSend();
  // The mDNS announcement of the HTTP service through Avahi (mdns_start.cpp); without the daemon,
  // one log line.
  void startMdns();
  // Sets the wish from the command line or the settings and starts following address changes.
  void startAddressWatch();
  // After the addresses or the wish changed: the log line for a new advertised address or for a
  // wish that matches nothing, and the page's "addressChanged" event.
  void addressesChanged();
  // The periodic chores, run on the one chores thread.
  std::vector<Chore> chores();

  StartOptions options_;
  Published<ShellContext> shell_;
  PublishedText uploadDir_;
  std::atomic<std::int64_t> port_{0};
  bool keepNamesForRun_ = false;
  bool backgroundForRun_ = false;
  std::atomic<bool> background_{false};  // the setting, as saved or last switched
  Log log_;
  RecentFiles files_;
  ClientRegistry clients_;
  ServiceContext service_;
  appConfig settings_;                   // as read at start; a folder switch keeps its other members
  PublishedText localSendName_;          // the alias LocalSend peers see; "" while the receiver is off
  std::unique_ptr<MdnsPublisher> mdns_;  // set once by startup(); null when built without Avahi
  std::mutex addressNoteMu_;
  std::string addressLogged_;     // the advertised address last logged; guarded by addressNoteMu_
  bool unmatchedLogged_ = false;  // the wish's mismatch was logged; guarded by addressNoteMu_
  std::unique_ptr<AddressWatch> addressWatch_;  // its thread calls addressesChanged()
  // The "登录时启动" switch.
  Autostart autostart_ = Autostart::forThisProgram();
  // The ways in, bound by startup(); last, so they are stopped before anything they use goes away.
  std::unique_ptr<LanReceiver> lan_;
  DiscoveryReceiver discovery_{log_, port_, service_.addresses, service_.paused};
  std::unique_ptr<LocalSendReceiver> localSend_;  // null while the receiver is off or its port taken
  std::vector<Receiver*> receivers_;              // those bound, in start order
  // The periodic chores: forgetting clients gone quiet, removing expired resumable uploads.
  std::jthread choresWorker_;
};

}  // namespace qv
