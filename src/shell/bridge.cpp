#include "shell/bridge.hpp"

#include <functional>

#include "app/app.hpp"
#include "app/open_log.hpp"
#include "core/launch.hpp"
#include "files/delete_file.hpp"
#include "service/endpoints.hpp"
#include "service/local_address.hpp"

namespace qv::shell {

namespace {

using Args = std::vector<std::string>;

struct Method {
  const char* name;
  std::size_t textArgs;  // every bound method takes only texts
  std::function<Result<Json>(App&, const Args&)> run;
};

Result<Json> fromStatus(Status s) {
  if (!s) return s.error();
  return Json(nullptr);
}

template <class T>
Json arrayOf(const std::vector<T>& items) {
  Json out = Json::array();
  for (const T& item : items) out.push_back(toJson(item));
  return out;
}

const std::vector<Method>& methods() {
  static const std::vector<Method> table = {
      {"GetServerInfo", 0, [](App& a, const Args&) -> Result<Json> { return serverInfo(a.service); }},
      {"GetFiles", 0, [](App& a, const Args&) -> Result<Json> { return arrayOf(a.files.snapshot()); }},
      {"GetClients", 0, [](App& a, const Args&) -> Result<Json> { return arrayOf(a.clients.list()); }},
      {"DeleteFile", 1,
       [](App& a, const Args& v) {
         return fromStatus(deleteReceivedFile(v[0], a.uploadDir.load(), a.files, a.log));
       }},
      {"OpenUploadDir", 0, [](App& a, const Args&) { return fromStatus(openPath(a.uploadDir.load())); }},
      {"ChooseUploadDir", 0,
       [](App& a, const Args&) -> Result<Json> {
         Result<std::string> dir = a.ChooseUploadDir();
         if (!dir) return dir.error();
         return Json(*dir);
       }},
      {"SetUploadDir", 1, [](App& a, const Args& v) { return fromStatus(a.SetUploadDir(v[0])); }},
      {"OpenLog", 0, [](App& a, const Args&) { return fromStatus(openLog(a.log.path())); }},
      {"GetLogPath", 0, [](App& a, const Args&) -> Result<Json> { return Json(a.log.path()); }},
      {"GetHostname", 0, [](App& a, const Args&) -> Result<Json> { return Json(displayHostName()); }},
  };
  return table;
}

Error refusal(std::string message) {
  return Error{std::move(message), {}};
}

}  // namespace

const std::vector<std::string>& boundMethodNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const Method& m : methods()) out.emplace_back(m.name);
    return out;
  }();
  return names;
}

BridgeReply callBound(App& app, std::string_view name, std::string_view argsText) {
  const Method* method = nullptr;
  for (const Method& m : methods()) {
    if (name == m.name) method = &m;
  }
  if (!method) return {false, refusal("unknown method '" + std::string(name) + "'")};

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
  Args texts;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!args[i].is_string()) {
      return {false, refusal(fmt::format("argument {} of {} must be a text, got {}", i + 1, name,
                                         args[i].type_name()))};
    }
    texts.push_back(args[i].get<std::string>());
  }
  return {true, method->run(app, texts)};
}

}  // namespace qv::shell
