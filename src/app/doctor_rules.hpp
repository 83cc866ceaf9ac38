#pragma once
// What the network check reads from the system, as pure functions of the text each tool prints:
// the listening sockets in /proc/net, `ufw status verbose`, `firewall-cmd --list-all` and
// `nft -j list ruleset`. Each firewall reader says whether a new IPv4 packet from the LAN to one
// port gets in; where a rule has conditions a reader cannot judge, it says "may block".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace qv::doctor {

enum class Proto { tcp, udp };

std::string_view protoName(Proto proto);  // "tcp", "udp"

// One port the program needs: the one checked and the range the opening commands name.
struct Port {
  Proto proto = Proto::tcp;
  std::uint16_t port = 0;
  std::uint16_t first = 0;  // the range to open, `port` within it
  std::uint16_t last = 0;
};

enum class Verdict { open, blocked, mayBlock };

// ---- /proc/net/{tcp,tcp6,udp,udp6} ----

struct Socket {
  std::uint16_t port = 0;
  bool loopbackOnly = false;  // bound to 127.0.0.0/8 or ::1
};
// The listening TCP sockets (state 0A) or the bound unconnected UDP sockets (state 07) in one of
// those files; lines that do not parse are skipped.
std::vector<Socket> parseProcNet(std::string_view text, Proto proto);

// ---- ufw ----

struct UfwRule {
  std::string to;      // the "To" column as printed, "(v6)" and the application name removed
  std::string action;  // ALLOW, DENY, REJECT or LIMIT
  std::string from;
  bool v6 = false;
};
struct UfwStatus {
  bool active = false;
  std::string defaultIncoming;  // "deny", "reject", "allow" (empty when not printed)
  std::vector<UfwRule> rules;   // incoming rules, in order
};
UfwStatus parseUfwStatus(std::string_view text);
Verdict ufwVerdict(const UfwStatus& status, const Port& port);

// ---- firewalld ----

struct FirewalldZone {
  std::string name;
  std::string target;  // "default", "ACCEPT", "DROP", "%%REJECT%%"
  std::vector<std::string> services;
  std::vector<std::string> ports;      // "5000-5099/tcp"
  std::vector<std::string> protocols;  // "tcp"
  bool richRules = false;
};
FirewalldZone parseFirewalldZone(std::string_view listAll);
// A zone with the service `service` (this program's) counts as open for every port of it.
Verdict firewalldVerdict(const FirewalldZone& zone, const Port& port, std::string_view service);

// ---- nftables ----

struct NftFinding {
  Verdict verdict = Verdict::open;
  std::string family, table, chain;  // the input chain that blocks, when one does
};
// Every base chain on the input hook (families ip and inet) must let the packet through: the first
// rule whose conditions surely match decides (jumps are followed), else the chain's policy. A rule
// that may match — a source address, an interface other than `iface` or lo, a named set, a
// statement this reader does not know — makes a drop "may block". Tables in `skipTables` ("ip filter":
// another firewall's own, read by its own tool) are left out.
NftFinding nftVerdict(const Json& ruleset, const Port& port, std::string_view iface,
                      const std::vector<std::string>& skipTables = {});

}  // namespace qv::doctor
