#include "thumbs/decoder/sandbox.hpp"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace qv::thumbs {

namespace {

struct FilterFree {
  void operator()(void* ctx) const { seccomp_release(ctx); }
};

// What decoding needs: the descriptors it was given, memory, threads, time, signals to itself.
constexpr int kAllowed[] = {
    SCMP_SYS(read),
    SCMP_SYS(write),
    SCMP_SYS(pread64),
    SCMP_SYS(readv),
    SCMP_SYS(writev),
    SCMP_SYS(lseek),
    SCMP_SYS(close),
    SCMP_SYS(fstat),
    SCMP_SYS(dup),
    SCMP_SYS(fcntl),
    SCMP_SYS(recvmsg),
    SCMP_SYS(sendmsg),
    SCMP_SYS(recvfrom),
    SCMP_SYS(sendto),
    SCMP_SYS(poll),
    SCMP_SYS(ppoll),
    SCMP_SYS(mmap),
    SCMP_SYS(munmap),
    SCMP_SYS(mremap),
    SCMP_SYS(mprotect),
    SCMP_SYS(brk),
    SCMP_SYS(madvise),
    SCMP_SYS(futex),
    SCMP_SYS(set_robust_list),
    SCMP_SYS(get_robust_list),
    SCMP_SYS(rseq),
    SCMP_SYS(sched_yield),
    SCMP_SYS(sched_getaffinity),
    SCMP_SYS(getpid),
    SCMP_SYS(gettid),
    SCMP_SYS(getuid),
    SCMP_SYS(geteuid),
    SCMP_SYS(getgid),
    SCMP_SYS(getegid),
    SCMP_SYS(rt_sigaction),
    SCMP_SYS(rt_sigprocmask),
    SCMP_SYS(rt_sigreturn),
    SCMP_SYS(sigaltstack),
    SCMP_SYS(exit),
    SCMP_SYS(exit_group),
    SCMP_SYS(clock_gettime),
    SCMP_SYS(clock_getres),
    SCMP_SYS(gettimeofday),
    SCMP_SYS(clock_nanosleep),
    SCMP_SYS(nanosleep),
    SCMP_SYS(getrandom),
    SCMP_SYS(getrusage),
    SCMP_SYS(eventfd2),
    SCMP_SYS(membarrier),
    SCMP_SYS(sysinfo),
    SCMP_SYS(uname),
    SCMP_SYS(getpriority),
    SCMP_SYS(restart_syscall),
};

// Never needed to decode, and what an attacker inside a decoder would want first: end the helper.
constexpr int kKilled[] = {
    SCMP_SYS(execve),
    SCMP_SYS(execveat),
    SCMP_SYS(ptrace),
    SCMP_SYS(socket),
    SCMP_SYS(socketpair),
    SCMP_SYS(connect),
    SCMP_SYS(bind),
    SCMP_SYS(fork),
    SCMP_SYS(vfork),
    SCMP_SYS(kill),
    SCMP_SYS(process_vm_readv),
    SCMP_SYS(process_vm_writev),
    SCMP_SYS(setrlimit),
};

Status addRule(scmp_filter_ctx ctx, std::uint32_t action, int syscall, unsigned count = 0,
               const scmp_arg_cmp* args = nullptr) {
  const int err = seccomp_rule_add_array(ctx, action, syscall, count, args);
  if (err != 0) return Error::fromErrno("seccomp rule", -err);
  return {};
}

}  // namespace

Status limitResources(const SandboxLimits& limits) {
  const rlimit memory{limits.addressSpace, limits.addressSpace};
  const rlimit cpu{static_cast<rlim_t>(limits.cpuSecondsPerJob), static_cast<rlim_t>(limits.cpuSecondsInAll)};
  const rlimit none{0, 0};
  if (kAddressSpaceLimited && ::setrlimit(RLIMIT_AS, &memory) != 0)
    return Error::fromErrno("RLIMIT_AS", errno);
  if (::setrlimit(RLIMIT_CPU, &cpu) != 0) return Error::fromErrno("RLIMIT_CPU", errno);
  if (::setrlimit(RLIMIT_CORE, &none) != 0) return Error::fromErrno("RLIMIT_CORE", errno);
  return {};
}

double cpuSecondsUsed() {
  rusage used{};
  if (::getrusage(RUSAGE_SELF, &used) != 0) return 0;
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(used.ru_utime) + seconds(used.ru_stime);
}

Status allowCpuForOneJob(const SandboxLimits& limits) {
  rlimit cpu{};
  if (::prlimit(0, RLIMIT_CPU, nullptr, &cpu) != 0) return Error::fromErrno("RLIMIT_CPU", errno);
  const auto wanted =
      static_cast<rlim_t>(cpuSecondsUsed()) + 1 + static_cast<rlim_t>(limits.cpuSecondsPerJob);
  cpu.rlim_cur = std::min(wanted, cpu.rlim_max);
  if (::prlimit(0, RLIMIT_CPU, &cpu, nullptr) != 0) return Error::fromErrno("RLIMIT_CPU", errno);
  return {};
}

Status lockDown() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return Error::fromErrno("no_new_privs", errno);
  // Anything not named below fails with EPERM, so a library that tries something new gets an
  // error to handle rather than a dead helper.
  std::unique_ptr<void, FilterFree> filter(seccomp_init(SCMP_ACT_ERRNO(EPERM)));
  if (!filter) return Error{"seccomp_init failed", {}};
  for (const int call : kAllowed) {
    if (Status s = addRule(filter.get(), SCMP_ACT_ALLOW, call); !s) return s;
  }
  for (const int call : kKilled) {
    if (Status s = addRule(filter.get(), SCMP_ACT_KILL_PROCESS, call); !s) return s;
  }
  // Opening any path is refused; statting one only through a descriptor already held.
  for (const int call : {SCMP_SYS(open), SCMP_SYS(openat), SCMP_SYS(openat2), SCMP_SYS(creat)}) {
    if (Status s = addRule(filter.get(), SCMP_ACT_ERRNO(EACCES), call); !s) return s;
  }
  const scmp_arg_cmp emptyPath[] = {SCMP_A3(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH)};
  if (Status s = addRule(filter.get(), SCMP_ACT_ALLOW, SCMP_SYS(newfstatat), 1, emptyPath); !s) return s;
  const scmp_arg_cmp statxEmptyPath[] = {SCMP_A2(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH)};
  if (Status s = addRule(filter.get(), SCMP_ACT_ALLOW, SCMP_SYS(statx), 1, statxEmptyPath); !s) return s;
  // Threads, but no new process: clone only with CLONE_THREAD; clone3's flags sit behind a pointer
  // seccomp cannot read, so it reports "not there" and glibc falls back to clone.
  const scmp_arg_cmp thread[] = {SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)};
  if (Status s = addRule(filter.get(), SCMP_ACT_ALLOW, SCMP_SYS(clone), 1, thread); !s) return s;
  if (Status s = addRule(filter.get(), SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3)); !s) return s;
  // Its own limits only (the CPU allowance of the next job), and thread names.
  const scmp_arg_cmp self[] = {SCMP_A0(SCMP_CMP_EQ, 0)};
  if (Status s = addRule(filter.get(), SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 1, self); !s) return s;
  const scmp_arg_cmp toSelf[] = {SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(::getpid()))};
  if (Status s = addRule(filter.get(), SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1, toSelf); !s) return s;
  const scmp_arg_cmp naming[] = {SCMP_A0(SCMP_CMP_EQ, PR_SET_NAME)};
  if (Status s = addRule(filter.get(), SCMP_ACT_ALLOW, SCMP_SYS(prctl), 1, naming); !s) return s;
  const int err = seccomp_load(filter.get());
  if (err != 0) return Error::fromErrno("seccomp_load", -err);
  return {};
}

}  // namespace qv::thumbs
