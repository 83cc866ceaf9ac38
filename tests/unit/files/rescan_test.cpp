/*
 * Runs loadFilesFromDisk over real files in a temporary folder and compares the resulting
 * RecentFiles snapshot, and in places the log, with what is expected. The fixture makes the folder
 * and opens the log before each test; put writes a file and stamps its time, and rescan loads the
 * folder into the fixture's list. That list lives through a whole test, so a later snapshot shows
 * what a repeated rescan replaced or left alone. The last test needs no disk: it checks
 * sortNewestFirst against a plain reference procedure on random candidates.
 */
#include "files/rescan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <random>
#include <string>
#include <vector>

#include "files/naming.hpp"
#include "files/recent_files.hpp"
#include "unit/support/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::setModTime;
using testing::TempDir;
using testing::writeFile;

// Base time of the tests, 2024-06-10 06:13:20 UTC; files are placed a few seconds after it to fix
// their order.
constexpr std::time_t kT = 1718000000;

// Keeps the list's order, so one comparison checks both which files are listed and where each one
// stands.
std::vector<std::string> urls(const std::vector<FileRecord>& files) {
  std::vector<std::string> out;
  out.reserve(files.size());
  for (const FileRecord& r : files) out.push_back(r.url);
  return out;
}

// A list whose upload folder is a fresh temp folder; the log lies outside, so log lines can be read
// and the folder's content is exactly what a test puts in.
class RescanTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test works with a log that did
  // not open.
  void SetUp() override {
    fs::create_directories(up_);
    log_.setPath((tmp_ / "test.log").string());
    ASSERT_TRUE(log_.open().ok());
  }
  // The time is set after the write, because writing would stamp the file with the current time. A
  // second put on the same path gives the file a new time, which the tests use to reorder the
  // list.
  void put(const std::string& rel, std::time_t mtime, long nanos = 0, const std::string& content = "x") {
    writeFile(up_ / rel, content);
    setModTime(up_ / rel, mtime, nanos);
  }
  std::string log() { return readFile(tmp_ / "test.log"); }
  void rescan() { loadFilesFromDisk(files_, dir_.string(), log_); }

  TempDir tmp_;
  // Declaration order matters: up_ is built from tmp_, and dir_ from up_. Tests may point dir_
  // elsewhere while put goes on writing below up_.
  fs::path up_ = tmp_ / "up";
  fs::path dir_ = up_;  // the upload folder the rescan walks
  RecentFiles files_;
  Log log_;
};

TEST_F(RescanTest, KeepsTheFiftyNewestOfTheWholeTree) {
  // The files go round seven folders, so the newest fifty (i from 70 to 119) are spread over all
  // of them. Choosing file by file within one folder, or stopping the walk at fifty, would give
  // another result.
  for (int i = 0; i < 120; ++i)
    put("tag" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".jpg", kT + i);
  rescan();
  const std::vector<FileRecord> got = files_.snapshot();
  ASSERT_EQ(got.size(), 50u);
  // Position k must hold file 119 - k: f119 from tag0 comes first and f70, also from tag0, comes
  // last.
  for (int k = 0; k < 50; ++k) {
    const int i = 119 - k;
    EXPECT_EQ(got[k].filename, "f" + std::to_string(i) + ".jpg");
    EXPECT_EQ(got[k].tag, "tag" + std::to_string(i % 7));
  }
  // The logged count is that of the kept records, 50, not of the 120 files on disk.
  EXPECT_NE(log().find(" 从磁盘恢复文件记录: 50 个\n"), std::string::npos) << log();
}

// The walk yields A, B, C with C newest. The exchange procedure swaps C with A at the first
// position, giving C, B, A, and the tie between B and A then stays as it is. A stable sort would
// give C, A, B and fail here.
TEST_F(RescanTest, TiesFollowTheExchangeProcedure) {
  put("t/A", kT);
  put("t/B", kT);
  put("t/C", kT + 1);
  rescan();
  EXPECT_EQ(urls(files_.snapshot()), (std::vector<std::string>{"/files/t/C", "/files/t/B", "/files/t/A"}));

  // Now A is newest and B and C tie. No swap happens, so the walk order A, B, C remains.
  put("t/A", kT + 1);
  put("t/C", kT);
  rescan();
  EXPECT_EQ(urls(files_.snapshot()), (std::vector<std::string>{"/files/t/A", "/files/t/B", "/files/t/C"}));

  // Nanoseconds count.
  put("t/B", kT + 1, 1);
  // B now leads A by one nanosecond. Compared by whole seconds the two would tie, and A would stay
  // in front.
  rescan();
  EXPECT_EQ(urls(files_.snapshot()), (std::vector<std::string>{"/files/t/B", "/files/t/A", "/files/t/C"}));
}

TEST_F(RescanTest, WalkIsTagsThenNamesInByteOrder) {
  // Equal times: the exchange procedure keeps the walk order.
  for (const char* rel : {"b/x.jpg", "a/z.jpg", "a/b.jpg", "B/x", "é/x", "a/a.jpg", "a0/x"}) put(rel, kT);
  // The lambda is called on the spot, so the rescan runs before its snapshot is taken. In byte
  // order 'B' comes before 'a', "a" before the longer "a0", and the first UTF-8 byte of "é" after
  // every ASCII letter.
  EXPECT_EQ(urls([&] {
              rescan();
              return files_.snapshot();
            }()),
            (std::vector<std::string>{"/files/B/x", "/files/a/a.jpg", "/files/a/b.jpg", "/files/a/z.jpg",
                                      "/files/a0/x", "/files/b/x.jpg", "/files/é/x"}));
}

// A folder the user chose may hold things no peer sent; only what a peer can reach is listed, so
// no tile points at a file the server refuses and no foreign name is shown.
TEST_F(RescanTest, OnlyReceivedFilesAreListed) {
  // Each of these is ten seconds newer than the one file expected, so a wrongly listed one would
  // show up ahead of it. They cover a file outside any tag folder, one nested too deep, dot names,
  // and a folder named like a log.
  for (const char* rel : {"top.jpg", "a/b/deep.jpg", ".hidden/x.jpg", "t/.hidden.jpg",
                          ".quorvane-tus/id.part", "Quorvane日志.log/x.jpg"}) {
    put(rel, kT + 10);
  }
  // The folder t exists already, made by the put of t/.hidden.jpg. A fifo has an ordinary name but
  // is not a regular file.
  ASSERT_EQ(::mkfifo((up_ / "t/fifo").c_str(), 0600), 0);
  put("t/kept.jpg", kT);
  rescan();
  EXPECT_EQ(urls(files_.snapshot()), std::vector<std::string>{"/files/t/kept.jpg"});
}

TEST_F(RescanTest, RecordsOfReceivedFiles) {
  // The time text expected below is in UTC, so the zone is pinned before anything is formatted.
  testing::ScopedEnv tz("TZ", "UTC");
  // Times fall from one put to the next, so got[0] to got[3] follow the order written here. The
  // half second in nanoseconds must survive as the ".5" of the upload time.
  put("默认/top.JPG", kT + 3, 500000000, "12345");
  put("默认/1718000000123456700.jpg", kT + 2);
  put("a b/clip.MP4", kT + 1, 0, "");
  put("a\\b/x.webm", kT);  // '\' is a name byte here, not a separator
  rescan();
  const std::vector<FileRecord> got = files_.snapshot();
  ASSERT_EQ(got.size(), 4u);

  EXPECT_EQ(got[0].filename, "top.JPG");
  EXPECT_EQ(got[0].originalName, "top.JPG");
  EXPECT_EQ(got[0].tag, "默认");
  EXPECT_EQ(got[0].url, "/files/默认/top.JPG");
  EXPECT_EQ(got[0].size, 5);
  EXPECT_FALSE(got[0].isVideo);
  EXPECT_EQ(rfc3339(got[0].uploadTime), "2024-06-10T06:13:23.5Z");

  EXPECT_EQ(got[1].tag, "默认");
  EXPECT_EQ(got[1].url, "/files/默认/1718000000123456700.jpg");
  EXPECT_EQ(got[1].originalName, "1718000000123456700.jpg");

  EXPECT_EQ(got[2].tag, "a b");
  EXPECT_EQ(got[2].url, "/files/a b/clip.MP4");
  EXPECT_EQ(got[2].filename, "clip.MP4");
  // The extension counts in upper case too, and an empty file is still listed, with size 0.
  EXPECT_TRUE(got[2].isVideo);
  EXPECT_EQ(got[2].size, 0);

  EXPECT_EQ(got[3].tag, "a\\b");
  EXPECT_EQ(got[3].url, "/files/a\\b/x.webm");
  EXPECT_TRUE(got[3].isVideo);

  // The URLs lead back to the files.
  for (const FileRecord& r : got) {
    const Result<std::string> rel = relativeUploadPath(r.url, up_.string());
    // Stops before *rel is read if the URL is refused.
    ASSERT_TRUE(rel.ok());
    EXPECT_TRUE(fs::is_regular_file(up_ / *rel)) << r.url;
  }
}

TEST_F(RescanTest, LogFilesAndTemporaryUploadsAreLeftOut) {
  // Of these, only t/y.Log depends on the log suffix rule alone; the others also lie outside a tag
  // folder or start with a dot. Its mixed case shows that the suffix is matched without regard to
  // case.
  for (const char* rel : {"Quorvane日志.log", "x.LOG", "t/y.Log", ".log", "t/.quorvane-upload-123abc",
                          ".quorvane-upload-", "t/.log"}) {
    put(rel, kT + 10);
  }
  // Both names contain "log" but do not end in ".log", so they stay. Their times are equal, so
  // they appear in walk order, not in the order written.
  put("t/x.log.txt", kT);
  put("t/log", kT);
  rescan();
  EXPECT_EQ(urls(files_.snapshot()), (std::vector<std::string>{"/files/t/log", "/files/t/x.log.txt"}));
}

TEST_F(RescanTest, NothingFoundLeavesTheListAndTheLogAlone) {
  // This record has no file on disk, so a rescan that cleared the list could not bring it back.
  // That is why one check after all three rescans is enough.
  files_.add(FileRecord{"kept", "kept", 1, {}, "/files/t/kept", "t", false});
  rescan();  // empty folder
  fs::create_directories(up_ / "a/b");
  put("a/old.log", kT);
  put("Quorvane日志.log", kT);
  rescan();  // only folders and logs
  dir_ = tmp_ / "missing";
  rescan();  // no such folder
  EXPECT_EQ(urls(files_.snapshot()), std::vector<std::string>{"/files/t/kept"});
  EXPECT_EQ(log(), "");
}

TEST_F(RescanTest, LinksAreNotFollowed) {
  // put writes only below up_, so the folder is made there and then moved out. dirlink then leads
  // to a real file beyond the upload folder.
  put("outside/o.jpg", kT);
  fs::rename(up_ / "outside", tmp_ / "outside");
  fs::create_directory_symlink(tmp_ / "outside", up_ / "dirlink");
  setModTime(up_ / "dirlink", kT);
  put("t/real.jpg", kT);
  // Both targets are relative to t: one does not exist, the other is the listed real.jpg, which
  // would appear twice if links were followed.
  fs::create_symlink("nowhere", up_ / "t/dangling.jpg");
  fs::create_symlink("real.jpg", up_ / "t/alias.jpg");
  rescan();
  // No link is entered or listed: the file server refuses links, so their tiles could never load.
  EXPECT_EQ(urls(files_.snapshot()), (std::vector<std::string>{"/files/t/real.jpg"}));
}

TEST_F(RescanTest, SenderNamesKeptWithFilesComeBack) {
  put("默认/1718000000000000000.jpg", kT + 3);
  put("默认/by-hand.jpg", kT + 2);
  put("t/bad.jpg", kT + 1);
  put("t/long.jpg", kT);
  // Gives back setxattr's result, 0 on success. The value goes in by length, without a terminating
  // zero, and setting it leaves the modification time alone, so the order fixed by the puts holds.
  const auto setName = [&](const std::string& rel, const std::string& value) {
    return ::setxattr((up_ / rel).c_str(), kSenderNameAttr, value.data(), value.size(), 0);
  };
  // The first call doubles as a probe: where the file system has no user attributes the test is
  // skipped, not failed.
  if (setName("默认/1718000000000000000.jpg", "IMG 0412\n合同.JPG") != 0) {
    GTEST_SKIP() << "no user extended attributes on " << up_ << ": " << std::strerror(errno);
  }
  ASSERT_EQ(setName("t/bad.jpg", "a\xff"), 0);                                  // not UTF-8: not ours
  ASSERT_EQ(setName("t/long.jpg", std::string(kSenderNameLimit + 1, 'a')), 0);  // too long: not ours
  rescan();
  // A usable attribute comes back byte for byte, line break included; a missing or refused one
  // leaves the file's own name as originalName.
  std::vector<std::pair<std::string, std::string>> names;
  for (const FileRecord& r : files_.snapshot()) names.emplace_back(r.filename, r.originalName);
  EXPECT_EQ(names, (std::vector<std::pair<std::string, std::string>>{
                       {"1718000000000000000.jpg", "IMG 0412\n合同.JPG"},
                       {"by-hand.jpg", "by-hand.jpg"},
                       {"bad.jpg", "bad.jpg"},
                       {"long.jpg", "long.jpg"},
                   }));
}

// Links inside the folder are not entered, but the folder itself may be one. The URL is still
// formed relative to the walked folder, so "uplink" does not appear in it.
TEST_F(RescanTest, UploadFolderThatIsALinkIsWalked) {
  put("t/a.jpg", kT);
  const fs::path link = tmp_ / "uplink";
  fs::create_directory_symlink(up_, link);
  dir_ = link;
  rescan();
  EXPECT_EQ(urls(files_.snapshot()), std::vector<std::string>{"/files/t/a.jpg"});
}

TEST_F(RescanTest, UnreadableFoldersAreSkipped) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  // The unreadable file is the newer one, so it would lead the list if it were found.
  put("secret/s.jpg", kT + 5);
  put("a/open.jpg", kT);
  fs::permissions(up_ / "secret", fs::perms::none);
  rescan();
  EXPECT_EQ(urls(files_.snapshot()), std::vector<std::string>{"/files/a/open.jpg"});
}

// The exchange procedure exactly as described, over all positions.
void fullExchange(std::vector<RescanCandidate>& c) {
  for (std::size_t i = 0; i < c.size(); ++i) {
    for (std::size_t j = i + 1; j < c.size(); ++j) {
      // Strictly greater: equal times are not swapped. A swap can still carry an element past
      // others of equal time, so the result is not that of a stable sort.
      if (c[j].modified > c[i].modified) std::swap(c[i], c[j]);
    }
  }
}

TEST(SortNewestFirst, MatchesTheFullExchangeProcedureOnTheFirstFifty) {
  // The seed is fixed, so a failing round can be repeated.
  std::mt19937 rng(20240610);
  for (int round = 0; round < 300; ++round) {
    // Sizes cover the empty list, lists shorter than fifty and lists far longer.
    const std::size_t n = std::uniform_int_distribution<std::size_t>(0, 400)(rng);
    const int distinct = std::uniform_int_distribution<int>(1, 12)(rng);  // few times: many ties
    std::vector<RescanCandidate> c(n);
    for (std::size_t k = 0; k < n; ++k) {
      // The starting index serves as identity, telling apart candidates whose times are equal.
      c[k].rel = std::to_string(k);
      c[k].modified = WallTime(std::chrono::seconds(std::uniform_int_distribution<int>(0, distinct)(rng)));
    }
    std::vector<RescanCandidate> want = c;
    fullExchange(want);
    sortNewestFirst(c, 50);
    // Only the kept front is compared: 20 candidates are checked in full, 400 only up to position
    // 49. The order behind it is left open.
    const std::size_t keep = std::min<std::size_t>(50, n);
    for (std::size_t k = 0; k < keep; ++k)
      ASSERT_EQ(c[k].rel, want[k].rel) << "round " << round << " pos " << k;
  }
}

}  // namespace
}  // namespace qv
