// The command line: what each accepted form asks for, and the one-line reason for each refusal.
#include "core/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::cli {
namespace {

// The span points into the by-value `args`, so it lasts only for the parse itself; the result
// cannot hold on to it.
Result<CommandLine> parse(std::vector<std::string_view> args) {
  return parseCommandLine(std::span<const std::string_view>(args));
}

// Each row states the expected value of all five fields, so it also proves that options it does
// not name stay at their defaults. `--port 1`, for example, must leave the three flags false and
// the folder unset. A value given as the next argument may start with one dash (`-dash`); one that
// starts with two dashes needs the `=` form, as in `--upload-dir=--odd`.
TEST(CommandLine, AcceptedForms) {
  const struct {
    std::vector<std::string_view> args;
    bool help, version, headless;
    // Unset means that the option was not given. That is distinct from an empty value, which
    // RefusalsSayWhy shows to be refused.
    std::optional<std::string> uploadDir;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {{}, false, false, false, {}, {}},
      {{"--help"}, true, false, false, {}, {}},
      {{"-h"}, true, false, false, {}, {}},
      {{"--version"}, false, true, false, {}, {}},
      // --help and --version stop the parse: nothing after them is looked at.
      {{"--help", "--frob"}, true, false, false, {}, {}},
      {{"--version", "--port", "x"}, false, true, false, {}, {}},
      {{"--headless"}, false, false, true, {}, {}},
      {{"--upload-dir", "/srv/in box"}, false, false, false, "/srv/in box", {}},
      {{"--upload-dir=rel/dir"}, false, false, false, "rel/dir", {}},
      {{"--upload-dir=a=b"}, false, false, false, "a=b", {}},  // only the first '=' splits
      {{"--upload-dir", "-dash"}, false, false, false, "-dash", {}},
      {{"--upload-dir=--odd"}, false, false, false, "--odd", {}},
      {{"--port", "1"}, false, false, false, {}, 1},
      {{"--port=65535"}, false, false, false, {}, 65535},
      {{"--port", "5000", "--port=6000"}, false, false, false, {}, 6000},  // the last one wins
      {{"--headless", "--port", "8000", "--upload-dir", "x"}, false, false, true, "x", 8000},
  };
  for (const auto& c : cases) {
    // The arguments joined by spaces name the failing row, since the loop has no other label for
    // it.
    std::string shown;
    for (auto a : c.args) shown += std::string(a) + " ";
    Result<CommandLine> got = parse(c.args);
    // Must be an ASSERT: the lines below read through `got`, which holds no command line when the
    // parse was refused.
    ASSERT_TRUE(got) << shown << ": " << got.error().message;
    EXPECT_EQ(got->help, c.help) << shown;
    EXPECT_EQ(got->version, c.version) << shown;
    EXPECT_EQ(got->headless, c.headless) << shown;
    EXPECT_EQ(got->uploadDir, c.uploadDir) << shown;
    EXPECT_EQ(got->port, c.port) << shown;
  }
}

TEST(CommandLine, KeepNames) {
  // With no arguments the option is off, so file handling changes only on request.
  EXPECT_FALSE(parse({})->keepNames);
  Result<CommandLine> got = parse({"--headless", "--keep-names", "--port", "8000"});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(got->keepNames);
  EXPECT_TRUE(got->headless);
  // Comparing the optional with a plain number also fails when it is unset, so no separate check
  // is needed.
  EXPECT_EQ(got->port, 8000);
  // A flag followed by `=` is refused whatever comes after it, rather than read as true or false.
  EXPECT_EQ(parse({"--keep-names=yes"}).error().message, "option '--keep-names' takes no value");
  EXPECT_NE(usage().find("--keep-names"), std::string::npos);
}

// The same three rules as for the other flags: off by default, on when named, and no value
// accepted, not even `1`. The help text has to mention it too.
TEST(CommandLine, Doctor) {
  EXPECT_FALSE(parse({})->doctor);
  EXPECT_TRUE(parse({"--doctor"})->doctor);
  EXPECT_EQ(parse({"--doctor=1"}).error().message, "option '--doctor' takes no value");
  EXPECT_NE(usage().find("--doctor"), std::string::npos);
}

TEST(CommandLine, AddressForThisRun) {
  EXPECT_FALSE(parse({})->address);
  // An interface name and an IPv4 address both come back as the text given, in either the
  // two-argument or the `=` form.
  EXPECT_EQ(parse({"--address", "wlan0"})->address, "wlan0");
  EXPECT_EQ(parse({"--address=192.168.1.5"})->address, "192.168.1.5");
  // Two different faults: here no argument follows, so the value is missing. With `--address=` a
  // value is there but empty, and the message says what kind of value is wanted.
  EXPECT_EQ(parse({"--address"}).error().message, "option '--address' needs a value");
  EXPECT_EQ(parse({"--address="}).error().message,
            "option '--address' needs an interface or an IPv4 address");
  EXPECT_NE(usage().find("--address IFACE|IP"), std::string::npos);
}

TEST(CommandLine, BackgroundAndRequestsToTheRunningInstance) {
  const struct {
    std::vector<std::string_view> args;
    bool background;
    // One optional holds the request, so at most one of pause, resume and page can be asked for;
    // that is why a mixture has to be refused instead of the last one winning, as it does for
    // `--port`.
    std::optional<Request> request;
  } cases[] = {
      {{}, false, {}},
      {{"--background"}, true, {}},
      {{"--background", "--keep-names"}, true, {}},
      {{"--pause"}, false, Request::pause},
      {{"--resume"}, false, Request::resume},
      {{"--page"}, false, Request::page},
      {{"--page", "--page"}, false, Request::page},  // the same request twice is still one
  };
  for (const auto& c : cases) {
    Result<CommandLine> got = parse(c.args);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->background, c.background);
    EXPECT_EQ(got->request, c.request);
  }
  // The message is fixed and lists all three options, whichever two clash and in whatever order.
  for (const auto& args :
       std::vector<std::vector<std::string_view>>{{"--pause", "--resume"}, {"--page", "--pause"}}) {
    EXPECT_EQ(parse(args).error().message, "only one of '--pause', '--resume' and '--page' at a time");
  }
  EXPECT_EQ(parse({"--page=1"}).error().message, "option '--page' takes no value");
  for (const char* option : {"--background", "--pause", "--resume", "--page"}) {
    EXPECT_NE(usage().find(option), std::string::npos) << option;
  }
}

// Messages are compared whole, so any change of wording must be made here too. The port rows probe
// both edges: 0 and 65536 lie just outside 1 to 65535, and 99999999999 would not fit in 32 bits
// either. `--port -1` gets as far as the number check, while `--port --headless` counts as a
// missing value because the next argument starts with two dashes.
TEST(CommandLine, RefusalsSayWhy) {
  const std::pair<std::vector<std::string_view>, std::string> cases[] = {
      {{"--frob"}, "unknown option '--frob'"},
      {{"--frob=1"}, "unknown option '--frob'"},
      {{"-x"}, "unknown option '-x'"},
      {{"--"}, "unknown option '--'"},
      {{"--HELP"}, "unknown option '--HELP'"},
      {{"--por", "5000"}, "unknown option '--por'"},  // no abbreviations
      {{"file.jpg"}, "unexpected argument 'file.jpg'"},
      {{"-"}, "unexpected argument '-'"},
      {{"--headless=yes"}, "option '--headless' takes no value"},
      {{"--help=1"}, "option '--help' takes no value"},
      {{"--port"}, "option '--port' needs a value"},
      {{"--port", "--headless"}, "option '--port' needs a value"},
      {{"--upload-dir"}, "option '--upload-dir' needs a value"},
      {{"--upload-dir", "--port", "5000"}, "option '--upload-dir' needs a value"},
      {{"--upload-dir="}, "option '--upload-dir' needs a folder"},
      {{"--port", "0"}, "invalid port '0' (a number from 1 to 65535)"},
      {{"--port", "65536"}, "invalid port '65536' (a number from 1 to 65535)"},
      {{"--port", "99999999999"}, "invalid port '99999999999' (a number from 1 to 65535)"},
      {{"--port", "x"}, "invalid port 'x' (a number from 1 to 65535)"},
      {{"--port", "-1"}, "invalid port '-1' (a number from 1 to 65535)"},
      {{"--port=+80"}, "invalid port '+80' (a number from 1 to 65535)"},
      {{"--port", "80 "}, "invalid port '80 ' (a number from 1 to 65535)"},
      {{"--port", "5e3"}, "invalid port '5e3' (a number from 1 to 65535)"},
      {{"--port="}, "invalid port '' (a number from 1 to 65535)"},
      // The first fault is the one reported, even before a later --help.
      {{"--frob", "--help"}, "unknown option '--frob'"},
  };
  for (const auto& [args, want] : cases) {
    Result<CommandLine> got = parse(args);
    // Stops at the first row that is wrongly accepted, because there would be no error to read on
    // the next line.
    ASSERT_FALSE(got) << want;
    EXPECT_EQ(got.error().message, want);
  }
}

TEST(CommandLine, ArgvSkipsTheProgramName) {
  // The count passed below is 3, which covers the program name and two arguments but not the
  // closing null. Were the first entry not skipped, the path would be refused as an unexpected
  // argument, just as `file.jpg` is above.
  const char* argv[] = {"/usr/bin/quorvane", "--port", "7000", nullptr};
  Result<CommandLine> got = parseCommandLine(3, argv);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->port, 7000);
}

TEST(CommandLine, Texts) {
  // In the program's own language; the catalogues give the English.
  EXPECT_EQ(refusal(Error{"unknown option '--x'", {}}),
            "quorvane: unknown option '--x'\n请运行 'quorvane --help' 查看用法。\n");
  // Only the major version is pinned, so minor releases do not break the test.
  EXPECT_TRUE(versionLine().starts_with("quorvane 1.")) << versionLine();
  const std::string help = usage();
  EXPECT_TRUE(help.starts_with("用法: quorvane [选项]...\n"));
  for (const char* option : {"--headless", "--upload-dir DIR", "--port N", "--help", "--version"}) {
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace qv::cli
