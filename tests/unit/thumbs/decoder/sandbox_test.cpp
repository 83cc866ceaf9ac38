// The decoder helper's confinement, each case in a child process of its own: what decoding needs
// still works, what an attacker inside a decoder would want is refused or ends the child.
#include "thumbs/decoder/sandbox.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

namespace qv::thumbs {
namespace {

constexpr int kYes = 0;
constexpr int kNo = 1;
constexpr int kNotLocked = 2;

// The wait status of a child that locked itself down, then ran `inside`, then exited with its result.
int runLockedDown(const std::function<int()>& inside) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!limitResources(SandboxLimits{}) || !lockDown()) ::_exit(kNotLocked);
    ::_exit(inside());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(DecoderSandbox, AllowsWhatDecodingNeeds) {
  char path[] = "/tmp/qv-sandbox-XXXXXX";
  const int held = ::mkstemp(path);
  ASSERT_GE(held, 0);
  ::unlink(path);
  ASSERT_EQ(::write(held, "abc", 3), 3);
  const struct {
    const char* what;
    std::function<int()> inside;
  } cases[] = {
      {"pread a descriptor it holds",
       [&] {
         char b[3];
         return ::pread(held, b, 3, 0) == 3 ? kYes : kNo;
       }},
      {"fstat it",
       [&] {
         struct stat st {};
         return ::fstat(held, &st) == 0 && st.st_size == 3 ? kYes : kNo;
       }},
      // pthread itself, not std::thread: the sanitizer build's vptr check of std::thread's state
      // wants to read the executable's name, which the sandbox refuses.
      {"start and join a thread",
       [] {
         int seen = 0;
         pthread_t t{};
         const auto body = [](void* arg) -> void* {
           *static_cast<int*>(arg) = 1;
           return nullptr;
         };
         if (::pthread_create(&t, nullptr, body, &seen) != 0) return kNo;
         ::pthread_join(t, nullptr);
         return seen == 1 ? kYes : kNo;
       }},
      {"use 100 MiB of memory",
       [] {
         std::vector<char> block(std::size_t{100} << 20, 'x');
         return block.back() == 'x' ? kYes : kNo;
       }},
  };
  for (const auto& c : cases) {
    const int status = runLockedDown(c.inside);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kYes) << c.what << ": status " << status;
  }
  ::close(held);
}

TEST(DecoderSandbox, RefusesWhatAnAttackerWants) {
  // exited with kYes: the call was refused with an error; signal: the kernel ended the child.
  const struct {
    const char* what;
    std::function<int()> inside;
    int signal;  // 0: refused with an error instead
  } cases[] = {
      {"open a path", [] { return ::open("/etc/passwd", O_RDONLY) < 0 && errno == EACCES ? kYes : kNo; }, 0},
      {"create a file",
       [] { return ::open("/tmp/qv-sandbox-new", O_WRONLY | O_CREAT, 0600) < 0 ? kYes : kNo; }, 0},
      {"stat a path",
       [] {
         struct stat st {};
         return ::stat("/etc/passwd", &st) != 0 ? kYes : kNo;
       },
       0},
      {"more memory than its limit",
       [] {
         if (!kAddressSpaceLimited) return kYes;       // a sanitizer build
         void* p = std::malloc(std::size_t{1} << 30);  // NOLINT: the raw call, to see it fail
         const bool refused = p == nullptr;
         std::free(p);  // NOLINT: pairs the raw call
         return refused ? kYes : kNo;
       },
       0},
      {"make a socket", [] { return ::socket(AF_INET, SOCK_STREAM, 0) < 0 ? kYes : kNo; }, SIGSYS},
      {"run a program",
       [] {
         char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
         ::execv("/bin/true", argv);
         return kNo;
       },
       SIGSYS},
      {"start a process", [] { return ::fork() < 0 ? kYes : kNo; }, 0},
      {"signal another process", [] { return ::kill(1, 0) < 0 ? kYes : kNo; }, SIGSYS},
  };
  for (const auto& c : cases) {
    const int status = runLockedDown(c.inside);
    if (c.signal != 0) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << c.what << ": status " << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kYes) << c.what << ": status " << status;
    }
  }
}

}  // namespace
}  // namespace qv::thumbs
