#include "inbox/upload_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/beneath.hpp"
#include "files/naming.hpp"
#include "unit/support/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A folder as the upload code holds it: by descriptor.
UniqueFd folder(const fs::path& p) {
  Result<UniqueFd> fd = openFolder(p.string());
  if (!fd) ADD_FAILURE() << fd.error().message;
  return fd ? std::move(fd).value() : UniqueFd();
}

// The sender's name kept with the file at `p`, "" when none.
std::string senderName(const fs::path& p) {
  char value[kSenderNameLimit + 1];
  const ssize_t n = ::lgetxattr(p.c_str(), kSenderNameAttr, value, sizeof value);
  return n > 0 ? std::string(value, static_cast<std::size_t>(n)) : std::string();
}

mode_t currentUmask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

class UploadFileForms : public ::testing::TestWithParam<bool> {
 protected:
  UploadFile::Options options() const { return UploadFile::Options{.unnamed = GetParam()}; }
  TempDir tmp;
  UniqueFd dir = folder(tmp.path());
};

TEST_P(UploadFileForms, NothingVisibleUntilPublishedThenExactlyTheFile) {
  Result<UploadFile> f = UploadFile::create(dir.get(), options());
  ASSERT_TRUE(f) << f.error().message;
  if (GetParam()) {
    EXPECT_TRUE(entries(tmp.path()).empty());
    EXPECT_EQ(f->tempName(), "");
  } else {
    const std::string name = f->tempName();
    EXPECT_TRUE(name.starts_with(".quorvane-upload-") && name.ends_with(".part")) << name;
    EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{name});
  }
  ASSERT_TRUE(f->write("hello "));
  ASSERT_TRUE(f->write(std::string(100000, 'x')));
  EXPECT_EQ(f->size(), 100006);
  ASSERT_TRUE(f->sync());

  // The sender's name is kept before the file has a name, so it is there as soon as the file is.
  ASSERT_TRUE(f->keepSenderName("IMG 0412.JPG"));

  fs::create_directory(tmp / "tag");
  auto name = f->publish(folder(tmp / "tag").get(), [] { return std::string("1.jpg"); });
  ASSERT_TRUE(name) << name.error().error.message;
  EXPECT_EQ(*name, "1.jpg");
  EXPECT_EQ(senderName(tmp / "tag" / "1.jpg"), "IMG 0412.JPG");
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"tag"});  // no temporary file left
  EXPECT_EQ(readFile(tmp / "tag" / "1.jpg"), "hello " + std::string(100000, 'x'));
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "tag" / "1.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666 & ~currentUmask());
  f = Error{"closed", {}};  // closing after publishing keeps the file
  EXPECT_TRUE(fs::exists(tmp / "tag" / "1.jpg"));
}

TEST_P(UploadFileForms, AbandonedFileLeavesNothing) {
  {
    Result<UploadFile> f = UploadFile::create(dir.get(), options());
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write("partial"));
  }
  EXPECT_TRUE(entries(tmp.path()).empty());
}

TEST_P(UploadFileForms, PublishNeverReplacesAnExistingName) {
  writeFile(tmp / "taken.bin", "old");
  writeFile(tmp / "link.bin", "old");
  fs::create_symlink(tmp / "link.bin", tmp / "dangling-or-not.bin");
  Result<UploadFile> f = UploadFile::create(dir.get(), options());
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write("new"));
  // A name held by a link counts as taken too: the link is neither followed nor replaced.
  std::vector<std::string> names = {"taken.bin", "dangling-or-not.bin", "free.bin"};
  std::size_t asked = 0;
  auto name = f->publish(dir.get(), [&] { return names.at(asked++); });
  ASSERT_TRUE(name) << name.error().error.message;
  EXPECT_EQ(*name, "free.bin");
  EXPECT_EQ(asked, 3u);
  EXPECT_EQ(readFile(tmp / "taken.bin"), "old");
  EXPECT_EQ(readFile(tmp / "link.bin"), "old");
  EXPECT_TRUE(fs::is_symlink(tmp / "dangling-or-not.bin"));
  EXPECT_EQ(readFile(tmp / "free.bin"), "new");
}

TEST_P(UploadFileForms, FolderOnAnotherFileSystemGetsACopy) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  std::string shm = "/dev/shm/qv-upload-test-XXXXXX";
  ASSERT_NE(::mkdtemp(shm.data()), nullptr);
  Result<UploadFile> f = UploadFile::create(dir.get(), options());
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write("across"));
  ASSERT_TRUE(f->keepSenderName("合同.pdf"));
  // The copy is offered the name the link was refused, not the one after it.
  std::vector<std::string> names = {"x.bin", "second.bin"};
  std::size_t asked = 0;
  auto name = f->publish(folder(shm).get(), [&] { return names.at(asked++); });
  ASSERT_TRUE(name) << name.error().error.message;
  EXPECT_EQ(*name, "x.bin");
  EXPECT_EQ(readFile(fs::path(shm) / "x.bin"), "across");
  // The copy carries the name (tmpfs keeps user attributes since Linux 6.6).
  EXPECT_EQ(senderName(fs::path(shm) / "x.bin"), "合同.pdf");
  f = Error{"closed", {}};
  EXPECT_EQ(entries(shm), std::vector<std::string>{"x.bin"});
  EXPECT_TRUE(entries(tmp.path()).empty());
  fs::remove_all(shm);
}

TEST_P(UploadFileForms, NamesTheSystemCannotHoldAreACreateFault) {
  for (const std::string& bad : {std::string("a/b.jpg"), std::string("a\0b.jpg", 7)}) {
    Result<UploadFile> f = UploadFile::create(dir.get(), options());
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write("x"));
    auto name = f->publish(dir.get(), [&] { return bad; });
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().fault, UploadFault::create);
    EXPECT_EQ(name.error().error.code, std::errc::invalid_argument);
  }
  EXPECT_TRUE(entries(tmp.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Forms, UploadFileForms, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "Unnamed" : "HiddenNamed";
                         });

}  // namespace
}  // namespace qv
