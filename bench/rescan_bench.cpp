// Times the rescan (loadFilesFromDisk) over an existing folder tree: best of N runs, in milliseconds.
// Usage: rescan_bench <upload folder> [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/log.hpp"
#include "files/recent_files.hpp"
#include "files/rescan.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <upload folder> [runs]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  double best = 1e300;
  std::size_t kept = 0;
  std::string newest;
  for (int i = 0; i < runs; ++i) {
    qv::RecentFiles list;
    qv::Log log;
    log.setPath("/dev/null");  // the rescan's log line goes nowhere
    (void)log.open();
    const auto start = std::chrono::steady_clock::now();
    qv::loadFilesFromDisk(list, argv[1], log);
    const auto end = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(end - start).count());
    const std::vector<qv::FileRecord> files = list.snapshot();
    kept = files.size();
    newest = files.empty() ? std::string() : files.front().url;
  }
  std::printf("%.1f %zu %s\n", best, kept, newest.c_str());
  return 0;
}
