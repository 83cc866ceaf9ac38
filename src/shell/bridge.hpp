#pragma once
// The script bridge: the page calls App's exported methods by name with a JSON array of arguments.

#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace qv {
class App;
}

namespace qv::shell {

struct BridgeReply {
  bool reachedMethod = false;           // false: the call was refused before any method ran
  Result<Json> result = Json(nullptr);  // the first result (null when there is none), or the failure
};

// Decodes `argsText`, checks the argument count and types, and runs the method on this thread.
BridgeReply callBound(App& app, std::string_view method, std::string_view argsText);

// The names of the bound methods, for the page's script and the tests.
const std::vector<std::string>& boundMethodNames();

}  // namespace qv::shell
