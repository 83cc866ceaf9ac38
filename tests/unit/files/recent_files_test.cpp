/*
 * Exercises the list of recently received files and the deletion that works on both the disk and
 * that list. A delete turns the URL into a path below the upload folder, refuses anything that is
 * not a received file, removes the file, and then drops the record whose URL is the same text.
 * Only a dropped record produces a log line. The fixture shares one upload folder, list and log
 * between the steps of a test, so each test can compare all three after a call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/delete_file.hpp"
#include "files/file_record.hpp"
#include "files/recent_files.hpp"
#include "unit/support/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// The file name is what follows the last "/". Without one, rfind gives npos, and npos + 1 wraps to
// 0, so the whole text is taken.
FileRecord record(const std::string& url, const std::string& original = "orig") {
  FileRecord r;
  r.url = url;
  r.originalName = original;
  r.filename = url.substr(url.rfind('/') + 1);
  return r;
}

// Keeps the list's order, so comparing the result checks order as well as content.
std::vector<std::string> urls(const std::vector<FileRecord>& files) {
  std::vector<std::string> out;
  out.reserve(files.size());
  for (const FileRecord& r : files) out.push_back(r.url);
  return out;
}

TEST(RecentFiles, NewestFirstAndAtMostFifty) {
  RecentFiles list;
  EXPECT_TRUE(list.snapshot().empty());
  Json empty = Json::array();
  for (const FileRecord& r : list.snapshot()) empty.push_back(toJson(r));
  EXPECT_EQ(jsonText(empty), "[]");

  // 0 to 50 is 51 records, one more than the list holds: number 0 is pushed out, leaving 50 in
  // front and 1 at the back.
  for (int i = 0; i <= 50; ++i) list.add(record("/files/t/" + std::to_string(i)));
  const std::vector<FileRecord> got = list.snapshot();
  ASSERT_EQ(got.size(), 50u);
  EXPECT_EQ(got.front().url, "/files/t/50");
  EXPECT_EQ(got.back().url, "/files/t/1");  // the oldest fell away

  // The copy belongs to the caller.
  std::vector<FileRecord> copy = list.snapshot();
  copy.clear();
  EXPECT_EQ(list.snapshot().size(), 50u);

  // replace keeps the order it is given; adding the two one after the other would put "/files/b"
  // first.
  list.replace({record("/files/a"), record("/files/b")});
  EXPECT_EQ(urls(list.snapshot()), (std::vector<std::string>{"/files/a", "/files/b"}));
  list.clear();
  EXPECT_TRUE(list.snapshot().empty());
}

// The returned bool says whether the record went in, and a refused record leaves no trace in the
// list.
TEST(RecentFiles, AddIfAddsOnlyWhileStillWanted) {
  RecentFiles list;
  EXPECT_FALSE(list.addIf(record("/files/t/no"), [] { return false; }));
  EXPECT_TRUE(list.addIf(record("/files/t/yes"), [] { return true; }));
  EXPECT_EQ(urls(list.snapshot()), std::vector<std::string>{"/files/t/yes"});
}

// The match is on the whole text, dot included and without case folding, so an extension has to be
// lower-cased before it is asked about.
TEST(IsVideoExt, ExactLowerCaseTexts) {
  for (const char* ext : {".mp4", ".mov", ".flv", ".avi", ".mkv", ".3gp", ".wmv", ".m4v", ".webm"}) {
    EXPECT_TRUE(isVideoExt(ext)) << ext;
  }
  for (const char* ext : {".MP4", ".Webm", ".mpeg", ".ts", "", "mp4", ".mp4 ", ".jpg", "."}) {
    EXPECT_FALSE(isVideoExt(ext)) << ext;
  }
}

// An upload folder with a log, so the "删除文件" lines can be read back.
class DeleteFileTest : public ::testing::Test {
 protected:
  // Setup must run before any check on the log: OnlyReceivedFilesGo expects the log file to exist
  // although every delete there is refused.
  void SetUp() override { log_.setup(up_.string()); }
  std::string log() { return readFile(up_ / "Quorvane日志.log"); }
  Status deleteFile(std::string_view url) {
    return deleteReceivedFile(url, up_.string(), files_, log_, folders_);
  }

  // The order of these members matters: up_ is built from tmp_, so tmp_ must come first.
  // Destruction runs in reverse, so the log goes before the temporary folder.
  TempDir tmp_;
  fs::path up_ = tmp_ / "up";
  RecentFiles files_;
  Log log_;
  FolderSync folders_;
};

TEST_F(DeleteFileTest, ExactURLRemovesFileAndRecordAndLogs) {
  writeFile(up_ / "默认/1.jpg");
  writeFile(up_ / "默认/2.jpg");
  files_.add(record("/files/默认/2.jpg", "second.jpg"));
  files_.add(record("/files/默认/1.jpg", "第一.JPG"));
  ASSERT_TRUE(deleteFile("/files/默认/1.jpg").ok());
  EXPECT_FALSE(fs::exists(up_ / "默认/1.jpg"));
  EXPECT_TRUE(fs::exists(up_ / "默认/2.jpg"));
  EXPECT_EQ(urls(files_.snapshot()), std::vector<std::string>{"/files/默认/2.jpg"});
  // The log names the file as the sender called it, not by its stored name 1.jpg.
  EXPECT_NE(log().find(" 删除文件: name=第一.JPG\n"), std::string::npos) << log();
}

// All these forms lead to the same file, but the record is found by comparing URL text, and none
// of them equals the exact one.
TEST_F(DeleteFileTest, OtherFormsRemoveTheFileButKeepTheRecord) {
  const std::string exact = "/files/默认/x.jpg";
  const std::string forms[] = {
      "http://127.0.0.1:5000/files/默认/x.jpg",
      "files/默认/x.jpg",
      "/files/默认/./x.jpg",
      "/files//默认//x.jpg",
      "/files/../up/默认/x.jpg",  // back into the folder by its own name
  };
  files_.add(record(exact));
  for (const std::string& url : forms) {
    // The previous round removed the file, so it is written anew for each form.
    writeFile(up_ / "默认/x.jpg");
    const Status st = deleteFile(url);
    ASSERT_TRUE(st.ok()) << url << ": " << st.error().message;
    EXPECT_FALSE(fs::exists(up_ / "默认/x.jpg")) << url;
    EXPECT_EQ(urls(files_.snapshot()), std::vector<std::string>{exact}) << url;
  }
  // No record was dropped, so there is nothing to log.
  EXPECT_EQ(log().find("删除文件"), std::string::npos) << log();
}

TEST_F(DeleteFileTest, FileNotInTheListIsRemovedQuietly) {
  writeFile(up_ / "old/1.png");
  ASSERT_TRUE(deleteFile("/files/old/1.png").ok());
  EXPECT_FALSE(fs::exists(up_ / "old/1.png"));
  // The tag folder stays even when its last file is gone.
  EXPECT_TRUE(fs::is_directory(up_ / "old"));
}

TEST_F(DeleteFileTest, SecondDeleteReportsThePlatformErrorAndKeepsTheRecord) {
  writeFile(up_ / "默认/x.jpg");
  files_.add(record("/files/默认/x.jpg"));
  ASSERT_TRUE(deleteFile("files/默认/x.jpg").ok());  // another form: the record stays
  const Status again = deleteFile("/files/默认/x.jpg");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "remove " + (up_ / "默认/x.jpg").string() + ": No such file or directory");
  EXPECT_EQ(again.error().code, std::errc::no_such_file_or_directory);
  // This time the URL does match the record, but the removal failed, and a failed delete must
  // leave the list alone.
  EXPECT_EQ(files_.snapshot().size(), 1u);
}

// Only a regular file directly in a tag folder is a received file; the path is judged with ".."
// resolved, so the staging folder cannot be reached through a tag.
TEST_F(DeleteFileTest, OnlyReceivedFilesGo) {
  fs::create_directories(up_ / "空标签");
  writeFile(up_ / "full/a.jpg");
  writeFile(up_ / "top.txt");
  writeFile(up_ / "Documents/.ssh/id_ed25519");
  writeFile(up_ / "deep/er/x.jpg");
  writeFile(up_ / ".hidden/x.jpg");
  writeFile(up_ / "t1/.x.jpg");
  writeFile(up_ / ".quorvane-tus/0123.info");
  // The link's target is relative to its own folder, so it points at the existing full/a.jpg; the
  // refusal is therefore about the link itself, not a dangling target.
  fs::create_symlink("a.jpg", up_ / "full/link.jpg");
  // Cleaning comes before judging: "/files/full/" becomes the folder "full", and
  // "t1/../.quorvane-tus/0123.info" loses its "t1/..".
  const std::string refused[] = {
      "/files/空标签",
      "/files/full/",
      "/files/top.txt",
      "/files/Quorvane日志.log",
      "/files/Documents/.ssh/id_ed25519",
      "/files/deep/er/x.jpg",
      "/files/.hidden/x.jpg",
      "/files/t1/.x.jpg",
      "/files/t1/../.quorvane-tus/0123.info",
      "/files/full/link.jpg",
  };
  for (const std::string& url : refused) {
    const Status st = deleteFile(url);
    ASSERT_FALSE(st.ok()) << url;
    EXPECT_EQ(st.error().message, "not a received file") << url;
  }
  for (const char* kept : {"空标签", "full/a.jpg", "top.txt", "Quorvane日志.log", "Documents/.ssh/id_ed25519",
                           "deep/er/x.jpg", ".hidden/x.jpg", "t1/.x.jpg", ".quorvane-tus/0123.info"}) {
    EXPECT_TRUE(fs::exists(up_ / kept)) << kept;
  }
  // exists() follows links and would only vouch for a.jpg, so the link is checked on its own.
  EXPECT_TRUE(fs::is_symlink(up_ / "full/link.jpg"));
}

// The list is newest first: newer, other, older. The search stops at its first match, "newer",
// which leaves other and older in that order.
TEST_F(DeleteFileTest, DuplicateURLsLoseOnlyTheFirstRecord) {
  writeFile(up_ / "t/d.jpg");
  files_.add(record("/files/t/d.jpg", "older"));
  files_.add(record("/files/t/other.jpg", "other"));
  files_.add(record("/files/t/d.jpg", "newer"));
  ASSERT_TRUE(deleteFile("/files/t/d.jpg").ok());
  const std::vector<FileRecord> left = files_.snapshot();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].originalName, "other");
  EXPECT_EQ(left[1].originalName, "older");
  EXPECT_NE(log().find("删除文件: name=newer\n"), std::string::npos);
  EXPECT_EQ(log().find("name=older"), std::string::npos);
}

TEST_F(DeleteFileTest, RefusedPathsRemoveNothing) {
  writeFile(tmp_ / "outside.txt");
  // "up2" begins with the upload folder's name, so a bare comparison of path prefixes would take
  // it for a path inside "up".
  writeFile(tmp_ / "up2/x.txt");
  // This record has the very URL of a refused case, so the final count shows that a refusal does
  // not touch the list.
  files_.add(record("/files/../outside.txt"));
  const std::pair<std::string, std::string> cases[] = {
      {"/api/x", "invalid path"},
      {"", "invalid path"},
      {"/files/../outside.txt", "path escapes upload dir"},
      {"/files/a/../../outside.txt", "path escapes upload dir"},
      {"/files/../up2/x.txt", "path escapes upload dir"},
      {"/files/", "path escapes upload dir"},
      {"/files/a/..", "path escapes upload dir"},
  };
  for (const auto& [url, want] : cases) {
    const Status st = deleteFile(url);
    ASSERT_FALSE(st.ok()) << url;
    EXPECT_EQ(st.error().message, want) << url;
  }
  EXPECT_TRUE(fs::exists(tmp_ / "outside.txt"));
  EXPECT_TRUE(fs::exists(tmp_ / "up2/x.txt"));
  EXPECT_TRUE(fs::is_directory(up_));
  EXPECT_EQ(files_.snapshot().size(), 1u);
}

TEST_F(DeleteFileTest, LinksInsideTheFolderNeverLeadOut) {
  writeFile(tmp_ / "outside/victim.txt");
  writeFile(up_ / "inside/kept.txt");
  fs::create_directories(up_);
  fs::create_directory_symlink(tmp_ / "outside", up_ / "escape");
  // "inside" is resolved from up_, where the link lies, so alias leads to the folder that holds
  // kept.txt.
  fs::create_directory_symlink("inside", up_ / "alias");

  // Through a folder link that points out of the upload folder: refused.
  const Status out = deleteFile("/files/escape/victim.txt");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message, "path escapes upload dir");
  EXPECT_TRUE(fs::exists(tmp_ / "outside/victim.txt"));

  // Nor is a link that stays inside followed: below the upload folder no link is.
  const Status alias = deleteFile("/files/alias/kept.txt");
  ASSERT_FALSE(alias.ok());
  EXPECT_EQ(alias.error().message, "path escapes upload dir");
  EXPECT_TRUE(fs::exists(up_ / "inside/kept.txt"));

  // A link in a tag folder is no received file: neither it nor its target goes.
  fs::create_symlink(tmp_ / "outside/victim.txt", up_ / "inside/filelink");
  // The error depends on where the link stands: as a folder on the way it is an escape, as the
  // last element it is not a received file.
  EXPECT_EQ(deleteFile("/files/inside/filelink").error().message, "not a received file");
  // symlink_status looks at the link itself, where status would report its target.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(up_ / "inside/filelink")));
  EXPECT_TRUE(fs::exists(tmp_ / "outside/victim.txt"));
}

TEST(DeleteFileRelative, RelativeUploadFolderIsTakenFromTheWorkingFolder) {
  TempDir tmp;
  const fs::path old = fs::current_path();
  fs::current_path(tmp.path());
  writeFile(tmp / "rel/t/a.jpg");
  RecentFiles files;
  // This log is never set up, and the delete must succeed all the same.
  Log log;
  FolderSync folders;
  files.add(record("/files/t/a.jpg"));
  const Status st = deleteReceivedFile("/files/t/a.jpg", "rel", files, log, folders);
  // The working folder belongs to the whole process. It is restored before the first ASSERT,
  // because a failing ASSERT leaves the test at once and later tests would run in a removed
  // folder.
  fs::current_path(old);
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_FALSE(fs::exists(tmp / "rel/t/a.jpg"));
  EXPECT_TRUE(files.snapshot().empty());
}

}  // namespace
}  // namespace qv
