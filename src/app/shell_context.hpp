#pragma once
// What the program asks of the window shell once it runs: events to the page, the folder dialog,
// and the desktop's own word of a received file; and what it tells the shell of the service.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/timefmt.hpp"

namespace qv {

// One file stored, as the shell tells the user of it.
struct ReceivedFile {
  std::string name;  // as the sender named it
  std::int64_t size = 0;
  WallTime time;
  std::string sender;             // the sender's address
  std::string senderName;         // the sender device's name when one is known, else ""
  bool fromThisComputer = false;  // sent from this computer itself (its own send page)
};

// The running service as a person reaches it.
struct ServiceSummary {
  std::vector<std::string> phoneUrls;  // one server URL per LAN address, the advertised one first
  std::string uploadDir;
  std::vector<std::string> phoneInterfaces;  // the interface of each of phoneUrls ("" when none)
  std::string mdnsUrl{};                     // "http://<host>.local:<port>" while mDNS works, else ""
};

class ShellContext {
 public:
  virtual ~ShellContext() = default;
  // Delivers `values` (a JSON array) to the page's listeners of `name`; never waits for the page.
  virtual void emitEvent(std::string_view name, const Json& values) = 0;
  // Shows the folder dialog; "" when the user cancels. Fails with
  // "default directory '<dir>' does not exist" when `startDir` is given but missing.
  virtual Result<std::string> chooseFolder(std::string_view title, std::string_view startDir) = 0;
  // A file was stored (from any thread); the shell tells the user in its own way. Never waits.
  virtual void fileReceived(const ReceivedFile& /*file*/) {}
  // Whether the program runs without a window (headless mode).
  [[nodiscard]] virtual bool headless() const { return false; }
  // Receiving was paused or resumed (from any thread); the shell shows it (the tray's badge and menu).
  virtual void pausedChanged(bool /*paused*/) {}
  // The `background` setting as it now holds for this run: closing the window hides it instead of
  // ending the program. Told once start-up read the settings, and on every switch.
  virtual void backgroundChanged(bool /*background*/) {}
};

}  // namespace qv
