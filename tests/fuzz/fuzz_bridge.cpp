// Input: one byte choosing a bound method (or an unknown name), then the argument text as the
// page would send it. A call must reach its method exactly when the text is a JSON array of as
// many texts as the method takes; anything else is refused with a message, never a crash.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "shell/bridge.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qv;

struct Method {
  const char* name;
  std::size_t args;
};

// Only methods that stay inside the scratch folder: the launchers and the folder switch would
// start programs or make folders wherever the input points.
constexpr Method kMethods[] = {{"GetServerInfo", 0}, {"GetFiles", 0},   {"GetClients", 0},
                               {"DeleteFile", 1},    {"GetLogPath", 0}, {"GetHostname", 0},
                               {"NoSuchMethod", 0},  {"deletefile", 1}};

struct Fixture {
  fs::path dir;
  std::unique_ptr<App> app;
  BridgeTable methods;
  Fixture() {
    char tmpl[] = "/tmp/qv-fuzz-bridge-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    // The switch saves the folder in the settings file: the scratch folder's own.
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    app = std::make_unique<App>();
    if (!app->setUploadDir((dir / "up").string())) std::abort();
    app->log().setPath("/dev/null");
    (void)app->log().open();
    methods = app->bridgeTable();
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

bool known(const BridgeTable& methods, std::string_view name) {
  for (const BridgeMethod& m : methods)
    if (m.name == name) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fx;
  if (size == 0) return 0;
  const Method& m = kMethods[data[0] % (sizeof kMethods / sizeof kMethods[0])];
  const std::string_view argsText(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Json parsed = Json::parse(argsText, nullptr, /*allow_exceptions=*/false);
  bool fits =
      known(fx.methods, m.name) && !parsed.is_discarded() && parsed.is_array() && parsed.size() == m.args;
  for (std::size_t i = 0; fits && i < parsed.size(); ++i) fits = parsed[i].is_string();

  const shell::BridgeReply reply = shell::callBound(fx.methods, m.name, argsText);
  if (reply.reachedMethod != fits) std::abort();
  if (!reply.reachedMethod && (reply.result || reply.result.error().message.empty())) std::abort();
  // Whatever comes back must be writable as the reply's JSON.
  const std::string out =
      reply.result ? jsonText(*reply.result) : jsonText(Json(reply.result.error().message));
  if (Json::parse(out, nullptr, false).is_discarded()) std::abort();
  // Nothing a call does may leave the scratch folder's tree.
  if (!fs::is_directory(fx.dir)) std::abort();
  return 0;
}
