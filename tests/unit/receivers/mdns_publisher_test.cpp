#include "receivers/discovery/mdns_publisher.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "core/unique_fd.hpp"
#include "unit/support/temp_dir.hpp"

namespace qv {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// A socket that takes connections into its backlog and never says a word: a bus that hangs.
UniqueFd silentListener(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_EQ(::listen(fd.get(), 8), 0);
  return fd;
}

// The check the network diagnosis runs: no bus, or a bus that never answers, is "not running",
// and the second comes back at the deadline instead of libdbus's 25 s.
TEST(AvahiDaemonRunning, FalseWithoutABusAndWhenTheBusIsSilent) {
  TempDir dir;
  const std::string silent = (dir.path() / "silent").string();
  const UniqueFd listener = silentListener(silent);
  for (const std::string& address : {"unix:path=" + (dir.path() / "none").string(), "unix:path=" + silent}) {
    const ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", address);
    EXPECT_FALSE(avahiDaemonRunning(std::chrono::milliseconds(300))) << address;
  }
}

// A bus that hangs must not hang the publisher's thread with it: stop() comes back, with no
// address ever shown.
TEST(MdnsPublisher, ASilentBusIsNoDaemonAndStopReturns) {
  TempDir dir;
  const std::string silent = (dir.path() / "silent").string();
  const UniqueFd listener = silentListener(silent);
  const ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + silent);
  Log log;
  Result<std::unique_ptr<MdnsPublisher>> publisher = MdnsPublisher::start(log, "silent", 5000);
  if (!publisher) GTEST_SKIP() << publisher.error().message;  // built without Avahi
  (*publisher)->waitFirstAnswer(std::chrono::seconds(5));
  EXPECT_EQ((*publisher)->url(), "");
  (*publisher)->stop();
  EXPECT_EQ((*publisher)->url(), "");
}

}  // namespace
}  // namespace qv
