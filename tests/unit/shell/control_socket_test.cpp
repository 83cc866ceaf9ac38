// The control socket: its line protocol, its folder's checks, one holder at a time, a socket left
// behind by a holder that died, and a round trip with a real client.
#include "shell/control_socket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "unit/support/temp_dir.hpp"

namespace qv::shell {
namespace {

sockaddr_un unixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  EXPECT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), std::min(path.size() + 1, sizeof addr.sun_path));
  return addr;
}

TEST(ControlLine, CommandsAndAnswers) {
  for (ControlCommand c :
       {ControlCommand::activate, ControlCommand::pause, ControlCommand::resume, ControlCommand::page}) {
    EXPECT_EQ(parseControlLine(controlWord(c)), c);
  }
  for (const char* junk : {"", "PAGE", "page ", " page", "page\r", "pagex", "quit"}) {
    EXPECT_EQ(parseControlLine(junk), std::nullopt) << junk;
  }
  EXPECT_EQ(*parseControlReply("ok http://127.0.0.1:1/?session=x"), "http://127.0.0.1:1/?session=x");
  EXPECT_EQ(*parseControlReply("ok"), "");
  EXPECT_EQ(parseControlReply("error 正在启动").error().message, "正在启动");
  EXPECT_FALSE(parseControlReply("okay").ok());
}

TEST(ControlFolder, FromTheRuntimeFolderOnly) {
  {
    const testing::ScopedEnv env("XDG_RUNTIME_DIR", "/run/user/1000/");
    EXPECT_EQ(controlFolder(), "/run/user/1000/quorvane");
  }
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("relative/run")}) {
    const testing::ScopedEnv env("XDG_RUNTIME_DIR", value);
    EXPECT_EQ(controlFolder(), "") << value.value_or("(unset)");
  }
  struct stat st {};
  st.st_mode = S_IFDIR | 0700;
  st.st_uid = 1000;
  EXPECT_TRUE(folderIsPrivate(st, 1000));
  EXPECT_FALSE(folderIsPrivate(st, 1001));
  st.st_mode = S_IFDIR | 0750;
  EXPECT_FALSE(folderIsPrivate(st, 1000));
  st.st_mode = S_IFLNK | 0700;
  EXPECT_FALSE(folderIsPrivate(st, 1000));
}

TEST(ControlServer, OneHolderAnswersItsClients) {
  const testing::TempDir tmp;
  const std::string folder = (tmp.path() / "quorvane").string();
  EXPECT_EQ(sendControl(folder, ControlCommand::page).error().code, std::errc::no_such_process);

  Result<std::unique_ptr<ControlServer>> first = ControlServer::claim(folder);
  ASSERT_TRUE(first.ok()) << first.error().message;
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700U);
  // The lock decides: a second claim fails while the first holds it, and leaves its socket alone.
  Result<std::unique_ptr<ControlServer>> second = ControlServer::claim(folder);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code, std::errc::resource_unavailable_try_again);

  std::atomic<int> calls{0};
  ASSERT_TRUE((*first)->serve([&](ControlCommand c) -> Result<std::string> {
    ++calls;
    if (c == ControlCommand::pause) return Error{"not now", {}};
    return "did " + std::string(controlWord(c));
  }));
  EXPECT_EQ(*sendControl(folder, ControlCommand::page), "did page");
  EXPECT_EQ(sendControl(folder, ControlCommand::pause).error().message, "not now");

  // A request that is no command, or a line that never ends, reaches no handler.
  const auto raw = [&](const std::string& bytes) {
    const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un addr = unixAddress((*first)->socketPath());
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;)
      got.append(buf, static_cast<std::size_t>(n));
    return got;
  };
  EXPECT_EQ(raw("quit\n"), "error unknown command\n");
  EXPECT_EQ(raw(std::string(kControlRequestLimit + 10, 'p')), "");
  EXPECT_EQ(calls.load(), 2);

  // Let go: the socket goes with its holder, and the next claim gets it.
  first->reset();
  EXPECT_FALSE(std::filesystem::exists(folder + "/control"));
  EXPECT_EQ(sendControl(folder, ControlCommand::activate).error().code, std::errc::no_such_process);
  EXPECT_TRUE(ControlServer::claim(folder).ok());
}

TEST(ControlServer, StaleSocketIsReplacedAndOpenFoldersRefused) {
  const testing::TempDir tmp;
  const std::string folder = (tmp.path() / "quorvane").string();
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // A socket file whose holder died: nobody listens, so a client finds no instance...
  {
    const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un addr = unixAddress(folder + "/control");
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  }
  EXPECT_EQ(sendControl(folder, ControlCommand::page).error().code, std::errc::no_such_process);
  // ... and the next holder binds anew.
  Result<std::unique_ptr<ControlServer>> server = ControlServer::claim(folder);
  ASSERT_TRUE(server.ok()) << server.error().message;
  ASSERT_TRUE((*server)->serve([](ControlCommand) -> Result<std::string> { return std::string("here"); }));
  EXPECT_EQ(*sendControl(folder, ControlCommand::activate), "here");
  server->reset();

  // A folder others may enter is neither used by a holder nor trusted by a client.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  EXPECT_EQ(ControlServer::claim(folder).error().code, std::errc::permission_denied);
  EXPECT_EQ(sendControl(folder, ControlCommand::page).error().code, std::errc::permission_denied);
}

}  // namespace
}  // namespace qv::shell
