#pragma once
// The program's command line: a pure function from the arguments to what they ask for, or to the
// one-line reason they were refused. What the options do is up to the caller.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qv::cli {

// What a client launch asks of the running instance, and then ends.
enum class Request { pause, resume, page };

struct CommandLine {
  bool help = false;     // --help, -h: print usage() and stop
  bool version = false;  // --version: print versionLine() and stop
  bool doctor = false;   // --doctor: check what stands between a phone and the program, and stop
  bool headless = false;
  bool keepNames = false;                // --keep-names: received files keep the sender's name, for this run
  std::optional<std::string> uploadDir;  // as given, not made absolute
  std::optional<std::uint16_t> port;     // the first port tried, 1..65535
  std::optional<std::string> address;    // --address: the interface or IPv4 address to advertise, this run
  bool background = false;               // --background: start with no window, keep receiving when closed
  std::optional<Request> request;        // --pause, --resume, --page: only one of them
};

// The exit status for a command line that was refused.
inline constexpr int kUsageExit = 2;

// Parses the arguments after the program name. --help and --version end the parse where they
// stand, so `--help --anything` still prints the usage. The last of a repeated option wins.
// A refusal's message has no program name and no line feed, e.g. "unknown option '--x'".
Result<CommandLine> parseCommandLine(std::span<const std::string_view> args);
Result<CommandLine> parseCommandLine(int argc, const char* const* argv);

// The --help text, ending in a line feed.
std::string usage();
// "quorvane <version>" and a line feed.
std::string versionLine();
// The two lines that report a refused command line on standard error.
std::string refusal(const Error& error);

}  // namespace qv::cli
