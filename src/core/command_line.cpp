/*
 * Turns the program's arguments into a CommandLine, or into an error whose message says why they
 * were refused. Each argument is split into a name and an optional value, checked against one
 * table for whether it takes a value, and then stored by a chain of name comparisons. The first
 * bad argument ends the parse, so a caller gets either a complete result or a single reason. The
 * remaining functions build the texts printed for help, version and refusal.
 */
#include "core/command_line.hpp"

#include <charconv>
#include <utility>
#include <vector>

#include "core/app_info.hpp"
#include "core/i18n.hpp"

namespace qv::cli {
namespace {

Error refuse(std::string message) {
  return Error{std::move(message), {}};
}

// A decimal port number without sign or blanks.
std::optional<std::uint16_t> parsePort(std::string_view text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character that is no digit, so "80x" is caught by ptr != end,
  // and a number too big for unsigned by ec. 65536 parses but fails the range check, which must
  // come before the narrowing cast.
  if (text.empty() || ec != std::errc{} || ptr != end || value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

enum class Takes { nothing, value };

struct Option {
  std::string_view name;
  Takes takes;
};

// Decides only which names exist and whether they take a value. A name listed here without a
// branch in parseCommandLine() is accepted and has no effect.
constexpr Option kOptions[] = {
    {"--help", Takes::nothing},       {"-h", Takes::nothing},         {"--version", Takes::nothing},
    {"--headless", Takes::nothing},   {"--upload-dir", Takes::value}, {"--port", Takes::value},
    {"--keep-names", Takes::nothing}, {"--address", Takes::value},    {"--doctor", Takes::nothing},
    {"--background", Takes::nothing}, {"--pause", Takes::nothing},    {"--resume", Takes::nothing},
    {"--page", Takes::nothing},
};

// These names must stand in kOptions too, because that lookup comes first and refuses what it does
// not find.
constexpr std::pair<std::string_view, Request> kRequests[] = {
    {"--pause", Request::pause}, {"--resume", Request::resume}, {"--page", Request::page}};

std::optional<Request> findRequest(std::string_view name) {
  for (const auto& [option, request] : kRequests) {
    if (option == name) return request;
  }
  return std::nullopt;
}

const Option* findOption(std::string_view name) {
  for (const Option& o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

}  // namespace

Result<CommandLine> parseCommandLine(std::span<const std::string_view> args) {
  CommandLine line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // An empty argument is refused here as well, since it does not start with a dash.
    if (!arg.starts_with('-') || arg == "-") return refuse("unexpected argument '" + std::string(arg) + "'");

    // "--name=value" carries its value; "-h=x" is no option at all.
    std::string_view name = arg;
    // No value and an empty value differ: "--port" leaves this unset, while "--port=" sets it to
    // "" and is refused later by parsePort().
    std::optional<std::string_view> value;
    // Splits at the first '=', so "--upload-dir=a=b" keeps "a=b" as its value.
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    const Option* option = findOption(name);
    if (option == nullptr) return refuse("unknown option '" + std::string(name) + "'");

    if (option->takes == Takes::nothing) {
      if (value) return refuse("option '" + std::string(name) + "' takes no value");
    } else if (!value) {
      // The next argument is the value unless it is itself a long option: `--upload-dir --port 5`
      // is far more likely a forgotten value than a folder named "--port".
      if (i + 1 == args.size() || args[i + 1].starts_with("--")) {
        return refuse("option '" + std::string(name) + "' needs a value");
      }
      // Advancing i keeps the value from being parsed as an option. One that starts with a single
      // dash is taken as it is; one that starts with two has to be written with '='.
      value = args[++i];
    }

    if (name == "--help" || name == "-h") {
      // Arguments before this one have already been checked, so `--bogus --help` is still refused.
      line.help = true;
      return line;
    }
    if (name == "--version") {
      line.version = true;
      return line;
    }
    if (const std::optional<Request> request = findRequest(name)) {
      // Two requests at once have no order the user could rely on.
      if (line.request && *line.request != *request) {
        return refuse("only one of '--pause', '--resume' and '--page' at a time");
      }
      line.request = request;
    } else if (name == "--headless") {
      line.headless = true;
    } else if (name == "--background") {
      line.background = true;
    } else if (name == "--doctor") {
      line.doctor = true;
    } else if (name == "--keep-names") {
      line.keepNames = true;
    } else if (name == "--upload-dir") {
      if (value->empty()) return refuse("option '--upload-dir' needs a folder");
      // Copied, because the view points into the caller's arguments and the result may outlive
      // them.
      line.uploadDir = std::string(*value);
    } else if (name == "--address") {
      if (value->empty()) return refuse("option '--address' needs an interface or an IPv4 address");
      line.address = std::string(*value);
    } else if (name == "--port") {
      std::optional<std::uint16_t> port = parsePort(*value);
      if (!port) return refuse("invalid port '" + std::string(*value) + "' (a number from 1 to 65535)");
      line.port = port;
    }
  }
  return line;
}

Result<CommandLine> parseCommandLine(int argc, const char* const* argv) {
  std::vector<std::string_view> args;
  // Starts at 1 to leave out the program name; with no arguments the result is a CommandLine with
  // its defaults.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parseCommandLine(std::span<const std::string_view>(args));
}

// Written by hand, apart from kOptions: an option added there appears in the help only when its
// lines are added here.
std::string usage() {
  return std::string(
      tr("用法: quorvane [选项]...\n"
         "接收局域网内手机和浏览器发来的照片、视频和文件。\n"
         "\n"
         "      --headless        不开窗口运行，即使有显示器\n"
         "      --upload-dir DIR  本次运行把收到的文件存到 DIR (设置不变)\n"
         "      --port N          先试 HTTP 端口 N (默认 5000)\n"
         "      --keep-names      本次运行用发送方的文件名保存收到的文件，去掉不安全的字符\n"
         "                        (设置不变)\n"
         "      --address IFACE|IP\n"
         "                        本次运行告诉手机接口 IFACE 的地址 (或地址 IP)\n"
         "                        (设置不变)\n"
         "      --doctor          检查手机为什么可能连不到这台电脑 (地址、监听的端口、\n"
         "                        防火墙) 后退出：没有阻止时退出码为 0\n"
         "      --background      启动时不开窗口，本次运行关闭窗口后继续接收\n"
         "                        (登录时启动用它)\n"
         "      --pause           让正在运行的 Quorvane 暂停接收，然后退出\n"
         "      --resume          让正在运行的 Quorvane 继续接收，然后退出\n"
         "      --page            打印正在运行的 Quorvane 桌面页面的一次性新链接\n"
         "                        (有桌面时打开它)，然后退出\n"
         "  -h, --help            显示本帮助后退出\n"
         "      --version         显示版本后退出\n"
         "\n"
         "不带选项时，有显示器就打开窗口；没有显示器就不开窗口运行。手机通过 UDP 端口\n"
         "5001 找到它。带窗口再次启动时，它会显示已经在运行的窗口，而不是再启动一个。\n"));
}

std::string versionLine() {
  return "quorvane " + std::string(app_info::kVersion) + "\n";
}

// Adds the program name and line feeds that the parser's messages leave out.
std::string refusal(const Error& error) {
  return "quorvane: " + error.message + "\n" + std::string(tr("请运行 'quorvane --help' 查看用法。")) + "\n";
}

}  // namespace qv::cli
