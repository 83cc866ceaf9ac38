// What the receiver sees when its decoder helper misbehaves: a helper that hangs is killed at the
// wall-clock limit, one that crashes fails only its job, one that cannot start turns decoding off
// without blaming the file. Stand-in helpers are small shell scripts.
#include "thumbs/decoder_helpers.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/unique_fd.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

std::string script(const std::string& dir, const std::string& name, const std::string& body) {
  std::string path = dir + "/" + name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0700);
  return path;
}

TEST(DecoderHelpers, AMisbehavingHelperFailsOnlyItsJob) {
  char dir[] = "/tmp/qv-helpers-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const UniqueFd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const struct {
    const char* what;
    std::string body;
    bool unavailable;
    const char* says;
  } cases[] = {
      {"hangs", "exec sleep 30", false, "ran out of time, ended by signal 9"},
      {"crashes", "kill -SEGV $$", false, "ended by signal 11"},
      {"answers nonsense", "printf 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx' >&3; exec sleep 30", false,
       "too long"},
      {"cannot start its decoders", "exit 4", true, "could not start"},
  };
  for (const auto& c : cases) {
    DecoderHelpers helpers(script(dir, "helper", c.body), {300ms, 2});
    const Result<Thumbnail> made = helpers.make(file.get(), 320, MediaKind::jpeg);
    ASSERT_FALSE(made) << c.what;
    EXPECT_EQ(isDecodersUnavailable(made.error()), c.unavailable) << c.what << ": " << made.error().message;
    EXPECT_NE(made.error().message.find(c.says), std::string::npos) << c.what << ": " << made.error().message;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv
