/*
 * Asks ufw, firewalld and nftables in turn, through their own command line tools, whether the
 * needed ports are let in, and adds the findings to the report. Each check first sorts out a tool
 * that is absent, fails or is silent, then hands its verdict and its opening command to portLines,
 * which words the result the same way for all three. The ufw and firewalld checks also tell
 * whether that firewall is on, which decides the tables the nftables check leaves out.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "app/doctor_checks.hpp"
#include "core/i18n.hpp"
#include "core/launch.hpp"
#include "core/text.hpp"

namespace qv::doctor {

namespace {

// Holds for each command run, not for a whole check, so waits can add up. The messages below say 5
// seconds in words and have to change along with this.
constexpr auto kToolLimit = std::chrono::seconds(5);

// A firewall tool's status command. The tools live in sbin, which a user's PATH often lacks.
Result<CommandOutput> runTool(const std::string& name, const std::vector<std::string>& args) {
  Result<CommandOutput> last = Error::fromErrno("exec: \"" + name + "\"", ENOENT);
  // The bare name comes first, then the two sbin directories. Only "no such file" moves on to the
  // next: a tool that started, even one that exits with an error, or that failed to start for
  // another reason, gives the answer.
  for (const char* dir : {"", "/usr/sbin/", "/sbin/"}) {
    std::vector<std::string> argv{std::string(dir) + name};
    argv.insert(argv.end(), args.begin(), args.end());
    last = runCaptured(argv, kToolLimit);
    if (last || last.error().code != std::errc::no_such_file_or_directory) return last;
  }
  return last;
}

// True only after runTool found the tool in none of its places. Callers test this before the
// general failure, since a missing tool is a failure too and would otherwise get the "cannot run"
// warning.
bool missing(const Result<CommandOutput>& r) {
  return !r && r.error().code == std::errc::no_such_file_or_directory;
}

bool fileExists(const char* path) {
  return ::access(path, F_OK) == 0;
}

// The first line of what a tool said on failure, safe to show.
std::string firstLine(const CommandOutput& out) {
  // Checked first because a tool that was cut off may have said nothing, or only part of it.
  // Otherwise stderr is preferred, and stdout serves when stderr is empty.
  if (out.timedOut) return std::string(tr("没有在 5 秒内答复"));
  const std::string& said = out.err.empty() ? out.out : out.err;
  return text::logValue(text::trimOws(std::string_view(said).substr(0, said.find('\n'))));
}

// The separator differs by tool: ufw wants 5000:5099, firewalld and nft want 5000-5099. A range of
// one port is written as the plain number.
std::string rangeText(const Port& p, char between) {
  if (p.first == p.last) return fmt::format("{}", p.first);
  return fmt::format("{}{}{}", p.first, between, p.last);
}

// One line per port that does not get through (with the command that opens it), one for the rest.
void portLines(Report& report, std::string_view tool, const std::vector<Needed>& ports,
               const std::function<Verdict(const Needed&, std::string& where)>& verdictOf,
               const std::function<std::string(const Needed&, const std::string& where)>& openCommand) {
  // Collects the names of the open ports, which share one line at the end, while every other port
  // gets its own.
  std::string open;
  for (const Needed& n : ports) {
    std::string where;
    // The verdict is asked before the opening command of the same port, and checkNft relies on
    // that: its verdict callback leaves behind the chain its command callback then names.
    const Verdict v = verdictOf(n, where);
    if (v == Verdict::open) {
      open += (open.empty() ? std::string() : std::string(tr("、"))) + portName(n);
    } else if (v == Verdict::blocked) {
      add(report, Line::Level::blocks,
          trf("{}{} 挡住 {}；放行: {}", tool, where, portName(n), openCommand(n, where)));
    } else {
      add(report, Line::Level::mayBlock,
          trf("{}{} 可能挡住 {}：有带条件的规则，无法确定；放行: {}", tool, where, portName(n),
              openCommand(n, where)));
    }
  }
  if (!open.empty()) add(report, Line::Level::ok, trf("{} 放行 {}", tool, open));
}

// Returns true when ufw is on, even if its rules could not be read, and false when it is absent,
// off or gave no usable answer. The caller uses this to keep the nftables check away from ufw's
// table.
bool checkUfw(Report& report, const std::vector<Needed>& ports) {
  const Result<CommandOutput> r = runTool("ufw", {"status", "verbose"});
  if (missing(r)) {
    add(report, Line::Level::info, std::string(tr("ufw: 未安装")));
    return false;
  }
  if (!r) {
    add(report, Line::Level::warn, trf("ufw: 无法运行: {}", r.error().message));
    return false;
  }
  if (r->timedOut) {
    add(report, Line::Level::warn, std::string(tr("ufw: 没有在 5 秒内答复，不知道它是否挡住手机")));
    return false;
  }
  if (r->exitStatus != 0) {
    // Only root may read the rules; whether ufw is on is in a file everyone may read.
    std::ifstream conf("/etc/ufw/ufw.conf");
    bool enabled = false;
    // One line reading exactly ENABLED=yes is enough. A file that cannot be opened gives no lines,
    // so enabled stays false.
    for (std::string line; std::getline(conf, line);) enabled = enabled || line == "ENABLED=yes";
    if (!enabled) {
      add(report, Line::Level::ok, "ufw: 未启用");
      return false;
    }
    add(report, Line::Level::mayBlock,
        trf("ufw 已启用，但读不到它的规则 ({})：用 sudo quorvane --doctor 再查", firstLine(*r)));
    // Still true: ufw is on, so its table is left out of the nftables check although no port could
    // be judged here.
    return true;
  }
  const UfwStatus status = parseUfwStatus(r->out);
  if (!status.active) {
    add(report, Line::Level::ok, "ufw: 未启用");
    return false;
  }
  const std::size_t before = report.lines.size();
  portLines(
      report, "ufw", ports, [&](const Needed& n, std::string&) { return ufwVerdict(status, n.port); },
      [](const Needed& n, const std::string&) {
        return fmt::format("sudo ufw allow {}/{}", rangeText(n.port, ':'), protoName(n.port.proto));
      });
  // More than one new line means that some port is not open: with the four ports from run(), all
  // open gives a single line, while one blocked and three open give two. The profile hint also
  // needs ufw's application file to be there.
  if (report.lines.size() > before + 1 && fileExists("/etc/ufw/applications.d/quorvane")) {
    add(report, Line::Level::info, std::string(tr("ufw 一次放行全部端口: sudo ufw allow Quorvane")));
  }
  return true;
}

// A zone name as firewalld prints it; anything else is not used in a command.
bool isZoneName(std::string_view s) {
  // The name ends up in a sudo command shown to the user, so only these characters and at most 64
  // of them pass. An empty name fails too, which is what starts the fallback in checkFirewalld.
  return !s.empty() && s.size() <= 64 &&
         s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") ==
             std::string_view::npos;
}

// Finds the zone, reads its listing and judges the ports against it. Returns true from the moment
// firewalld is known to run, also when its zone or rules stay unreadable.
bool checkFirewalld(Report& report, const std::vector<Needed>& ports, const Found& found) {
  const Result<CommandOutput> state = runTool("firewall-cmd", {"--state"});
  if (missing(state)) {
    add(report, Line::Level::info, std::string(tr("firewalld: 未安装")));
    return false;
  }
  if (!state) {
    add(report, Line::Level::warn, trf("firewalld: 无法运行: {}", state.error().message));
    return false;
  }
  if (state->timedOut) {
    add(report, Line::Level::warn, std::string(tr("firewalld: 没有在 5 秒内答复，不知道它是否挡住手机")));
    return false;
  }
  if (state->exitStatus != 0) {
    add(report, Line::Level::ok, std::string(tr("firewalld: 没有运行")));
    return false;
  }
  // The zone of the advertised interface comes first, as phones arrive there. If there is no
  // interface, the command fails or the answer is no plain name (a reply like "no zone" holds a
  // space), the default zone is asked for.
  std::string zone;
  if (!found.iface.empty()) {
    const Result<CommandOutput> z = runTool("firewall-cmd", {"--get-zone-of-interface=" + found.iface});
    if (z && z->exitStatus == 0) zone = std::string(text::trimSpace(z->out));
  }
  if (!isZoneName(zone)) {
    const Result<CommandOutput> z = runTool("firewall-cmd", {"--get-default-zone"});
    if (z && z->exitStatus == 0) zone = std::string(text::trimSpace(z->out));
  }
  if (!isZoneName(zone)) {
    add(report, Line::Level::mayBlock,
        std::string(tr("firewalld 在运行，但读不到它的区域：用 sudo quorvane --doctor 再查")));
    return true;
  }
  const Result<CommandOutput> listed = runTool("firewall-cmd", {"--list-all", "--zone=" + zone});
  if (!listed || listed->exitStatus != 0) {
    add(report, Line::Level::mayBlock,
        trf("firewalld 在运行，但读不到区域 {} 的规则 ({})", zone,
            listed ? firstLine(*listed) : listed.error().message));
    return true;
  }
  const FirewalldZone z = parseFirewalldZone(listed->out);
  // A change made with --permanent goes to the stored configuration only; the reload brings it
  // into force.
  const std::string reload = " && sudo firewall-cmd --reload";
  const std::size_t before = report.lines.size();
  portLines(
      report, "firewalld", ports,
      [&](const Needed& n, std::string& where) {
        where = trf(" 区域 {}", zone);
        return firewalldVerdict(z, n.port, "quorvane");
      },
      [&](const Needed& n, const std::string&) {
        return fmt::format("sudo firewall-cmd --permanent --zone={} --add-port={}/{}{}", zone,
                           rangeText(n.port, '-'), protoName(n.port.proto), reload);
      });
  // As with ufw, more than one new line means a port is not open. The service can only be added by
  // name where its definition file exists, so one of the two places must have it.
  if (report.lines.size() > before + 1 && (fileExists("/usr/lib/firewalld/services/quorvane.xml") ||
                                           fileExists("/etc/firewalld/services/quorvane.xml"))) {
    add(report, Line::Level::info,
        trf("firewalld 一次放行全部端口: sudo firewall-cmd --permanent --zone={} --add-service=quorvane{}",
            zone, reload));
  }
  // mdns is not among the needed ports, so this is a mere info line and leaves the report's blocks
  // flag as it was. A zone whose target is ACCEPT lets it in without the service.
  if (std::find(z.services.begin(), z.services.end(), "mdns") == z.services.end() && z.target != "ACCEPT") {
    add(report, Line::Level::info,
        trf("firewalld 区域 {} 没有放行 mdns，手机用 .local 名字找不到电脑；放行: sudo firewall-cmd "
            "--permanent --zone={} --add-service=mdns{}",
            zone, zone, reload));
  }
  return true;
}

// Judges the ports against the whole ruleset in one reading. If that cannot be had or parsed, a
// single line says so and no port is judged.
void checkNft(Report& report, const std::vector<Needed>& ports, const Found& found,
              const std::vector<std::string>& skipTables) {
  const Result<CommandOutput> r = runTool("nft", {"-j", "list", "ruleset"});
  if (missing(r)) {
    add(report, Line::Level::info, std::string(tr("nftables: nft 未安装")));
    return;
  }
  if (!r) {
    add(report, Line::Level::warn, trf("nftables: 无法运行 nft: {}", r.error().message));
    return;
  }
  if (r->exitStatus != 0) {
    add(report, Line::Level::warn,
        trf("nftables: 读不到规则 ({})：用 sudo quorvane --doctor 再查", firstLine(*r)));
    return;
  }
  // With exceptions off, broken output gives a discarded value instead of a throw, and the test
  // below catches it.
  const Json ruleset = Json::parse(r->out, nullptr, /*allow_exceptions=*/false);
  if (ruleset.is_discarded()) {
    add(report, Line::Level::warn, std::string(tr("nftables: nft 的输出不是 JSON")));
    return;
  }
  bool anyBlocked = false;
  std::string chain;  // of the port just judged: its open command goes into that chain
  portLines(
      report, "nftables", ports,
      [&](const Needed& n, std::string& where) {
        const NftFinding f = nftVerdict(ruleset, n.port, found.iface, skipTables);
        // An open port has no chain to name, so chain keeps its old value; that does no harm, as
        // portLines asks for a command only when the verdict is not open.
        if (f.verdict != Verdict::open) {
          chain = text::logValue(fmt::format("{} {} {}", f.family, f.table, f.chain));
          where = trf(" 的 input 链 {}", chain);
          anyBlocked = true;
        }
        return f.verdict;
      },
      [&](const Needed& n, const std::string&) {
        // Uses insert, not add, since insert puts the rule at the head of the chain, before a drop
        // that would end it. For HTTP in chain "inet filter input" it reads: sudo nft insert rule
        // inet filter input tcp dport 5000-5099 accept.
        return fmt::format("sudo nft insert rule {} {} dport {} accept", chain, protoName(n.port.proto),
                           rangeText(n.port, '-'));
      });
  // Also set by a mayBlock verdict, as that line shows an nft command too.
  if (anyBlocked) {
    add(report, Line::Level::info,
        std::string(tr("nft 命令加的规则重启后就没了：长期放行请写进 /etc/nftables.conf")));
  }
}

}  // namespace

// nftables comes last because the two checks before it fill the skip list. Its entries must be
// spelled "family table", just as nftVerdict puts them together, or they match nothing.
void checkFirewalls(Report& report, const std::vector<Needed>& ports, const Found& found) {
  std::vector<std::string> skip;
  // ufw's rules (iptables-nft) and firewalld's own table are read through their tools.
  if (checkUfw(report, ports)) skip.emplace_back("ip filter");
  if (checkFirewalld(report, ports, found)) skip.emplace_back("inet firewalld");
  checkNft(report, ports, found, skip);
}

}  // namespace qv::doctor
