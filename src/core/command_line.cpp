#include "core/command_line.hpp"

#include <charconv>
#include <utility>
#include <vector>

#include "core/app_info.hpp"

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
  if (text.empty() || ec != std::errc{} || ptr != end || value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

enum class Takes { nothing, value };

struct Option {
  std::string_view name;
  Takes takes;
};

constexpr Option kOptions[] = {
    {"--help", Takes::nothing},       {"-h", Takes::nothing},         {"--version", Takes::nothing},
    {"--headless", Takes::nothing},   {"--upload-dir", Takes::value}, {"--port", Takes::value},
    {"--keep-names", Takes::nothing}, {"--address", Takes::value},    {"--doctor", Takes::nothing},
    {"--background", Takes::nothing}, {"--pause", Takes::nothing},    {"--resume", Takes::nothing},
    {"--page", Takes::nothing},
};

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
    if (!arg.starts_with('-') || arg == "-") return refuse("unexpected argument '" + std::string(arg) + "'");

    // "--name=value" carries its value; "-h=x" is no option at all.
    std::string_view name = arg;
    std::optional<std::string_view> value;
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
      value = args[++i];
    }

    if (name == "--help" || name == "-h") {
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
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parseCommandLine(std::span<const std::string_view>(args));
}

std::string usage() {
  return "Usage: quorvane [OPTION]...\n"
         "Receive photos, videos and files sent from phones and browsers on the local network.\n"
         "\n"
         "      --headless        run without a window, even when a display is available\n"
         "      --upload-dir DIR  keep received files in DIR for this run (the settings stay as\n"
         "                        they are)\n"
         "      --port N          try HTTP port N first (default 5000)\n"
         "      --keep-names      store received files under the sender's file name for this\n"
         "                        run, made safe (the settings stay as they are)\n"
         "      --address IFACE|IP\n"
         "                        tell phones the address of interface IFACE (or the address IP)\n"
         "                        for this run (the settings stay as they are)\n"
         "      --doctor          check why a phone may not reach this computer (addresses,\n"
         "                        listening ports, firewalls) and exit: 0 when nothing blocks\n"
         "      --background      start with no window and keep receiving when the window is\n"
         "                        closed, for this run (what starting at login uses)\n"
         "      --pause           pause receiving in the running Quorvane and exit\n"
         "      --resume          resume receiving in the running Quorvane and exit\n"
         "      --page            print a new one-time link to the running Quorvane's desktop\n"
         "                        page (and open it when there is a desktop) and exit\n"
         "  -h, --help            show this help and exit\n"
         "      --version         show the version and exit\n"
         "\n"
         "Without options the window opens when there is a display; without one the program runs\n"
         "headless. Phones find it on UDP port 5001. Launched again with a window, it shows the\n"
         "window already running instead of starting a second one.\n";
}

std::string versionLine() {
  return "quorvane " + std::string(app_info::kVersion) + "\n";
}

std::string refusal(const Error& error) {
  return "quorvane: " + error.message + "\nTry 'quorvane --help'.\n";
}

}  // namespace qv::cli
