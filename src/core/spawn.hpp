#pragma once
// posix_spawn's attribute and file-action objects, each destroyed with its scope.

#include <spawn.h>

#include <initializer_list>

namespace qv {

// No blocked signals and default handling for SIGPIPE (which this process ignores) and for each of
// `alsoDefault`, whatever this process blocks or ignores; `extraFlags` adds flags such as
// POSIX_SPAWN_SETSID.
class SpawnAttributes {
 public:
  explicit SpawnAttributes(std::initializer_list<int> alsoDefault = {}, short extraFlags = 0);
  ~SpawnAttributes();
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  [[nodiscard]] const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
};

class SpawnFileActions {
 public:
  SpawnFileActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

}  // namespace qv
