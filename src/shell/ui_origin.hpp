#pragma once
// The UI origin: a loopback-only listener of the HTTP engine serving the page, the script bridge,
// the event stream and, for every other path, the fallback handler. Only the holder of the session
// secret gets in.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "app/bridge_table.hpp"
#include "core/result.hpp"
#include "http/http.hpp"
#include "shell/asset_tree.hpp"
#include "shell/event_hub.hpp"
#include "shell/session.hpp"

namespace qv::shell {

struct UiOriginOptions {
  AssetTree assets;
  http::Handler fallback;
  BridgeTable bridge;  // the methods the page may call
  std::shared_ptr<EventHub> hub;
  Session session;
  std::chrono::milliseconds keepAlive{15'000};  // comment lines on idle event streams
};

class UiOrigin {
 public:
  explicit UiOrigin(UiOriginOptions options);
  ~UiOrigin();
  UiOrigin(const UiOrigin&) = delete;
  UiOrigin& operator=(const UiOrigin&) = delete;

  // Binds 127.0.0.1 on an ephemeral port and serves on a thread of its own.
  Status start();
  // Ends the event streams, closes the listener and every connection.
  void close();

  [[nodiscard]] std::uint16_t port() const;
  // The address that opens a session, once: "http://127.0.0.1:<port>/?session=<launch token>".
  [[nodiscard]] std::string sessionUrl() const;
  // Another such address with a new launch token, good once as well (quorvane --page).
  [[nodiscard]] Result<std::string> freshSessionUrl() const;

  // The whole request handler, access control included (also used by tests without a socket).
  [[nodiscard]] http::Handler handler() const;
  // Tells the handler which port it is reached on (start() does this).
  void setPort(std::uint16_t port);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<http::Server> server_;
  std::thread serveThread_;
};

// The page-side script: window.qv = {call(name, ...args) -> Promise, on(name, fn)}.
std::string_view bridgeScript();
// `html` with `<script>` + bridgeScript() + `</script>` at the start of its head.
std::string injectBridge(std::string_view html);

}  // namespace qv::shell
