/*
 * Checks how text from /proc/net, ufw, firewalld and nft becomes a judgement on whether a port can
 * be reached from outside. Each firewall test passes literal tool output through a parser, or
 * builds it as JSON for nft, and hands the result with one of the shared Port constants to the
 * matching verdict function; the /proc/net test ends at the parsed sockets. A verdict is open,
 * blocked or mayBlock, the last for rules whose effect hangs on something the port alone does not
 * settle, such as the sender's address or a rate.
 */
#include "app/doctor_rules.hpp"

#include <gtest/gtest.h>

namespace qv::doctor {
namespace {

// The ports are picked to tell near misses apart: 5042 is inside 5000 to 5099 but is not its first
// number, so a range rule has to be matched as a range. kProbe's 5001 lies in that span too, but
// as UDP, so a TCP rule for the range must not open it.
const Port kHttp{Proto::tcp, 5000, 5000, 5099};
const Port kHttp5042{Proto::tcp, 5042, 5000, 5099};
const Port kProbe{Proto::udp, 5001, 5001, 5001};
// The same number on both protocols, so that a rule naming one protocol can be shown to leave the
// other alone.
const Port kLocalSendTcp{Proto::tcp, 53317, 53317, 53317};
const Port kLocalSendUdp{Proto::udp, 53317, 53317, 53317};

// Verdicts are compared as words so that a failed check prints "blocked" rather than raw enum
// bytes. Any value other than open and blocked comes out as "mayBlock", so a new enumerator needs
// its own branch here.
std::string_view name(Verdict v) {
  return v == Verdict::open ? "open" : v == Verdict::blocked ? "blocked" : "mayBlock";
}

TEST(ProcNet, ListeningTcpAndBoundUdpWithTheirPortsAndWhetherOnlyLoopback) {
  // Addresses and ports are hexadecimal: 1388 is 5000 and 9C45 is 40005. The IPv4 address is in
  // little-endian byte order, so 0100007F is 127.0.0.1. State 0A is a listening socket; row 2 has
  // state 01, an established connection, and must be left out although its local port is also
  // 5000. The header and the garbage row must be skipped without losing the rows before them.
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000:1388 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1\n"
      "   1: 0100007F:9C45 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 2\n"
      "   2: 0100A8C0:1388 0200A8C0:D431 01 00000000:00000000 00:00000000 00000000     0        0 3\n"
      "   3: garbage\n";
  const std::vector<Socket> listening = parseProcNet(tcp, Proto::tcp);
  ASSERT_EQ(listening.size(), 2U);
  EXPECT_EQ(listening[0].port, 5000);
  EXPECT_FALSE(listening[0].loopbackOnly);
  EXPECT_EQ(listening[1].port, 40005);
  EXPECT_TRUE(listening[1].loopbackOnly);

  // UDP has no listening state, so a bound socket without a peer shows as 07, while the 01 of row
  // 7 marks a connected one that is not counted. D045 is 53317 and 1389 is 5001. IPv6 addresses
  // are four 32-bit words, each in little-endian order, which is why ::1 ends in 01000000 here.
  const std::string udp6 =
      "  sl  local_address                         remote_address                        st\n"
      "  5: 00000000000000000000000000000000:D045 00000000000000000000000000000000:0000 07 0\n"
      "  6: 00000000000000000000000001000000:1389 00000000000000000000000000000000:0000 07 0\n"
      "  7: 00000000000000000000000000000000:1389 00000000000000000000000000000000:0000 01 0\n";
  const std::vector<Socket> bound = parseProcNet(udp6, Proto::udp);
  ASSERT_EQ(bound.size(), 2U);
  EXPECT_EQ(bound[0].port, 53317);
  EXPECT_FALSE(bound[0].loopbackOnly);
  EXPECT_EQ(bound[1].port, 5001);
  EXPECT_TRUE(bound[1].loopbackOnly);
  EXPECT_TRUE(parseProcNet("", Proto::udp).empty());
}

TEST(Ufw, StatusVerboseIsReadIntoItsDefaultAndIncomingRules) {
  // The sample mixes what has to be kept with what has to be dropped: an application name in
  // brackets, a trailing comment, an outgoing rule and an IPv6 twin.
  const UfwStatus s = parseUfwStatus(
      "Status: active\n"
      "Logging: on (low)\n"
      "Default: deny (incoming), allow (outgoing), disabled (routed)\n"
      "New profiles: skip\n"
      "\n"
      "To                         Action      From\n"
      "--                         ------      ----\n"
      "22/tcp                     ALLOW IN    Anywhere\n"
      "5000:5099/tcp (Quorvane)   ALLOW IN    Anywhere                   # phones\n"
      "Anywhere                   ALLOW OUT   Anywhere\n"
      "22/tcp (v6)                ALLOW IN    Anywhere (v6)\n");
  EXPECT_TRUE(s.active);
  EXPECT_EQ(s.defaultIncoming, "deny");
  // Four rows are listed, but ALLOW OUT says nothing about incoming traffic, so three remain.
  // Index 1 is therefore the range row, and index 2 the "(v6)" row, which is kept and flagged
  // rather than dropped.
  ASSERT_EQ(s.rules.size(), 3U);
  EXPECT_EQ(s.rules[1].to, "5000:5099/tcp");
  EXPECT_EQ(s.rules[1].from, "Anywhere");
  // The direction is cut off the action: "ALLOW IN" is stored as "ALLOW".
  EXPECT_EQ(s.rules[1].action, "ALLOW");
  EXPECT_TRUE(s.rules[2].v6);
  EXPECT_FALSE(parseUfwStatus("Status: inactive\n").active);
}

TEST(Ufw, VerdictForEachPortFromTheRulesInOrderThenTheDefault) {
  // Ends just after the table's dashed line, so each case can append its rows directly; an empty
  // string leaves a table without rules.
  const std::string head =
      "Status: active\nDefault: deny (incoming), allow (outgoing), disabled (routed)\n\n"
      "To                         Action      From\n--                         ------      ----\n";
  struct Case {
    std::string rules;
    Port port;
    Verdict want;
  };
  // The first rule that matches decides, and the default deny applies when none does: with DENY
  // before ALLOW for 5000/tcp the answer is blocked. A rule without a protocol, like plain 53317,
  // covers UDP as well, and LIMIT counts as open. A source subnet or an "on wlan0" clause gives
  // mayBlock, because the rule lets in just part of the traffic. An IPv6 rule does not open the
  // port, so that case falls to the default.
  const Case cases[] = {
      {"", kHttp, Verdict::blocked},
      {"22/tcp                     ALLOW IN    Anywhere\n", kHttp, Verdict::blocked},
      {"5000:5099/tcp (Quorvane)   ALLOW IN    Anywhere\n", kHttp5042, Verdict::open},
      {"5000:5099/tcp (Quorvane)   ALLOW IN    Anywhere\n", kProbe, Verdict::blocked},
      {"5001/udp                   ALLOW IN    Anywhere\n", kProbe, Verdict::open},
      {"53317                      ALLOW IN    Anywhere\n", kLocalSendUdp, Verdict::open},
      {"80,443,5000/tcp            LIMIT IN    Anywhere\n", kHttp, Verdict::open},
      {"Anywhere                   ALLOW IN    192.168.1.0/24\n", kHttp, Verdict::mayBlock},
      {"5000/tcp on wlan0          ALLOW IN    Anywhere\n", kHttp, Verdict::mayBlock},
      {"5000/tcp (v6)              ALLOW IN    Anywhere (v6)\n", kHttp, Verdict::blocked},
      {"5000/tcp                   DENY IN     Anywhere\n5000/tcp                   ALLOW IN    Anywhere\n",
       kHttp, Verdict::blocked},
      {"Anywhere                   ALLOW IN    Anywhere\n", kLocalSendTcp, Verdict::open},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(name(ufwVerdict(parseUfwStatus(head + c.rules), c.port)), name(c.want))
        << c.rules << " port " << c.port.port;
  }
  const UfwStatus allowing = parseUfwStatus(
      "Status: active\nDefault: allow (incoming), allow (outgoing), disabled (routed)\n\nTo  Action  From\n"
      "--  ------  ----\n5001/udp   DENY IN   10.0.0.0/8\n");
  EXPECT_EQ(name(ufwVerdict(allowing, kHttp)), "open");
  EXPECT_EQ(name(ufwVerdict(allowing, kProbe)), "mayBlock");
  // An inactive ufw filters nothing, so the answer is open without any default or rules to read.
  EXPECT_EQ(name(ufwVerdict(parseUfwStatus("Status: inactive\n"), kHttp)), "open");
}

TEST(Firewalld, ListAllIsReadAndEachPortJudgedByTargetServicePortsAndRichRules) {
  const std::string zone =
      "home (active)\n"
      "  target: default\n"
      "  icmp-block-inversion: no\n"
      "  interfaces: wlan0\n"
      "  sources: \n"
      "  services: dhcpv6-client mdns ssh\n"
      "  ports: 5000-5099/tcp 53317/udp\n"
      "  protocols: \n"
      "  forward: yes\n"
      "  rich rules: \n";
  const FirewalldZone z = parseFirewalldZone(zone);
  EXPECT_EQ(z.name, "home");
  EXPECT_EQ(z.target, "default");
  EXPECT_EQ(z.services, (std::vector<std::string>{"dhcpv6-client", "mdns", "ssh"}));
  EXPECT_FALSE(z.richRules);
  // 5042 is inside 5000-5099/tcp. The ports line holds 53317 for UDP alone, so its TCP twin below
  // is blocked, and 5001/udp is blocked although the TCP range includes that number.
  EXPECT_EQ(name(firewalldVerdict(z, kHttp5042, "quorvane")), "open");
  EXPECT_EQ(name(firewalldVerdict(z, kLocalSendUdp, "quorvane")), "open");
  EXPECT_EQ(name(firewalldVerdict(z, kLocalSendTcp, "quorvane")), "blocked");
  EXPECT_EQ(name(firewalldVerdict(z, kProbe, "quorvane")), "blocked");

  const FirewalldZone withService =
      parseFirewalldZone("public\n  target: default\n  services: ssh quorvane\n");
  // No ports line is present: the service name passed as the third argument is found among the
  // zone's services, and that is enough to open the port.
  EXPECT_EQ(name(firewalldVerdict(withService, kProbe, "quorvane")), "open");
  const FirewalldZone trusted = parseFirewalldZone("trusted\n  target: ACCEPT\n  services: \n");
  // A target of ACCEPT lets in whatever the zone does not list, so neither a port nor a service is
  // needed.
  EXPECT_EQ(name(firewalldVerdict(trusted, kProbe, "quorvane")), "open");
  const FirewalldZone rich = parseFirewalldZone(
      "public (active)\n  target: default\n  services: ssh\n  ports: \n  rich rules: \n"
      "\trule family=\"ipv4\" source address=\"192.168.1.0/24\" accept\n");
  // The "rich rules:" heading is also present in the first zone, where the flag stays false; it is
  // the indented rule below the heading that sets it. With such a rule, a port that is not
  // otherwise opened is mayBlock instead of blocked.
  EXPECT_TRUE(rich.richRules);
  EXPECT_EQ(name(firewalldVerdict(rich, kHttp, "quorvane")), "mayBlock");
}

// A ruleset as `nft -j list ruleset` prints it: the base chain `input` of `inet filter` with the
// given policy and rules (each an "expr" array), and a regular chain `lan`.
Json ruleset(std::string_view policy, const std::vector<Json>& inputRules,
             const std::vector<Json>& lanRules = {}) {
  Json items = Json::array();
  items.push_back({{"metainfo", {{"json_schema_version", 1}}}});
  items.push_back({{"table", {{"family", "inet"}, {"name", "filter"}}}});
  items.push_back({{"chain",
                    {{"family", "inet"},
                     {"table", "filter"},
                     {"name", "input"},
                     {"type", "filter"},
                     {"hook", "input"},
                     {"prio", 0},
                     {"policy", policy}}}});
  // This chain has no hook or policy, so packets reach it only through a jump from another chain,
  // and a packet that matches nothing in it returns to the caller.
  items.push_back({{"chain", {{"family", "inet"}, {"table", "filter"}, {"name", "lan"}}}});
  // Rules are appended in the order given, which is the order nft evaluates them in; the "final
  // reject" cases depend on it.
  for (const Json& r : inputRules) {
    items.push_back({{"rule", {{"family", "inet"}, {"table", "filter"}, {"chain", "input"}, {"expr", r}}}});
  }
  for (const Json& r : lanRules) {
    items.push_back({{"rule", {{"family", "inet"}, {"table", "filter"}, {"chain", "lan"}, {"expr", r}}}});
  }
  return Json{{"nftables", items}};
}

Json rule(std::string_view text) {
  return Json::parse(text);
}

TEST(Nft, ADropPolicyBlocksWhatNoSureAcceptRuleCovers) {
  // Matches replies and related traffic, not a new connection, so its accept must not count as
  // opening a port.
  const Json established = rule(
      R"([{"match":{"op":"in","left":{"ct":{"key":"state"}},"right":["established","related"]}},{"accept":null}])");
  const Json loopback =
      rule(R"([{"match":{"op":"==","left":{"meta":{"key":"iifname"}},"right":"lo"}},{"accept":null}])");
  const Json httpRange = rule(
      R"([{"match":{"op":"==","left":{"payload":{"protocol":"tcp","field":"dport"}},"right":{"range":[5000,5099]}}},{"accept":null}])");
  const Json tcpSet = rule(
      R"([{"match":{"op":"==","left":{"payload":{"protocol":"tcp","field":"dport"}},"right":{"set":[22,53317]}}},{"accept":null}])");
  // "@allowed" refers to a set whose elements are not part of the rule, so whether 5001 is in it
  // cannot be told.
  const Json namedSet = rule(
      R"([{"match":{"op":"==","left":{"payload":{"protocol":"udp","field":"dport"}},"right":"@allowed"}},{"accept":null}])");
  // "th" stands for the transport header of either protocol, narrowed here by the l4proto match.
  // The counter between match and accept carries no decision and has to be stepped over.
  const Json thPort = rule(
      R"([{"match":{"op":"==","left":{"meta":{"key":"l4proto"}},"right":{"set":["tcp","udp"]}}},{"match":{"op":"==","left":{"payload":{"protocol":"th","field":"dport"}},"right":53317}},{"counter":{"packets":0,"bytes":0}},{"accept":null}])");
  const Json fromLan = rule(
      R"([{"match":{"op":"==","left":{"payload":{"protocol":"ip","field":"saddr"}},"right":{"prefix":{"addr":"192.168.0.0","len":16}}}},{"jump":{"target":"lan"}}])");
  const Json jumpLan = rule(R"([{"jump":{"target":"lan"}}])");
  const Json probeAccept = rule(
      R"([{"match":{"op":"==","left":{"payload":{"protocol":"udp","field":"dport"}},"right":5001}},{"accept":null}])");
  // For port 5000 the match fails and the chain policy applies; for 5042 it holds and the packet
  // is dropped.
  const Json notHttpDrop = rule(
      R"([{"match":{"op":"!=","left":{"payload":{"protocol":"tcp","field":"dport"}},"right":5000}},{"drop":null}])");
  const Json acceptAll = rule(R"([{"accept":null}])");
  const Json rejectAll = rule(R"([{"reject":{"type":"icmpx","expr":"admin-prohibited"}}])");
  const Json onWlan =
      rule(R"([{"match":{"op":"==","left":{"meta":{"key":"iifname"}},"right":"wlan0"}},{"accept":null}])");
  const Json limited = rule(R"([{"limit":{"rate":5,"burst":5,"per":"second"}},{"accept":null}])");

  struct Case {
    const char* what;
    Json ruleset;
    Port port;
    Verdict want;
  };
  const Case cases[] = {
      {"policy drop, nothing for the port", ruleset("drop", {established, loopback}), kHttp,
       Verdict::blocked},
      {"policy accept", ruleset("accept", {established}), kHttp, Verdict::open},
      {"a range", ruleset("drop", {established, httpRange}), kHttp5042, Verdict::open},
      {"tcp rule, udp port", ruleset("drop", {httpRange, tcpSet}), kLocalSendUdp, Verdict::blocked},
      {"an anonymous set", ruleset("drop", {tcpSet}), kLocalSendTcp, Verdict::open},
      {"a named set", ruleset("drop", {namedSet}), kProbe, Verdict::mayBlock},
      {"th dport for both", ruleset("drop", {thPort}), kLocalSendUdp, Verdict::open},
      {"a source-limited jump", ruleset("drop", {fromLan}, {probeAccept}), kProbe, Verdict::mayBlock},
      {"a plain jump", ruleset("drop", {jumpLan}, {probeAccept}), kProbe, Verdict::open},
      {"a plain jump, other port", ruleset("drop", {jumpLan}, {probeAccept}), kHttp, Verdict::blocked},
      {"!= the port drops others", ruleset("accept", {notHttpDrop}), kHttp, Verdict::open},
      {"!= the port drops this one", ruleset("accept", {notHttpDrop}), kHttp5042, Verdict::blocked},
      {"accept everything", ruleset("drop", {acceptAll}), kProbe, Verdict::open},
      {"a final reject", ruleset("accept", {httpRange, rejectAll}), kProbe, Verdict::blocked},
      {"a final reject, covered before", ruleset("accept", {httpRange, rejectAll}), kHttp, Verdict::open},
      {"the advertised interface", ruleset("drop", {onWlan}), kHttp, Verdict::open},
      {"a rate limit", ruleset("drop", {limited}), kHttp, Verdict::mayBlock},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(name(nftVerdict(c.ruleset, c.port, "wlan0").verdict), name(c.want)) << c.what;
  }
  // The finding also names the chain responsible, here one that blocks purely by its policy
  // because it has no rules.
  const NftFinding found = nftVerdict(ruleset("drop", {}), kHttp, "wlan0");
  EXPECT_EQ(found.family + " " + found.table + " " + found.chain, "inet filter input");
  // Tables in the last argument are left out of the judgement, keyed by family and name together:
  // "inet filter" removes the blocking table, while "ip filter" shares the name but not the family
  // and changes nothing.
  EXPECT_EQ(name(nftVerdict(ruleset("drop", {}), kHttp, "wlan0", {"inet filter"}).verdict), "open");
  EXPECT_EQ(name(nftVerdict(ruleset("drop", {}), kHttp, "wlan0", {"ip filter"}).verdict), "blocked");
  // Output of another nft version may hold anything anywhere: read, never thrown on.
  for (const char* odd :
       {R"({"nftables":[{"metainfo":{}}]})", R"({"nftables":[1,"x",{"chain":5}]})",
        R"({"nftables":[{"chain":{"family":"inet","table":"t","name":"i","hook":"input","policy":"drop"}},
                              {"rule":{"family":"inet","table":"t","chain":"i","expr":[7,{"match":3},{"jump":1},{"accept":null}]}}]})"}) {
    EXPECT_NO_THROW((void)nftVerdict(Json::parse(odd), kHttp, "")) << odd;
  }
}

}  // namespace
}  // namespace qv::doctor
