#pragma once
// The methods the desktop page may call through the script bridge, under the names the page uses.
// The composition (App) builds the table; the shell decodes each call's arguments and calls
// through it, knowing nothing of what the methods do.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace qv {

struct BridgeMethod {
  std::string name;      // as the page calls it
  std::size_t textArgs;  // every method takes exactly this many arguments, texts unless `flags`
  std::function<Result<Json>(const std::vector<std::string>& args)> run;
  // The arguments are JSON booleans instead, handed to run() as "true" or "false".
  bool flags = false;
};

using BridgeTable = std::vector<BridgeMethod>;

}  // namespace qv
