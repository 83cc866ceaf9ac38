/*
 * Answers where the user's folders are and wraps the system calls for the host name, descriptor
 * limits and folder creation. The XDG variables win over paths built from homeDir. Most path
 * results go through cleanPath, which joinClean, dirName and makeDirs rely on. It works on the
 * text alone, so ".." after a symbolic link may name another place than the kernel would reach.
 */
#include "core/platform.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "core/unique_fd.hpp"

namespace qv::platform {

namespace {
// An unset variable becomes the empty string, so callers test both cases with empty().
std::string env(const char* name) {
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read-only use
  return v ? std::string(v) : std::string();
}
}  // namespace

std::string homeDir() {
  std::string home = env("HOME");
  return home.empty() ? std::string(".") : home;
}

std::string userConfigDir() {
  std::string dir = env("XDG_CONFIG_HOME");
  if (!dir.empty()) return cleanPath(dir);
  return joinClean(homeDir(), ".config");
}

std::string userCacheDir() {
  std::string dir = env("XDG_CACHE_HOME");
  if (!dir.empty()) return cleanPath(dir);
  return joinClean(homeDir(), ".cache");
}

std::string defaultUploadDir() {
  return joinClean(homeDir(), "Quorvane");
}

Result<std::string> hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // gethostname may leave a cut name without a terminator; holding back the last byte of the
  // zeroed buffer keeps one there.
  if (::gethostname(buf, sizeof buf - 1) != 0) return Error::fromErrno("gethostname", errno);
  return std::string(buf);
}

std::size_t fileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  // An unlimited setting is given as 1048576, so callers can calculate with a finite number.
  return lim.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(lim.rlim_cur);
}

void raiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &raised);  // on failure the old limit stays; fileLimit() tells
  }
}

// Makes the path one prefix at a time: "/a/b" gives "", "/a" and "/a/b". It stops at the first
// failure and leaves the folders already made.
Status makeDirs(const std::string& path) {
  const std::string clean = cleanPath(path);
  std::string partial;
  std::size_t pos = 0;
  while (pos <= clean.size()) {
    const std::size_t next = clean.find('/', pos);
    const std::size_t end = next == std::string::npos ? clean.size() : next;
    partial = clean.substr(0, end);
    pos = end + 1;
    if (partial.empty()) continue;  // the root
    if (::mkdir(partial.c_str(), 0755) != 0) {
      // errno is saved first because the stat below may overwrite it.
      const int err = errno;
      struct stat st {};
      // stat follows links, so a link to a folder counts as a folder; anything else of that name
      // is reported as ENOTDIR.
      if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      if (err == EEXIST) return Error::fromErrno("mkdir " + partial, ENOTDIR);
      return Error::fromErrno("mkdir " + partial, err);
    }
    // A folder made for the upload folder or the settings must still be there after a power cut.
    const UniqueFd parent(::open(dirName(partial).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The new name is an entry in the parent folder, so it is the parent that has to be synced.
    if (!parent || ::fsync(parent.get()) != 0) return Error::fromErrno("fsync " + dirName(partial), errno);
  }
  return {};
}

// Keeps a stack of path elements, from which ".." removes the last real one: "/a/./b/../c" gives
// "/a/c". At the root ".." is dropped, so "/.." gives "/"; in a relative path it stays, so
// "../x/../.." gives "../..".
std::string cleanPath(const std::string& p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(std::move(elem));
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  // A relative path that cancels out, such as "a/..", gives ".".
  return out.empty() ? "." : out;
}

std::string joinClean(const std::string& a, const std::string& b) {
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  return cleanPath(a + "/" + b);
}

std::string dirName(const std::string& p) {
  const std::size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  // The slash is kept so that the parent of "/x" is "/"; without it the empty text would become
  // ".". A trailing slash counts as a separator: "a/b/" gives "a/b".
  return cleanPath(p.substr(0, slash + 1));
}

Result<std::string> absolutePath(const std::string& p) {
  if (!p.empty() && p[0] == '/') return cleanPath(p);
  std::vector<char> buf(PATH_MAX);
  if (::getcwd(buf.data(), buf.size()) == nullptr) return Error::fromErrno("getwd", errno);
  return joinClean(std::string(buf.data()), p);
}

}  // namespace qv::platform
