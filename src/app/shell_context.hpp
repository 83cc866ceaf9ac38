#pragma once
// What the program asks of the window shell once it runs: events to the page and the folder dialog.

#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace qv {

class ShellContext {
 public:
  virtual ~ShellContext() = default;
  // Delivers `values` (a JSON array) to the page's listeners of `name`; never waits for the page.
  virtual void emitEvent(std::string_view name, const Json& values) = 0;
  // Shows the folder dialog; "" when the user cancels. Fails with
  // "default directory '<dir>' does not exist" when `startDir` is given but missing.
  virtual Result<std::string> chooseFolder(std::string_view title, std::string_view startDir) = 0;
  // Whether the program runs without a window (headless mode).
  [[nodiscard]] virtual bool headless() const { return false; }
};

}  // namespace qv
