/*
 * Fills the spawn attributes in the constructor and destroys them with the object, so a child
 * starts with known signal settings.
 */
#include "core/spawn.hpp"

#include <csignal>

namespace qv {

SpawnAttributes::SpawnAttributes(std::initializer_list<int> alsoDefault, short extraFlags) {
  posix_spawnattr_init(&attr_);
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  for (const int signal : alsoDefault) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&attr_, &none);
  posix_spawnattr_setsigdefault(&attr_, &defaults);
  // posix_spawn ignores the mask and the default set unless their flags are given, so both are
  // always joined to the caller's flags.
  posix_spawnattr_setflags(&attr_,
                           static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags));
}

SpawnAttributes::~SpawnAttributes() {
  posix_spawnattr_destroy(&attr_);
}

}  // namespace qv
