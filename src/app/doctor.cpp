/*
 * Runs the network checks in a fixed order against one Report, then renders that report as text or
 * as JSON. The checks share a port table: the listening check writes the port really in use into
 * it, and the firewall check then judges that port. The address check hands its interface on to
 * the firewall check, which therefore has to come last.
 */
#include "app/doctor.hpp"

#include <fmt/format.h>

#include "app/doctor_checks.hpp"
#include "core/i18n.hpp"

namespace qv::doctor {

namespace {

std::string_view levelTag(Line::Level level) {
  switch (level) {
    case Line::Level::ok:
      return tr("[正常]");
    case Line::Level::info:
      return tr("[信息]");
    case Line::Level::warn:
      return tr("[注意]");
    case Line::Level::mayBlock:
      return tr("[可能阻止]");
    case Line::Level::blocks:
      return tr("[阻止]");
  }
  return "";
}

// These words go into the JSON untranslated, unlike the tags above, which pass through tr().
std::string_view levelName(Line::Level level) {
  switch (level) {
    case Line::Level::ok:
      return "ok";
    case Line::Level::info:
      return "info";
    case Line::Level::warn:
      return "warn";
    case Line::Level::mayBlock:
      return "mayBlock";
    case Line::Level::blocks:
      return "blocks";
  }
  return "";
}

}  // namespace

void add(Report& report, Line::Level level, std::string text) {
  // Only blocks raises the flag; a mayBlock line leaves it alone, so the flag stands for certain
  // obstacles, not possible ones.
  if (level == Line::Level::blocks) report.blocks = true;
  report.lines.push_back({level, std::move(text)});
}

std::string portName(const Needed& needed) {
  const std::string_view proto = needed.port.proto == Proto::tcp ? "TCP" : "UDP";
  return fmt::format("{} {} ({})", proto, needed.port.port, needed.label);
}

Report run(const Options& options) {
  // Each entry gives the protocol, the port, then the first and last of its range: HTTP starts at
  // 5000 and may sit anywhere up to 5099.
  std::vector<Needed> ports = {
      {{Proto::tcp, 5000, 5000, 5099}, "HTTP"},
      {{Proto::udp, 5001, 5001, 5001}, tr("发现")},
      {{Proto::tcp, 53317, 53317, 53317}, "LocalSend"},
      {{Proto::udp, 53317, 53317, 53317}, "LocalSend"},
  };
  Report report;
  const Found found = checkAddresses(report, options);
  checkListening(report, ports, options);
  checkFirewalls(report, ports, found);
  add(report, Line::Level::info,
      std::string(
          tr("手机要和电脑在同一个网络里：访客网络、酒店或公司网络、部分热点会隔离设备 (AP 隔离/客户端隔离)，"
             "手机就连不到电脑；换到主网络，或在路由器设置里关掉隔离")));
  return report;
}

std::string reportText(const Report& report) {
  std::string out;
  for (const Line& line : report.lines) out += fmt::format("{} {}\n", levelTag(line.level), line.text);
  return out;
}

Json reportJson(const Report& report) {
  Json lines = Json::array();
  for (const Line& line : report.lines)
    lines.push_back({{"level", levelName(line.level)}, {"text", line.text}});
  return Json{{"lines", std::move(lines)}, {"blocks", report.blocks}};
}

}  // namespace qv::doctor
