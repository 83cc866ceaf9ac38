/*
 * Works out from nft's JSON listing what would happen to a new IPv4 packet to one port. nftVerdict
 * goes through the chains hooked to input, and an Evaluator walks the rules of each in order,
 * following jumps, while classify weighs single conditions as yes, no or maybe. Doubt is carried
 * along, not settled: a rule that cannot be judged leaves a mark that later turns a firm answer
 * into mayBlock. The worst finding over the chains is the result.
 */
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "app/doctor_rules.hpp"

namespace qv::doctor {

namespace {

// How one condition of a rule stands to a new IPv4 packet to the port.
enum class Match { no, yes, maybe };

using ChainKey = std::tuple<std::string, std::string, std::string>;  // family, table, chain

// A member of an object, or null: a reading of another program's output must not throw.
const Json& member(const Json& object, const char* key) {
  // Static, so the reference handed back stays valid after the call; items does the same with its
  // empty array. Lookups can thus be nested without a test at each level.
  static const Json kNull;
  if (!object.is_object()) return kNull;
  const auto found = object.find(key);
  return found == object.end() ? kNull : *found;
}

const Json& items(const Json& array) {
  static const Json kEmpty = Json::array();
  return array.is_array() ? array : kEmpty;
}

std::string text(const Json& object, const char* key, std::string_view fallback = "") {
  const Json& v = member(object, key);
  return v.is_string() ? v.get<std::string>() : std::string(fallback);
}

// An empty optional means "cannot tell", which is not the same as false: it ends up as
// Match::maybe.
std::optional<bool> valueCovers(const Json& right, std::uint16_t port) {
  if (right.is_number_integer()) return right.get<std::int64_t>() == port;
  if (right.is_object() && right.contains("range")) {
    const Json& r = right["range"];
    if (r.is_array() && r.size() == 2 && r[0].is_number_integer() && r[1].is_number_integer()) {
      return r[0].get<std::int64_t>() <= port && port <= r[1].get<std::int64_t>();
    }
    return std::nullopt;
  }
  const Json* list = &right;
  if (right.is_object() && right.contains("set")) list = &right["set"];
  if (list->is_array()) {
    bool unknown = false;
    // One covering item settles the list, whatever the others are. Otherwise an unreadable item
    // prevents a firm no: ["ssh", 5000] gives true for port 5000 but "cannot tell" for 5001.
    for (const Json& item : *list) {
      const std::optional<bool> c = valueCovers(item, port);
      if (c && *c) return true;
      unknown = unknown || !c;
    }
    if (unknown) return std::nullopt;
    return false;
  }
  return std::nullopt;  // a named set ("@name"), a variable, a service name
}

// Whether a set of names ("tcp", ["established","related"], {"set": [...]}) holds one of `names`.
std::optional<bool> holdsName(const Json& right, std::initializer_list<std::string_view> names) {
  const Json* list = &right;
  if (right.is_object() && right.contains("set")) list = &right["set"];
  if (list->is_string()) {
    for (std::string_view n : names) {
      if (list->get<std::string>() == n) return true;
    }
    return false;
  }
  if (!list->is_array()) return std::nullopt;
  // Stricter than valueCovers: an unreadable item ends the search at once, and only a match that
  // stands before it counts.
  for (const Json& item : *list) {
    const std::optional<bool> h = holdsName(item, names);
    if (!h) return std::nullopt;
    if (*h) return true;
  }
  return false;
}

// Equality and "in" keep the answer, "!=" turns it round. Other operators, such as "<", give maybe
// even when the value is known.
Match fromEquality(std::string_view op, std::optional<bool> holds) {
  if (!holds) return Match::maybe;
  if (op == "==" || op == "in") return *holds ? Match::yes : Match::no;
  if (op == "!=") return *holds ? Match::no : Match::yes;
  return Match::maybe;
}

Match classify(const Json& match, const Port& port, std::string_view iface) {
  const std::string op = text(match, "op", "==");
  const Json& left = member(match, "left");
  const Json& right = member(match, "right");
  const std::string_view proto = protoName(port.proto);
  if (left.contains("payload")) {
    const Json& p = member(left, "payload");
    const std::string protocol = text(p, "protocol");
    const std::string field = text(p, "field");
    // A condition on the other protocol's header cannot match whatever the operator: "tcp dport !=
    // 22" does not apply to a UDP packet.
    if ((protocol == "tcp" || protocol == "udp") && protocol != proto) return Match::no;
    if ((protocol == "tcp" || protocol == "udp" || protocol == "th") && field == "dport") {
      return fromEquality(op, valueCovers(right, port.port));
    }
    if ((protocol == "ip" && field == "protocol")) {
      return fromEquality(op, holdsName(right, {proto, port.proto == Proto::tcp ? "6" : "17"}));
    }
    // Other header fields, such as the source address, depend on the phone and are not known here.
    return Match::maybe;
  }
  if (left.contains("meta")) {
    const std::string key = text(member(left, "meta"), "key");
    if (key == "l4proto") return fromEquality(op, holdsName(right, {proto}));
    if (key == "nfproto" || key == "protocol") return fromEquality(op, holdsName(right, {"ipv4", "ip"}));
    if (key == "iifname" || key == "iif") {
      if (!right.is_string()) return Match::maybe;
      const std::string name = right.get<std::string>();
      if (name.find('*') != std::string::npos) return Match::maybe;
      // A phone's packet comes in on the advertised interface, never on lo.
      const bool ours = !iface.empty() && name == iface;
      // With an unknown interface, any name but lo stays undecided. With wlan0 advertised, a rule
      // for eth0 or lo is a firm no, and "!=" makes it a firm yes.
      if (name != "lo" && !ours && iface.empty()) return Match::maybe;
      return fromEquality(op, ours);
    }
    return Match::maybe;
  }
  if (text(member(left, "ct"), "key") == "state") {
    // A phone's first packet is in state new, so the common "established, related" accept rule
    // does not apply to it.
    return fromEquality(op, holdsName(right, {"new"}));
  }
  return Match::maybe;
}

int severity(Verdict v) {
  return v == Verdict::blocked ? 2 : v == Verdict::mayBlock ? 1 : 0;
}

// How a walk through a chain ended, plus the doubts met on the way. The flags are kept beside a
// firm end because an undecided rule before it may have acted first.
struct Outcome {
  enum class Ends { accept, drop, fallThrough } ends = Ends::fallThrough;
  bool mayAccept = false;  // a rule whose conditions this reader cannot judge accepts
  bool mayDrop = false;
};

// Keeps pointers into the ruleset and a reference to the port, so both, and the text behind iface,
// must outlive it. Rules are grouped by chain in listing order, which matters because the first
// firm verdict wins.
class Evaluator {
 public:
  Evaluator(const Json& ruleset, const Port& port, std::string_view iface) : port_(port), iface_(iface) {
    for (const Json& item : items(member(ruleset, "nftables"))) {
      const Json& r = member(item, "rule");
      if (!r.is_object()) continue;
      rules_[{text(r, "family"), text(r, "table"), text(r, "chain")}].push_back(&r);
    }
  }

  Outcome run(const ChainKey& chain, int depth = 0) {
    Outcome out;
    if (depth > 16) {  // a loop of jumps: the kernel refuses those, a stale reading may not
      // Setting both flags makes the caller's answer uncertain in either direction and ends the
      // recursion.
      out.mayAccept = out.mayDrop = true;
      return out;
    }
    const auto found = rules_.find(chain);
    // A chain without rules decides nothing: the packet falls through to the caller's next rule or
    // to the policy.
    if (found == rules_.end()) return out;
    for (const Json* rule : found->second) {
      Match cond = Match::yes;
      const Json* verdict = nullptr;
      std::string verdictName;
      for (const Json& e : items(member(*rule, "expr"))) {
        if (!e.is_object() || e.empty()) continue;
        const std::string name = e.begin().key();
        if (name == "match") {
          const Match m = classify(member(e, "match"), port_, iface_);
          // A no is final for the rule, while a maybe only lowers a yes, so all conditions have to
          // hold for a firm match.
          if (m == Match::no) cond = Match::no;
          if (m == Match::maybe && cond == Match::yes) cond = Match::maybe;
        } else if (name == "accept" || name == "drop" || name == "reject" || name == "jump" ||
                   name == "goto" || name == "return" || name == "queue") {
          verdict = &member(e, name.c_str());
          verdictName = name;
        } else if (name != "counter" && name != "log" && name != "comment" && name != "notrack") {
          // limit, quota, vmap, xt, ...: conditions or verdicts this reader does not judge
          if (cond == Match::yes) cond = Match::maybe;
          // These two may carry a verdict of their own. It is noted as unknown unless the rule has
          // named one, and a plain verdict later in the rule replaces it.
          if (name == "vmap" || name == "xt") verdictName = verdictName.empty() ? "unknown" : verdictName;
        }
        if (cond == Match::no) break;
      }
      // A rule without a verdict, such as one that only counts, leaves the packet's fate as it
      // was.
      if (cond == Match::no || verdictName.empty()) continue;
      const bool sure = cond == Match::yes;
      if (verdictName == "unknown") {
        out.mayAccept = out.mayDrop = true;
      } else if (verdictName == "accept") {
        if (sure) return finish(out, Outcome::Ends::accept);
        out.mayAccept = true;
      } else if (verdictName == "drop" || verdictName == "reject" || verdictName == "queue") {
        // queue passes the packet to a program that decides, so even a sure match only counts as a
        // possible drop.
        if (sure && verdictName != "queue") return finish(out, Outcome::Ends::drop);
        out.mayDrop = true;
      } else if (verdictName == "return") {
        // Falls through with the doubts gathered so far, so the calling chain goes on after its
        // jump.
        if (sure) return out;
        out.mayAccept = true;  // the rules after it may not apply
      } else {                 // jump, goto
        const std::string target = text(*verdict, "target");
        // A jump stays within its own family and table, so only the chain's name changes.
        Outcome inner = run({std::get<0>(chain), std::get<1>(chain), target}, depth + 1);
        out.mayAccept = out.mayAccept || inner.mayAccept;
        out.mayDrop = out.mayDrop || inner.mayDrop;
        // After a jump that decided nothing the loop goes on to the next rule. A goto does not
        // come back, so the chain ends here even when the target fell through.
        if (sure && (inner.ends != Outcome::Ends::fallThrough || verdictName == "goto")) {
          out.ends = inner.ends;
          return out;
        }
        // It is not known whether the jump is taken, so a firm end inside it is only a possibility
        // out here.
        if (!sure) {
          out.mayAccept = out.mayAccept || inner.ends == Outcome::Ends::accept;
          out.mayDrop = out.mayDrop || inner.ends == Outcome::Ends::drop;
        }
      }
    }
    return out;
  }

 private:
  static Outcome finish(Outcome out, Outcome::Ends ends) {
    out.ends = ends;
    return out;
  }

  const Port& port_;
  std::string_view iface_;
  std::map<ChainKey, std::vector<const Json*>> rules_;
};

}  // namespace

// An accept ends only the chain hooked to input that it belongs to, and the packet must still pass
// the others. Each is therefore judged alone and the most severe finding is kept.
NftFinding nftVerdict(const Json& ruleset, const Port& port, std::string_view iface,
                      const std::vector<std::string>& skipTables) {
  NftFinding worst;
  if (!ruleset.is_object()) return worst;
  Evaluator evaluator(ruleset, port, iface);
  for (const Json& item : items(member(ruleset, "nftables"))) {
    const Json& c = member(item, "chain");
    if (!c.is_object()) continue;
    const std::string family = text(c, "family");
    const std::string table = text(c, "table");
    // Chains without a hook are reached through jumps only, so they are not judged by themselves.
    // The ip6 family is left out because the packet is IPv4.
    if (text(c, "hook") != "input" || (family != "ip" && family != "inet")) continue;
    const std::string qualified = fmt::format("{} {}", family, table);
    if (std::find(skipTables.begin(), skipTables.end(), qualified) != skipTables.end()) continue;
    const Outcome out = evaluator.run({family, table, text(c, "name")});
    Verdict v = Verdict::open;
    switch (out.ends) {
      case Outcome::Ends::accept:
        v = out.mayDrop ? Verdict::mayBlock : Verdict::open;
        break;
      case Outcome::Ends::drop:
        v = out.mayAccept ? Verdict::mayBlock : Verdict::blocked;
        break;
      case Outcome::Ends::fallThrough:
        // A chain whose policy is not given counts as accepting. With policy drop and nothing but
        // an accept for port 22, port 5000 is blocked; one more accept for a single source address
        // makes that mayBlock.
        if (text(c, "policy", "accept") == "drop") {
          v = out.mayAccept ? Verdict::mayBlock : Verdict::blocked;
        } else {
          v = out.mayDrop ? Verdict::mayBlock : Verdict::open;
        }
        break;
    }
    // Strictly greater, so of two equally severe chains the one listed first is named.
    if (severity(v) > severity(worst.verdict)) {
      worst = {v, family, table, text(c, "name")};
    }
  }
  return worst;
}

}  // namespace qv::doctor
