#include "inbox/inbox.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "core/beneath.hpp"
#include "unit/support/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::string_view kDigest = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

// What an observer called `name` writes down of a stored file.
std::string note(std::string_view name, const StoredFile& stored) {
  return std::string(name) + ":" + stored.record.originalName + "@" + std::string(stored.sender) +
         (stored.listed ? "" : " unlisted");
}

// An upload folder with one tag folder "t", an inbox on it whose folder syncs give `syncErrno`,
// and observers that write down what they were told.
class InboxTest : public ::testing::Test {
 protected:
  InboxTest() {
    uploadDir.store(folder);
    for (const char* name : {"first", "second", "third"}) {
      inbox.observe([this, name](StoredFile& stored) { told.push_back(note(name, stored)); });
    }
  }

  // Stores "hello" sent as "a.txt" from 10.0.0.2 into tag folder "t".
  Result<FileRecord, UploadError> store() { return storeInto(inbox); }
  Result<FileRecord, UploadError> storeInto(Inbox& into) {
    Result<UniqueFd> root = openUploadFolder(folder);
    EXPECT_TRUE(root);
    Result<UniqueFd> tagDir = makeDirsBeneath(root->get(), "t");
    EXPECT_TRUE(tagDir);
    Result<UploadFile> file = UploadFile::create(root->get());
    EXPECT_TRUE(file);
    EXPECT_TRUE(file->write("hello"));
    return into.store(
        {*file, folder, root->get(), tagDir->get(), "t", "a.txt", std::string(kDigest), "10.0.0.2"});
  }

  std::vector<std::string> namesInTag() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp.path() / "up" / "t"))
      out.push_back(e.path().filename().string());
    return out;
  }

  TempDir tmp;
  const std::string folder = (tmp.path() / "up").string();
  PublishedText uploadDir;
  Log log;
  std::atomic<int> syncErrno{0};
  Inbox inbox{uploadDir, log, [this](int) { return syncErrno.load(); }};
  std::vector<std::string> told;
};

TEST_F(InboxTest, ObserversAreToldInOrderOnlyOfStoredFiles) {
  struct Case {
    const char* name;
    int syncErrno;
    std::optional<UploadFault> fault;  // none: stored
  };
  const Case cases[] = {
      {"stored", 0, std::nullopt},
      {"folder sync fails", EIO, UploadFault::write},
      {"disk full at the folder sync", ENOSPC, UploadFault::space},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    told.clear();
    fs::remove_all(tmp.path() / "up");
    syncErrno = c.syncErrno;
    const Result<FileRecord, UploadError> stored = store();
    if (c.fault) {
      ASSERT_FALSE(stored);
      EXPECT_EQ(stored.error().fault, *c.fault);
      // Not answered as stored, so nothing looks stored.
      EXPECT_TRUE(namesInTag().empty());
      EXPECT_TRUE(told.empty());
      continue;
    }
    ASSERT_TRUE(stored) << stored.error().error.message;
    EXPECT_EQ(namesInTag(), std::vector<std::string>{stored->filename});
    EXPECT_EQ(stored->tag, "t");
    EXPECT_EQ(stored->url, "/files/t/" + stored->filename);
    EXPECT_EQ(stored->size, 5);
    EXPECT_EQ(told, (std::vector<std::string>{"first:a.txt@10.0.0.2", "second:a.txt@10.0.0.2",
                                              "third:a.txt@10.0.0.2"}));
  }
}

TEST_F(InboxTest, DigestOfAStoredFileIsRemembered) {
  const Result<FileRecord, UploadError> stored = store();
  ASSERT_TRUE(stored);
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / "up" / "t" / stored->filename).c_str(), &st), 0);
  EXPECT_EQ(inbox.hashes().find(fileKeyOf(st)), std::string(kDigest));
}

// Listed (and so shown) only while its folder is still the upload folder; an observer that
// withdraws the listing silences the ones after it.
TEST_F(InboxTest, ListedOnlyWhileTheFolderIsStillTheUploadFolder) {
  fs::create_directories(tmp.path() / "up");
  fs::create_directory_symlink(tmp.path() / "up", tmp.path() / "link");
  struct Case {
    const char* name;
    std::string uploadFolderNow;
    bool withdraw;  // the first observer finds the folder switched under it
    std::vector<std::string> told;
  };
  const std::vector<Case> cases = {
      {"same folder",
       folder,
       false,
       {"first:a.txt@10.0.0.2", "second:a.txt@10.0.0.2", "third:a.txt@10.0.0.2"}},
      {"same folder by a link",
       (tmp.path() / "link").string(),
       false,
       {"first:a.txt@10.0.0.2", "second:a.txt@10.0.0.2", "third:a.txt@10.0.0.2"}},
      {"switched away",
       (tmp.path() / "other").string(),
       false,
       {"first:a.txt@10.0.0.2 unlisted", "second:a.txt@10.0.0.2 unlisted", "third:a.txt@10.0.0.2 unlisted"}},
      {"switched while listing",
       folder,
       true,
       {"first:a.txt@10.0.0.2", "second:a.txt@10.0.0.2 unlisted", "third:a.txt@10.0.0.2 unlisted"}},
  };
  bool withdraw = false;
  Inbox listing{uploadDir, log, [](int) { return 0; }};
  listing.observe([&](StoredFile& stored) {
    told.push_back(note("first", stored));
    if (withdraw) {
      uploadDir.store((tmp.path() / "other").string());
      stored.listed = stored.listed && stored.stillCurrent();
    }
  });
  for (const char* name : {"second", "third"}) {
    listing.observe([&, name](StoredFile& stored) { told.push_back(note(name, stored)); });
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    told.clear();
    uploadDir.store(c.uploadFolderNow);
    withdraw = c.withdraw;
    ASSERT_TRUE(storeInto(listing));
    EXPECT_EQ(told, c.told);
  }
}

}  // namespace
}  // namespace qv
