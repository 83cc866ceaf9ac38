/*
 * Reads the printed ufw status into rules and decides from them whether a new packet to a port
 * gets in. parseUfwStatus splits each row at its action word and withoutGroups cleans the columns
 * on both sides; ufwVerdict then walks the rules in printed order, asking toMatches about each
 * destination. The order must be kept, because the first rule that surely matches decides, and
 * uncertain ones before it can only weaken the answer to mayBlock.
 */
#include "app/doctor_rules.hpp"
#include "core/text.hpp"

namespace qv::doctor {

namespace {

// Removes every "(...)" group: the application name, "(v6)".
std::string withoutGroups(std::string_view s, bool& v6) {
  std::string out;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '(') {
      // Only the outermost bracket sets start, so a nested group is dropped with the one around
      // it.
      if (depth++ == 0) start = i;
    } else if (s[i] == ')' && depth > 0 && --depth == 0) {
      // The flag is set but never cleared, so the calls for both columns can share it.
      if (s.substr(start, i - start + 1) == "(v6)") v6 = true;
    } else if (depth == 0) {
      out += s[i];
    }
  }
  return std::string(text::trimOws(out));
}

// How a "To" or "From" column stands to a packet to `port`.
enum class Match { no, yes, maybe };

// "22/tcp", "5000:5099/tcp", "80,443/udp", "53317": whether it covers the port.
std::optional<bool> portListCovers(std::string_view ports, const Port& port) {
  std::string_view list = ports;
  if (const std::size_t slash = ports.find('/'); slash != std::string_view::npos) {
    // Without a slash the list holds for both protocols; with one, the wrong protocol settles the
    // answer before any number is read.
    if (ports.substr(slash + 1) != protoName(port.proto)) return false;
    list = ports.substr(0, slash);
  }
  bool covers = false;
  for (std::string_view item : text::split(list, ",")) {
    const std::size_t colon = item.find(':');
    // With no colon the whole item is both ends: "443" gives 443 to 443, "5000:5099" gives 5000 to
    // 5099.
    const std::optional<unsigned> lo = text::parseUnsigned(item.substr(0, colon));
    const std::optional<unsigned> hi =
        colon == std::string_view::npos ? lo : text::parseUnsigned(item.substr(colon + 1));
    // One unreadable item leaves the whole list undecided, even after a match, and toMatches
    // answers maybe.
    if (!lo || !hi) return std::nullopt;
    covers = covers || (*lo <= port.port && port.port <= *hi);
  }
  return covers;
}

bool isPortList(std::string_view token) {
  const std::string_view digits = token.substr(0, token.find('/'));
  return !digits.empty() && digits.find_first_not_of("0123456789:,") == std::string_view::npos;
}

Match toMatches(std::string_view to, const Port& port) {
  Match unsure = Match::yes;
  std::string_view rest = to;
  if (const std::size_t on = rest.find(" on "); on != std::string_view::npos) {
    unsure = Match::maybe;  // one interface only
    rest = rest.substr(0, on);
  }
  for (std::string_view token : text::split(rest, " ")) {
    if (token == "Anywhere") continue;
    if (token.starts_with("Anywhere/")) {
      if (token.substr(9) != protoName(port.proto)) return Match::no;
      continue;
    }
    if (isPortList(token)) {
      const std::optional<bool> covers = portListCovers(token, port);
      if (!covers) return Match::maybe;
      if (!*covers) return Match::no;
      continue;
    }
    unsure = Match::maybe;  // one destination address only
  }
  return unsure;
}

}  // namespace

UfwStatus parseUfwStatus(std::string_view text) {
  UfwStatus status;
  bool inRules = false;
  for (std::string_view line : text::lines(text)) {
    if (line.starts_with("Status: ")) status.active = text::trimOws(line.substr(8)) == "active";
    if (line.starts_with("Default: ")) {
      // "Default: deny (incoming), allow (outgoing), disabled (routed)"
      for (std::string_view part : text::split(line.substr(9), ",")) {
        part = text::trimOws(part);
        if (part.ends_with(" (incoming)"))
          status.defaultIncoming = std::string(part.substr(0, part.find(' ')));
      }
    }
    // The dashes under the column heads open the table; no line before them can become a rule.
    if (line.starts_with("--")) {
      inRules = true;
      continue;
    }
    if (!inRules) continue;
    // The action stands between the two columns: the first of these words with blanks around it.
    std::size_t at = std::string_view::npos;
    std::string_view action;
    for (std::string_view a : {"ALLOW", "DENY", "REJECT", "LIMIT"}) {
      for (std::size_t pos = line.find(a); pos != std::string_view::npos; pos = line.find(a, pos + 1)) {
        const std::size_t end = pos + a.size();
        // The leftmost hit wins whatever the order of the word list, and the blanks keep an action
        // word inside a longer name from counting.
        if (pos > 0 && line[pos - 1] == ' ' && end < line.size() && line[end] == ' ' && pos < at) {
          at = pos;
          action = a;
          break;
        }
      }
    }
    if (at == std::string_view::npos) continue;
    std::string_view after = text::trimOws(line.substr(at + action.size()));
    std::string_view direction = "IN";  // verbose output always names it; plain output only for OUT
    for (std::string_view d : {"IN", "OUT", "FWD"}) {
      // The blank or line end after the word keeps a source that merely begins with "IN" from
      // losing its first letters.
      if (after.starts_with(d) && (after.size() == d.size() || after[d.size()] == ' ')) {
        direction = d;
        after = text::trimOws(after.substr(d.size()));
      }
    }
    if (direction != "IN") continue;
    // "22/tcp   ALLOW IN   Anywhere" arrives here as action ALLOW with "Anywhere" left in after,
    // and gives to "22/tcp".
    UfwRule rule;
    rule.action = std::string(action);
    rule.to = withoutGroups(line.substr(0, at), rule.v6);
    // A comment or a log note follows the source.
    rule.from = withoutGroups(after.substr(0, after.find(" #")), rule.v6);
    status.rules.push_back(std::move(rule));
  }
  return status;
}

Verdict ufwVerdict(const UfwStatus& status, const Port& port) {
  if (!status.active) return Verdict::open;
  bool mayAccept = false;
  bool mayRefuse = false;
  for (const UfwRule& rule : status.rules) {
    if (rule.v6) continue;  // phones reach the IPv4 address
    Match m = toMatches(rule.to, port);
    if (m == Match::no) continue;
    if (rule.from != "Anywhere") m = Match::maybe;  // some senders only
    const bool accepts = rule.action == "ALLOW" || rule.action == "LIMIT";
    if (m == Match::yes) {
      // An earlier refusal that may match spoils a sure accept: DENY from one address, then ALLOW
      // from Anywhere, gives mayBlock.
      if (accepts) return mayRefuse ? Verdict::mayBlock : Verdict::open;
      return mayAccept ? Verdict::mayBlock : Verdict::blocked;
    }
    (accepts ? mayAccept : mayRefuse) = true;
  }
  // No sure match was found, so the default decides. Anything but "allow" refuses, including an
  // empty default.
  if (status.defaultIncoming == "allow") return mayRefuse ? Verdict::mayBlock : Verdict::open;
  return mayAccept ? Verdict::mayBlock : Verdict::blocked;
}

}  // namespace qv::doctor
