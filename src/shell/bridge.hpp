#pragma once
// The script bridge: the page calls a method of the bridge table by name with a JSON array of
// arguments.

#include <string_view>

#include "app/bridge_table.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace qv::shell {

struct BridgeReply {
  bool reachedMethod = false;           // false: the call was refused before any method ran
  Result<Json> result = Json(nullptr);  // the first result (null when there is none), or the failure
};

// Decodes `argsText`, checks the argument count and types, and runs the method on this thread.
BridgeReply callBound(const BridgeTable& methods, std::string_view name, std::string_view argsText);

}  // namespace qv::shell
