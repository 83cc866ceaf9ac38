#pragma once
// The decoder helper's confinement: resource limits set at its start, then, once the decoders have
// started (their libraries opened), no new privileges and a seccomp allow-list. After that the
// helper can read and write the descriptors it holds, map memory and run threads; it cannot open a
// path, make a socket, start a program or trace one.

#include <cstdint>

#include "core/result.hpp"

namespace qv::thumbs {

struct SandboxLimits {
  std::uint64_t addressSpace = std::uint64_t{768} << 20;
  int cpuSecondsPerJob = 10;
  int cpuSecondsInAll = 120;  // then the hard limit: a helper retires well before it
};

// AddressSanitizer reserves terabytes of address space for its shadow, so a sanitizer build cannot
// limit it; every other limit holds there too.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSpaceLimited = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSpaceLimited = false;
#else
inline constexpr bool kAddressSpaceLimited = true;
#endif
#else
inline constexpr bool kAddressSpaceLimited = true;
#endif

// RLIMIT_AS (where kAddressSpaceLimited), RLIMIT_CPU (soft: one job's, hard: `cpuSecondsInAll`), no
// core files.
Status limitResources(const SandboxLimits& limits);
// Lets the next job run `cpuSecondsPerJob` more seconds of CPU (the soft limit; SIGXCPU ends it).
Status allowCpuForOneJob(const SandboxLimits& limits);
// CPU seconds the helper has used so far.
double cpuSecondsUsed();
// PR_SET_NO_NEW_PRIVS and the seccomp filter; for the rest of the process's life.
Status lockDown();

}  // namespace qv::thumbs
