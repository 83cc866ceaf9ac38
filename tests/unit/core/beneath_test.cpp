// Opening below the upload folder: no "..", no absolute path, no link followed, with openat2 and
// with the element-by-element walk that stands in for it on older kernels.
#include "core/beneath.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "unit/support/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

using OpenFn = Result<UniqueFd> (*)(int, std::string_view, int, mode_t);

// up/ is the folder; outside/ lies next to it.
class Beneath : public ::testing::TestWithParam<OpenFn> {
 protected:
  // The plain files come first because writing them creates the folders that the links are placed
  // in. Each link tests a different escape: to a file, to a folder, to a folder inside up/, and to
  // a target that does not exist.
  void SetUp() override {
    writeFile(up / "a/b/file.txt", "inside");
    writeFile(tmp / "outside/secret.txt", "secret");
    fs::create_symlink("../outside/secret.txt", up / "filelink");
    fs::create_directory_symlink(tmp / "outside", up / "dirlink");
    fs::create_directory_symlink("a", up / "innerlink");
    // Resolved from up/a, this points at outside/planted.txt, which does not exist; an open with
    // O_CREAT that followed the link would create it there.
    fs::create_symlink("../../outside/planted.txt", up / "a/dangling");
    base = std::move(openFolder(up.string())).value();
  }

  // 0 when the open succeeds, else its errno.
  int openErr(std::string_view rel, int flags, mode_t mode = 0, std::string* content = nullptr) {
    Result<UniqueFd> fd = GetParam()(base.get(), rel, flags, mode);
    if (!fd) return fd.error().code.value();
    if (content) {
      char buf[64];
      // Directories and O_PATH descriptors cannot be read, so pread returns -1 for them and the
      // content stays empty without failing the open. At most 64 bytes are returned, enough for
      // the short test files.
      const ssize_t n = ::pread(fd->get(), buf, sizeof buf, 0);
      *content = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }
    return 0;
  }

  // The order of these members matters, since up is built from tmp.
  TempDir tmp;
  fs::path up = tmp / "up";
  UniqueFd base;
};

TEST_P(Beneath, OpensOnlyWhatLiesBelowWithoutLinks) {
  // The codes tell the refusals apart: EXDEV for leaving the folder by ".." or an absolute path,
  // ELOOP for a link anywhere in the path. Both ways of opening must give the same code.
  const struct {
    const char* rel;
    int flags;
    int err;
  } cases[] = {
      {"a/b/file.txt", O_RDONLY, 0},
      {"a//b/./file.txt", O_RDONLY, 0},
      {"", O_RDONLY | O_DIRECTORY, 0},  // the folder itself
      {".", O_RDONLY | O_DIRECTORY, 0},
      {"a/b", O_PATH | O_DIRECTORY, 0},
      {"../outside/secret.txt", O_RDONLY, EXDEV},
      {"a/../a/b/file.txt", O_RDONLY, EXDEV},  // every ".." is refused, also one that stays inside
      {"a/..", O_RDONLY, EXDEV},
      {"/etc/passwd", O_RDONLY, EXDEV},
      {"filelink", O_RDONLY, ELOOP},  // a link as the last element
      {"filelink", O_PATH, ELOOP},
      {"dirlink", O_RDONLY | O_DIRECTORY, ELOOP},
      {"dirlink", O_PATH | O_DIRECTORY, ELOOP},
      {"dirlink/secret.txt", O_RDONLY, ELOOP},    // a link in the middle
      {"innerlink/b/file.txt", O_RDONLY, ELOOP},  // even one that stays inside
      {"a/dangling", O_WRONLY | O_CREAT, ELOOP},  // never created through
      {"a/missing", O_RDONLY, ENOENT},
      {"a/b/file.txt/x", O_RDONLY, ENOTDIR},
  };
  for (const auto& c : cases) {
    std::string content;
    EXPECT_EQ(openErr(c.rel, c.flags, 0644, &content), c.err) << c.rel << ": " << std::strerror(c.err);
    if (c.err == 0 && std::string_view(c.rel).ends_with("file.txt")) {
      EXPECT_EQ(content, "inside") << c.rel;
    }
  }
  // The explicit length keeps the NUL inside the view; built from the literal alone it would end
  // at "a". Passed on as a C string, the name would be cut short and a different path opened, so
  // EINVAL is expected.
  EXPECT_EQ(openErr(std::string_view("a\0b", 3), O_RDONLY), EINVAL);
  // The error codes alone would not show a side effect, so the outside folder is checked as well.
  EXPECT_FALSE(fs::exists(tmp / "outside/planted.txt"));
  EXPECT_EQ(readFile(tmp / "outside/secret.txt"), "secret");
}

TEST_P(Beneath, CreatesBelowExclusively) {
  // 0600 has no group or other bits, so a usual umask such as 022 leaves it unchanged and the
  // exact mode can be compared below.
  EXPECT_EQ(openErr("a/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600), 0);
  struct stat st {};
  ASSERT_EQ(::stat((up / "a/new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file now exists, so O_EXCL has to reach the final open unchanged for this to fail.
  EXPECT_EQ(openErr("a/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600), EEXIST);
  EXPECT_EQ(openErr("dirlink/new.txt", O_WRONLY | O_CREAT, 0600), ELOOP);
  EXPECT_FALSE(fs::exists(tmp / "outside/new.txt"));
}

// Runs each TEST_P above once per function, so both must behave alike.
INSTANTIATE_TEST_SUITE_P(Ways, Beneath, ::testing::Values(&openBeneath, &openBeneathByWalk),
                         [](const ::testing::TestParamInfo<OpenFn>& i) {
                           // Anything but openBeneath is called "Walk"; a third function would
                           // need its own name, as test names within a suite must be unique.
                           return i.param == &openBeneath ? "Openat2" : "Walk";
                         });

TEST(MakeDirsBeneath, MakesFoldersButNeverThroughALink) {
  TempDir tmp;
  const fs::path up = tmp / "up";
  writeFile(up / "file", "x");
  fs::create_directories(tmp / "outside");
  fs::create_directory_symlink(tmp / "outside", up / "tag");
  const UniqueFd base = std::move(openFolder(up.string())).value();

  // Neither t1 nor t2 exists yet, so both levels are made in one call.
  Result<UniqueFd> made = makeDirsBeneath(base.get(), "t1/t2");
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_TRUE(fs::is_directory(up / "t1/t2"));
  EXPECT_TRUE(makeDirsBeneath(base.get(), "t1/t2"));  // existing folders are fine
  // The descriptor is the new folder itself.
  struct stat a {};
  struct stat b {};
  // Equal inode numbers show that the descriptor refers to t2 and not to its parent t1.
  ASSERT_EQ(::fstat(made->get(), &a), 0);
  ASSERT_EQ(::stat((up / "t1/t2").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);

  // Each obstacle is tried as the last element and with more path behind it, because an existing
  // folder is accepted at the end and a link or a file there must not pass for one.
  const std::pair<const char*, int> refused[] = {
      {"tag", ELOOP},      {"tag/deeper", ELOOP}, {"file", ENOTDIR},
      {"file/x", ENOTDIR}, {"..", EXDEV},         {"/tmp/x", EXDEV},
  };
  for (const auto& [rel, err] : refused) {
    Result<UniqueFd> r = makeDirsBeneath(base.get(), rel);
    ASSERT_FALSE(r) << rel;
    EXPECT_EQ(r.error().code.value(), err) << rel;
  }
  // Following "tag/deeper" through the link would have left a folder here.
  EXPECT_TRUE(fs::is_empty(tmp / "outside"));
}

// The ban on links starts below the base: the folder the user picked may be reached through one,
// and opening x.txt beneath it still works.
TEST(OpenFolder, TheFolderItselfMayBeALink) {
  TempDir tmp;
  writeFile(tmp / "real/x.txt", "x");
  fs::create_directory_symlink(tmp / "real", tmp / "chosen");
  Result<UniqueFd> dir = openFolder((tmp / "chosen").string());
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_TRUE(openBeneath(dir->get(), "x.txt", O_RDONLY));
  EXPECT_EQ(openFolder((tmp / "missing").string()).error().code.value(), ENOENT);
}

}  // namespace
}  // namespace qv
