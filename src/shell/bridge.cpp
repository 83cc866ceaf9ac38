/*
 * Runs one bridge call in steps: find the method, parse the JSON, check the count and each type,
 * then run it. A refusal returns before run(), with reachedMethod false; once run() has been
 * called, reachedMethod is true even if its result is a failure.
 */
#include "shell/bridge.hpp"

#include <fmt/format.h>

namespace qv::shell {

namespace {

Error refusal(std::string message) {
  return Error{std::move(message), {}};
}

}  // namespace

BridgeReply callBound(const BridgeTable& methods, std::string_view name, std::string_view argsText) {
  const BridgeMethod* method = nullptr;
  for (const BridgeMethod& m : methods) {
    if (name == m.name) method = &m;
  }
  if (!method) return {false, refusal("unknown method '" + std::string(name) + "'")};

  // With exceptions off, bad JSON comes back as a discarded value, which is tested first to give
  // it its own message.
  const Json args = Json::parse(argsText, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded())
    return {false, refusal("malformed arguments of " + std::string(name) + ": not JSON")};
  if (!args.is_array()) {
    return {false, refusal("malformed arguments of " + std::string(name) + ": not a JSON array")};
  }
  if (args.size() != method->textArgs) {
    return {false,
            refusal(fmt::format("{} takes {} argument(s), got {}", name, method->textArgs, args.size()))};
  }
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (method->flags ? !args[i].is_boolean() : !args[i].is_string()) {
      return {false, refusal(fmt::format("argument {} of {} must be {}, got {}", i + 1, name,
                                         method->flags ? "true or false" : "a text", args[i].type_name()))};
    }
    // Methods take only texts, so booleans travel as words: [true] reaches run() as "true".
    texts.push_back(method->flags ? (args[i].get<bool>() ? "true" : "false") : args[i].get<std::string>());
  }
  return {true, method->run(texts)};
}

}  // namespace qv::shell
