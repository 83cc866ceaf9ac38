// Preloaded into the program by `crash.mjs --no-folder-sync`: fsync and fdatasync of a folder do
// nothing, as in a build that never synced folders. The harness must then report losses; if it
// does not, its cuts prove nothing.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sys/stat.h>

static int isFolder(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  return isFolder(fd) ? 0 : real(fd);
}

int fdatasync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  return isFolder(fd) ? 0 : real(fd);
}
