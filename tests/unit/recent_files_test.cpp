/*
 * Checks the recent-file list that App keeps, the extension test isVideoExt, and App::DeleteFile,
 * which turns a /files/ URL into a path below the upload folder and removes what is there. Records
 * and files are two separate states: the tests put records in with addFileRecord and files on disk
 * with writeFile, delete by URL, then look at the list, the disk and the log. The path decides
 * which file goes, while a record goes only when its URL text equals the request. A delete that
 * fails on disk leaves the record in place.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app.hpp"
#include "files/file_record.hpp"
#include "unit/support/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Filename is what follows the last slash, so "/files/t/7" gives "7". A URL without a slash would
// be taken whole, since npos + 1 wraps to 0.
FileRecord record(const std::string& url, const std::string& original = "orig") {
  FileRecord r;
  r.URL = url;
  r.OriginalName = original;
  r.Filename = url.substr(url.rfind('/') + 1);
  return r;
}

std::vector<std::string> urls(const std::vector<FileRecord>& files) {
  std::vector<std::string> out;
  for (const FileRecord& r : files) out.push_back(r.URL);
  return out;
}

TEST(RecentFiles, NewestFirstAndAtMostFifty) {
  App app;
  EXPECT_TRUE(app.GetFiles().empty());
  Json empty = Json::array();
  for (const FileRecord& r : app.GetFiles()) empty.push_back(toJson(r));
  EXPECT_EQ(jsonText(empty), "[]");

  // Puts in 51 records, 0 to 50. Each goes to the front, so 50 ends up first, and the cap of 50
  // pushes out 0, leaving 1 at the back.
  for (int i = 0; i <= 50; ++i) app.addFileRecord(record("/files/t/" + std::to_string(i)));
  const std::vector<FileRecord> got = app.GetFiles();
  ASSERT_EQ(got.size(), 50u);
  EXPECT_EQ(got.front().URL, "/files/t/50");
  EXPECT_EQ(got.back().URL, "/files/t/1");  // the oldest fell away

  // The copy belongs to the caller.
  std::vector<FileRecord> copy = app.GetFiles();
  copy.clear();
  EXPECT_EQ(app.GetFiles().size(), 50u);

  // replaceFiles keeps the given order, whereas adding /files/a and then /files/b one by one would
  // put /files/b first.
  app.replaceFiles({record("/files/a"), record("/files/b")});
  EXPECT_EQ(urls(app.GetFiles()), (std::vector<std::string>{"/files/a", "/files/b"}));
  app.clearFiles();
  EXPECT_TRUE(app.GetFiles().empty());
}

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
  void SetUp() override {
    app_.uploadDir.store(up_.string());
    app_.log.setup(up_.string());
  }
  std::string log() { return readFile(up_ / "Quorvane日志.log"); }

  // The order matters: up_ is built from tmp_, and app_, declared last, is destroyed before the
  // folder object it works in.
  TempDir tmp_;
  fs::path up_ = tmp_ / "up";
  App app_;
};

TEST_F(DeleteFileTest, ExactURLRemovesFileAndRecordAndLogs) {
  writeFile(up_ / "默认/1.jpg");
  writeFile(up_ / "默认/2.jpg");
  app_.addFileRecord(record("/files/默认/2.jpg", "second.jpg"));
  app_.addFileRecord(record("/files/默认/1.jpg", "第一.JPG"));
  ASSERT_TRUE(app_.DeleteFile("/files/默认/1.jpg").ok());
  EXPECT_FALSE(fs::exists(up_ / "默认/1.jpg"));
  EXPECT_TRUE(fs::exists(up_ / "默认/2.jpg"));
  EXPECT_EQ(urls(app_.GetFiles()), std::vector<std::string>{"/files/默认/2.jpg"});
  // The log line carries OriginalName, not the stored name 1.jpg; the newline in the search text
  // pins where the name ends.
  EXPECT_NE(log().find(" 删除文件: name=第一.JPG\n"), std::string::npos) << log();
}

TEST_F(DeleteFileTest, OtherFormsRemoveTheFileButKeepTheRecord) {
  const std::string exact = "/files/默认/x.jpg";
  // All five resolve to up_/默认/x.jpg, but none equals the record's URL as text. In the last one,
  // ".." leaves up_ and "up" leads back in, so the end result counts, not the step outside on the
  // way.
  const std::string forms[] = {
      "http://127.0.0.1:5000/files/默认/x.jpg",
      "files/默认/x.jpg",
      "/files/默认/./x.jpg",
      "/files//默认//x.jpg",
      "/files/../up/默认/x.jpg",  // back into the folder by its own name
  };
  app_.addFileRecord(record(exact));
  for (const std::string& url : forms) {
    writeFile(up_ / "默认/x.jpg");
    const Status st = app_.DeleteFile(url);
    ASSERT_TRUE(st.ok()) << url << ": " << st.error().message;
    EXPECT_FALSE(fs::exists(up_ / "默认/x.jpg")) << url;
    EXPECT_EQ(urls(app_.GetFiles()), std::vector<std::string>{exact}) << url;
  }
  // The log line belongs to removing a record, so five deletes without a matching record leave
  // none.
  EXPECT_EQ(log().find("删除文件"), std::string::npos) << log();
}

TEST_F(DeleteFileTest, FileNotInTheListIsRemovedQuietly) {
  writeFile(up_ / "old/1.png");
  ASSERT_TRUE(app_.DeleteFile("/files/old/1.png").ok());
  EXPECT_FALSE(fs::exists(up_ / "old/1.png"));
  EXPECT_TRUE(fs::is_directory(up_ / "old"));
}

TEST_F(DeleteFileTest, SecondDeleteReportsThePlatformErrorAndKeepsTheRecord) {
  writeFile(up_ / "默认/x.jpg");
  app_.addFileRecord(record("/files/默认/x.jpg"));
  ASSERT_TRUE(app_.DeleteFile("files/默认/x.jpg").ok());  // another form: the record stays
  // This URL does match the record, but the file is already gone, and the record is kept because
  // the removal on disk failed.
  const Status again = app_.DeleteFile("/files/默认/x.jpg");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "remove " + (up_ / "默认/x.jpg").string() + ": No such file or directory");
  EXPECT_EQ(again.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(app_.GetFiles().size(), 1u);
}

TEST_F(DeleteFileTest, FoldersGoOnlyWhenEmpty) {
  fs::create_directories(up_ / "空标签");
  ASSERT_TRUE(app_.DeleteFile("/files/空标签").ok());
  EXPECT_FALSE(fs::exists(up_ / "空标签"));

  writeFile(up_ / "full/a.jpg");
  const Status st = app_.DeleteFile("/files/full/");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "remove " + (up_ / "full").string() + ": Directory not empty");
  EXPECT_TRUE(fs::exists(up_ / "full/a.jpg"));
}

TEST_F(DeleteFileTest, DuplicateURLsLoseOnlyTheFirstRecord) {
  writeFile(up_ / "t/d.jpg");
  app_.addFileRecord(record("/files/t/d.jpg", "older"));
  app_.addFileRecord(record("/files/t/other.jpg", "other"));
  app_.addFileRecord(record("/files/t/d.jpg", "newer"));
  // The list is newest first, so it reads newer, other, older. The first match for the URL is
  // newer; older has the same URL and stays.
  ASSERT_TRUE(app_.DeleteFile("/files/t/d.jpg").ok());
  const std::vector<FileRecord> left = app_.GetFiles();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].OriginalName, "other");
  EXPECT_EQ(left[1].OriginalName, "older");
  EXPECT_NE(log().find("删除文件: name=newer\n"), std::string::npos);
  EXPECT_EQ(log().find("name=older"), std::string::npos);
}

TEST_F(DeleteFileTest, RefusedPathsRemoveNothing) {
  writeFile(tmp_ / "outside.txt");
  writeFile(tmp_ / "up2/x.txt");
  // This record's URL equals one of the refused requests, so the count of 1 at the end shows that
  // a refusal leaves even a matching record alone.
  app_.addFileRecord(record("/files/../outside.txt"));
  // up2 begins with the same letters as up, so comparing paths as a plain text prefix would let it
  // through. The last two resolve to the upload folder itself, which may not be removed either.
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
    const Status st = app_.DeleteFile(url);
    ASSERT_FALSE(st.ok()) << url;
    EXPECT_EQ(st.error().message, want) << url;
  }
  EXPECT_TRUE(fs::exists(tmp_ / "outside.txt"));
  EXPECT_TRUE(fs::exists(tmp_ / "up2/x.txt"));
  EXPECT_TRUE(fs::is_directory(up_));
  EXPECT_EQ(app_.GetFiles().size(), 1u);
}

TEST_F(DeleteFileTest, LinksInsideTheFolderNeverLeadOut) {
  writeFile(tmp_ / "outside/victim.txt");
  writeFile(up_ / "inside/kept.txt");
  fs::create_directories(up_);
  fs::create_directory_symlink(tmp_ / "outside", up_ / "escape");
  fs::create_directory_symlink("inside", up_ / "alias");
  fs::create_symlink(tmp_ / "outside/victim.txt", up_ / "filelink");

  // Through a folder link that points out of the upload folder: refused.
  const Status out = app_.DeleteFile("/files/escape/victim.txt");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message, "path escapes upload dir");
  EXPECT_TRUE(fs::exists(tmp_ / "outside/victim.txt"));

  // Nor is a link that stays inside followed: below the upload folder no link is.
  const Status alias = app_.DeleteFile("/files/alias/kept.txt");
  ASSERT_FALSE(alias.ok());
  EXPECT_EQ(alias.error().message, "path escapes upload dir");
  EXPECT_TRUE(fs::exists(up_ / "inside/kept.txt"));

  // A link as the last element is removed itself; its target stays.
  ASSERT_TRUE(app_.DeleteFile("/files/filelink").ok());
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(up_ / "filelink")));
  EXPECT_TRUE(fs::exists(tmp_ / "outside/victim.txt"));
}

TEST(DeleteFileRelative, RelativeUploadFolderIsTakenFromTheWorkingFolder) {
  TempDir tmp;
  const fs::path old = fs::current_path();
  fs::current_path(tmp.path());
  writeFile(tmp / "rel/t/a.jpg");
  App app;
  app.uploadDir.store("rel");
  app.addFileRecord(record("/files/t/a.jpg"));
  const Status st = app.DeleteFile("/files/t/a.jpg");
  // The working folder belongs to the whole process and ASSERT_TRUE returns from the test on
  // failure, so it is put back before the first check. DeleteFile has to run before this, while
  // "rel" still resolves below tmp.
  fs::current_path(old);
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_FALSE(fs::exists(tmp / "rel/t/a.jpg"));
  EXPECT_TRUE(app.GetFiles().empty());
}

}  // namespace
}  // namespace qv
