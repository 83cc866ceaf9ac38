#pragma once
// The network check behind `quorvane --doctor` and the page's "手机连不上？" panel: what stands
// between a phone and this program, one line per check. It reads the system and runs the firewall
// tools' status commands; it starts nothing else and writes no file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace qv::doctor {

struct Line {
  enum class Level { ok, info, warn, mayBlock, blocks } level = Level::info;
  std::string text;
};

struct Report {
  std::vector<Line> lines;
  bool blocks = false;  // some line says a phone cannot get through
};

struct Options {
  std::optional<std::uint16_t> httpPort;           // the running program's own port, when it is this one
  std::string advertise;                           // the interface or address asked for ("" automatic)
  std::string_view advertiseSource = "advertise";  // where that wish came from, for the reason
};

Report run(const Options& options = {});

// The report as plain text, one line per check, each led by its level ("[阻止] …").
std::string reportText(const Report& report);
// {"lines": [{"level": "blocks", "text": "…"}, …], "blocks": true}
Json reportJson(const Report& report);

}  // namespace qv::doctor
