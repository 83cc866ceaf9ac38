/*
 * Turns the text of firewalld's zone listing into a FirewalldZone and judges from it whether one
 * port gets through. Parsing and judging are separate steps without any system access, so the
 * caller runs the tool and passes its output in.
 */
#include "app/doctor_rules.hpp"
#include "core/text.hpp"

namespace qv::doctor {

namespace {

std::vector<std::string> words(std::string_view s) {
  const std::vector<std::string_view> pieces = text::split(s, " \t");
  // Copies the pieces into strings, so the zone does not depend on the tool's output staying
  // alive.
  return {pieces.begin(), pieces.end()};
}

// "5000-5099/tcp" or "5001/udp".
bool entryCovers(std::string_view entry, const Port& port) {
  // For "5000-5099/tcp" the part after the slash must equal the protocol's name, and the part
  // before it splits into 5000 and 5099; a single port serves as both ends. An entry without a
  // slash or with an unreadable number covers nothing.
  const std::size_t slash = entry.find('/');
  if (slash == std::string_view::npos || entry.substr(slash + 1) != protoName(port.proto)) return false;
  const std::string_view range = entry.substr(0, slash);
  const std::size_t dash = range.find('-');
  const std::optional<unsigned> lo = text::parseUnsigned(range.substr(0, dash));
  const std::optional<unsigned> hi =
      dash == std::string_view::npos ? lo : text::parseUnsigned(range.substr(dash + 1));
  return lo && hi && *lo <= port.port && port.port <= *hi;
}

}  // namespace

// The first line that is not blank names the zone; the later ones are "key: value". Keys are
// compared whole, so "source-ports" is not taken for "ports".
FirewalldZone parseFirewalldZone(std::string_view listAll) {
  FirewalldZone zone;
  bool first = true;
  bool inRich = false;
  for (const std::string_view raw : text::lines(listAll)) {
    const std::string_view line = text::trimOws(raw);
    if (line.empty()) continue;
    if (first) {  // "public (active)", "public (default)"
      zone.name = std::string(line.substr(0, line.find(' ')));
      first = false;
      continue;
    }
    const std::size_t colon = line.find(':');
    const std::string_view key = colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
    const std::string_view value = colon == std::string_view::npos ? line : line.substr(colon + 1);
    if (key == "target") {
      zone.target = std::string(text::trimOws(value));
    } else if (key == "services") {
      zone.services = words(value);
    } else if (key == "ports") {
      zone.ports = words(value);
    } else if (key == "protocols") {
      zone.protocols = words(value);
    } else if (key == "rich rules") {
      // Rich rules may stand on lines of their own below this key, so the state is kept until
      // another key without a space turns up.
      inRich = true;
      zone.richRules = !text::trimOws(value).empty();
    } else if (inRich && line.starts_with("rule ")) {
      zone.richRules = true;
    } else if (!key.empty() && key.find(' ') == std::string_view::npos) {
      inRich = false;
    }
  }
  return zone;
}

// Any one sure way in is enough. Rich rules are looked at last and only soften a blocked to a
// mayBlock.
Verdict firewalldVerdict(const FirewalldZone& zone, const Port& port, std::string_view service) {
  if (zone.target == "ACCEPT") return Verdict::open;
  for (const std::string& s : zone.services) {
    if (s == service) return Verdict::open;
  }
  for (const std::string& p : zone.ports) {
    if (entryCovers(p, port)) return Verdict::open;
  }
  for (const std::string& p : zone.protocols) {
    if (p == protoName(port.proto)) return Verdict::open;
  }
  // A rich rule may accept the port; what it matches is not read here. Another program's service
  // naming one of these ports is not looked up either.
  return zone.richRules ? Verdict::mayBlock : Verdict::blocked;
}

}  // namespace qv::doctor
