#pragma once
// A stand-in xdg-open on PATH for tests of the launchers: it writes its arguments, one per line,
// into a file the test reads, and can be given more shell lines to run first.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace qv::testing {

class FakeOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override { makeOpener(""); }
  // `before`: shell lines whose output goes into the file ahead of the arguments.
  void makeOpener(const std::string& before) {
    dir_ = std::filesystem::temp_directory_path() / ("qv-launch-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "bin");
    out_ = dir_ / "args.txt";
    const std::filesystem::path fake = dir_ / "bin" / "xdg-open";
    std::ofstream(fake) << "#!/bin/sh\n{\n"
                        << before << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done\n} > \""
                        << out_.string() << ".tmp\"\n/bin/mv \"" << out_.string() << ".tmp\" \""
                        << out_.string() << "\"\n";
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    if (oldPath_.empty()) oldPath_ = std::getenv("PATH");
    setenv("PATH", (dir_ / "bin").c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  // The arguments the fake received, waiting a bounded time for it to run.
  std::string received() {
    for (int i = 0; i < 200 && !std::filesystem::exists(out_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(out_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::filesystem::path dir_, out_;
  std::string oldPath_;
};

}  // namespace qv::testing
