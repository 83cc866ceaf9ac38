// The upload endpoint driven directly, with the body pulled from memory.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "files/rescan.hpp"
#include "receivers/lan/routes.hpp"
#include "unit/support/services.hpp"
#include "unit/support/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Something that happens while the body is still arriving, once `at` bytes were read.
struct Midway {
  // Compared before each read with the bytes already handed out, so the action runs at the first
  // read that starts at or beyond this position, not in the middle of a chunk.
  std::size_t at = 0;
  std::function<void()> run;
};

// Plays the network side of a request: hands out the data in limited chunks, can break off with an
// error after a given number of bytes, and can run an action between two reads.
class MemoryBody : public http::BodyReader {
 public:
  MemoryBody(std::string data, std::size_t chunk, std::optional<std::size_t> failAt, Midway midway)
      : data_(std::move(data)), chunk_(chunk), failAt_(failAt), midway_(std::move(midway)) {}
  Result<std::size_t> read(std::span<char> buf) override {
    // The bytes before the limit are delivered first and the error comes on the following read, as
    // with a connection that drops partway.
    if (failAt_ && pos_ >= *failAt_) return Error{"connection reset by peer", {}};
    // The callback is taken out of the field before it is called, so it runs once however many
    // reads follow.
    if (midway_.run && pos_ >= midway_.at) std::exchange(midway_.run, nullptr)();
    // When the data is used up this becomes zero, which tells the reader that the body has ended
    // without an error.
    std::size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    // Shortens the last read so that the position lands exactly on the limit. With full 64 KiB
    // reads and a limit of 200000, three reads give 196608 bytes and the fourth is cut to 3392.
    if (failAt_) n = std::min(n, *failAt_ - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t chunk_;
  std::optional<std::size_t> failAt_;
  Midway midway_;
  std::size_t pos_ = 0;
};

struct FormPart {
  std::string name;
  std::optional<std::string> filename;  // absent: a text field
  std::string data;
};

const std::string kBoundary = "----qvTestBoundary42";
const std::string kMultipart = "multipart/form-data; boundary=" + kBoundary;

// Builds a multipart body with text before the first boundary, which a parser must skip. Names and
// file names go in as they are, so a case with quotes or backslashes has to escape them itself. A
// present but empty filename still writes the parameter, unlike an absent one.
std::string form(const std::vector<FormPart>& parts) {
  std::string body = "preamble\r\n";
  for (const auto& p : parts) {
    body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) body += "; filename=\"" + *p.filename + "\"";
    body += "\r\n";
    if (p.filename) body += "Content-Type: application/octet-stream\r\n";
    body += "\r\n" + p.data + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

struct Reply {
  int status = 0;
  std::string body;
  std::string contentType;
};

// Describes one request. The methods below return changed copies, so they can be chained and a
// shared starting value stays as it was.
struct Call {
  std::string body;
  std::string query;
  // An absent value sends no Content-Type header at all, which is a different case from a wrong
  // one.
  std::optional<std::string> contentType = kMultipart;
  std::string method = "POST";
  std::optional<std::size_t> failAt;  // the client goes away after this many bytes
  std::size_t chunk = 64 * 1024;
  Midway midway;

  Call q(std::string v) const {
    return with([&](Call& c) { c.query = std::move(v); });
  }
  Call type(std::optional<std::string> v) const {
    return with([&](Call& c) { c.contentType = std::move(v); });
  }
  Call as(std::string v) const {
    return with([&](Call& c) { c.method = std::move(v); });
  }
  Call cutAt(std::size_t n) const {
    return with([&](Call& c) { c.failAt = n; });
  }
  Call chunks(std::size_t n) const {
    return with([&](Call& c) { c.chunk = n; });
  }
  Call during(std::size_t at, std::function<void()> run) const {
    return with([&](Call& c) { c.midway = Midway{at, std::move(run)}; });
  }

 private:
  // Copies this call, lets the given function alter the copy and returns it; the setters above all
  // go through here.
  template <class F>
  Call with(F f) const {
    Call c = *this;
    f(c);
    return c;
  }
};

Call post(std::string body) {
  Call c;
  c.body = std::move(body);
  return c;
}

mode_t currentUmask() {
  // The mask can be read only by setting it, so it is zero for a moment and then put back. It
  // belongs to the whole process, so no other thread should be creating files meanwhile.
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir);
    svc.uploadDir.store(dir.string());
  }

  // Builds the request in memory, runs it through the route table on the calling thread and
  // gathers the pieces of the response into one string. Nothing in the fixture is changed except
  // through the services, so several threads may call it together, as one test does.
  Reply call(const Call& c) {
    http::Request r;
    r.method = c.method;
    r.target = "/upload" + (c.query.empty() ? "" : "?" + c.query);
    r.path = "/upload";
    r.rawPath = "/upload";
    r.rawQuery = c.query;
    // The address carries a port, while clientSeen looks for the bare host, so the port has to be
    // dropped when the client is noted.
    r.remoteAddr = "10.9.8.7:50123";
    if (c.contentType) r.headers.set("Content-Type", *c.contentType);
    // The request is given the address of this local object, so it must stay alive until the
    // routes have returned.
    MemoryBody body(c.body, c.chunk, c.failAt, c.midway);
    r.body = &body;
    http::Response w;
    routes(r, w);
    Reply out{w.status(), {}, std::string(w.headers().get("Content-Type").value_or(""))};
    for (const auto& s : w.body()) out.body += s.bytes;
    return out;
  }

  // Every entry below the upload folder, relative, sorted.
  std::vector<std::string> tree() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      out.push_back(e.path().lexically_relative(dir).string());  // links named, not resolved
    // Directory iteration has no fixed order, so without sorting the comparisons with literal
    // lists would depend on the file system.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<std::string> eventNames() { return svc.eventNames(); }
  bool clientSeen() { return svc.clients.find("10.9.8.7").has_value(); }

  // What a folder switch does to the endpoints' view: a new folder, its list rebuilt.
  void switchTo(const std::string& folder) {
    svc.uploadDir.store(folder);
    svc.files.clear();
    loadFilesFromDisk(svc.files, folder, svc.log);
  }

  // The order of these members matters: dir is built from tmp and routes from svc. They are
  // destroyed in reverse, so the handler goes before the services and the services before the
  // folder.
  TempDir tmp;
  fs::path dir = tmp / "uploads";
  testing::TestServices svc;
  // Through the route table, as a request arrives: the client is noted on the way.
  http::Handler routes = lanRoutes(svc.ctx);
};

TEST_F(UploadTest, StoresTheFileAndAnswersWithItsRecord) {
  // The data holds a line break, two dashes and the first twelve characters of the boundary, then
  // carries on differently. A parser that took this for a boundary would cut the file short. The
  // length 7 keeps the zero byte inside the literal.
  std::string content = "\xff\xd8 binary \r\n--" + kBoundary.substr(0, 12) + std::string("\r\n\0 end", 7);
  content += std::string(700000, 'z');  // more than one read buffer
  const Reply rep = call(post(form({{"tag", std::nullopt, "旅行"}, {"file", "IMG_0001.JPG", content}})));
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.contentType, "application/json; charset=utf-8");
  std::smatch m;
  const std::regex reply(
      R"re(\{"filename":"(\d{19}\.jpg)","size":(\d+),"success":true,"tag":"旅行","url":"/files/旅行/(\d{19}\.jpg)"\}\n)re");
  // The match covers the entire body, with the key order and the final newline, so an added field
  // fails. The stored name is captured twice and must agree, which ties the URL to the file.
  ASSERT_TRUE(std::regex_match(rep.body, m, reply)) << rep.body;
  const std::string stored = m[1];
  EXPECT_EQ(m[3], stored);
  EXPECT_EQ(std::stoul(m[2]), content.size());

  // The exact listing also proves that no temporary file is left beside the stored one.
  EXPECT_EQ(tree(), (std::vector<std::string>{"旅行", "旅行/" + stored}));
  EXPECT_EQ(readFile(dir / "旅行" / stored), content);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "旅行" / stored).c_str(), &st), 0);
  // The file must have the permissions of an ordinarily created one: with a mask of 022 that is
  // 0644. A file made with private 0600 permissions and then renamed would fail here.
  EXPECT_EQ(st.st_mode & 07777, 0666 & ~currentUmask());

  const std::vector<FileRecord> files = svc.files.snapshot();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename, stored);
  EXPECT_EQ(files[0].originalName, "IMG_0001.JPG");
  EXPECT_EQ(files[0].size, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(files[0].url, "/files/旅行/" + stored);
  EXPECT_EQ(files[0].tag, "旅行");
  EXPECT_FALSE(files[0].isVideo);
  // The stored name is read before the upload time.
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(files[0].uploadTime.time_since_epoch());
  EXPECT_LE(std::stoll(stored), nanos.count());

  ASSERT_EQ(svc.events.size(), 1u);
  EXPECT_EQ(svc.events[0].first, "fileUploaded");
  // The event carries an array with one record, in the same JSON form that toJson gives for the
  // listed file.
  EXPECT_EQ(svc.events[0].second, jsonText(Json::array({toJson(files[0])})));
  EXPECT_TRUE(clientSeen());
}

struct ChoiceCase {
  const char* what;
  std::vector<FormPart> parts;
  std::string query;
  std::string data;  // expected content of the one stored file
  // The client's name as it should be recorded, with any leading path removed but its letter case
  // kept.
  std::string original;
  std::string tag;
  // Checked as the end of the stored name, and in lower case even where the client's name is not.
  std::string ext;
  bool video = false;
};

class UploadChoice : public UploadTest, public ::testing::WithParamInterface<ChoiceCase> {};

// Expects success and compares the record, the folder listing and the bytes on disk, so a case
// fails if the right file is stored under the wrong tag or an ignored part leaves something
// behind.
TEST_P(UploadChoice, StoresTheRightPartUnderTheRightTag) {
  const ChoiceCase& c = GetParam();
  const Reply rep = call(post(form(c.parts)).q(c.query));
  ASSERT_EQ(rep.status, 200) << rep.body;
  const std::vector<FileRecord> files = svc.files.snapshot();
  ASSERT_EQ(files.size(), 1u);
  const FileRecord& f = files[0];
  EXPECT_EQ(f.originalName, c.original);
  EXPECT_EQ(f.tag, c.tag);
  EXPECT_TRUE(f.filename.ends_with(c.ext)) << f.filename;
  EXPECT_EQ(f.isVideo, c.video);
  EXPECT_EQ(f.size, static_cast<std::int64_t>(c.data.size()));
  EXPECT_EQ(tree(), (std::vector<std::string>{c.tag, c.tag + "/" + f.filename}));  // nothing else
  EXPECT_EQ(readFile(dir / c.tag / f.filename), c.data);
}

// GoogleTest finds this by argument type and prints the case's description on failure instead of
// the raw bytes of the struct.
void PrintTo(const ChoiceCase& c, std::ostream* os) {
  *os << c.what;
}

// A file part beats a photo part in either order, and the first of two file parts is kept. A tag
// in the query wins over the body even when empty, and then the default tag applies. The query
// "%E6%97%85+1" becomes "旅 1", since a plus means a space. In the Windows path the doubled
// backslashes are quoted-string escapes, so they must be undone before the last component is
// taken.
INSTANTIATE_TEST_SUITE_P(
    Cases, UploadChoice,
    ::testing::Values(
        ChoiceCase{"photo alone", {{"photo", "a.png", "P"}}, "", "P", "a.png", "默认", ".png", false},
        ChoiceCase{"file after photo wins",
                   {{"photo", "p.png", "P"}, {"file", "clip.MOV", "F"}},
                   "",
                   "F",
                   "clip.MOV",
                   "默认",
                   ".mov",
                   true},
        ChoiceCase{"photo after file is ignored",
                   {{"file", "f.txt", "F"}, {"photo", "p.png", "P"}},
                   "",
                   "F",
                   "f.txt",
                   "默认",
                   ".txt",
                   false},
        ChoiceCase{"text field named file does not count",
                   {{"file", std::nullopt, "text"}, {"photo", "p.jpg", "P"}},
                   "",
                   "P",
                   "p.jpg",
                   "默认",
                   ".jpg",
                   false},
        ChoiceCase{"first of two file parts",
                   {{"file", "1.gif", "1"}, {"file", "2.gif", "2"}},
                   "",
                   "1",
                   "1.gif",
                   "默认",
                   ".gif",
                   false},
        ChoiceCase{"query tag beats body tag",
                   {{"tag", std::nullopt, "body"}, {"file", "a.b", "x"}},
                   "tag=%E6%97%85+1",
                   "x",
                   "a.b",
                   "旅 1",
                   ".b",
                   false},
        ChoiceCase{"empty query tag still beats body tag",
                   {{"tag", std::nullopt, "body"}, {"file", "a.b", "x"}},
                   "x=1&tag=&tag=second",
                   "x",
                   "a.b",
                   "默认",
                   ".b",
                   false},
        ChoiceCase{"first body tag, cleaned",
                   {{"file", "a.b", "x"}, {"tag", std::nullopt, " a/b:c "}, {"tag", std::nullopt, "second"}},
                   "",
                   "x",
                   "a.b",
                   "a_b_c",
                   ".b",
                   false},
        ChoiceCase{"Windows path as client name",
                   {{"file", "C:\\\\Users\\\\me\\\\DCIM\\\\Clip.WebM", "v"}},
                   "",
                   "v",
                   "Clip.WebM",
                   "默认",
                   ".webm",
                   true},
        ChoiceCase{"no extension", {{"file", "README", "r"}}, "", "r", "README", "默认", ".bin", false},
        ChoiceCase{"Chinese name",
                   {{"file", "中文 名字.JPG", "c"}},
                   "",
                   "c",
                   "中文 名字.JPG",
                   "默认",
                   ".jpg",
                   false},
        ChoiceCase{"zero bytes", {{"file", "empty.dat", ""}}, "", "", "empty.dat", "默认", ".dat", false}),
    [](const ::testing::TestParamInfo<ChoiceCase>& i) { return "case" + std::to_string(i.index); });

struct FailureCase {
  const char* what;
  Call call;
  int status;
  std::string message;
};

class UploadFailure : public UploadTest, public ::testing::WithParamInterface<FailureCase> {};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.what;
}

// Checks the status and message, and that no trace remains: no file, no tag folder, no list entry
// and no event. The client is still noted, because that happens on the way to the endpoint.
TEST_P(UploadFailure, RepliesWithTheMessageAndLeavesNothing) {
  const FailureCase& c = GetParam();
  const Reply rep = call(c.call);
  EXPECT_EQ(rep.status, c.status);
  EXPECT_EQ(rep.body, c.message + "\n");
  EXPECT_EQ(rep.contentType, "text/plain; charset=utf-8");
  EXPECT_TRUE(tree().empty()) << ::testing::PrintToString(tree());
  EXPECT_TRUE(svc.files.snapshot().empty());
  EXPECT_TRUE(svc.events.empty());
  EXPECT_TRUE(clientSeen());
}

// At 300000 bytes the file needs at least five reads of 64 KiB, so a failure can fall in the
// middle of it. It is built during static initialisation and uses kBoundary, so it must stay below
// that constant.
const std::string kGood = form({{"file", "a.jpg", std::string(300000, 'a')}});

// Two cases break off in different ways. Dropping the last 20 characters leaves six dashes of the
// final boundary line and then a normal end of body, which the parser reports itself. Cutting at
// 200000 makes the read fail, and the reader's own message is passed on. The method is compared
// with its case, so "post" is refused like PUT.
INSTANTIATE_TEST_SUITE_P(
    Cases, UploadFailure,
    ::testing::Values(
        FailureCase{"GET", post(kGood).as("GET"), 405, "method not allowed"},
        FailureCase{"PUT", post(kGood).as("PUT"), 405, "method not allowed"},
        FailureCase{"lower-case post", post(kGood).as("post"), 405, "method not allowed"},
        FailureCase{"urlencoded", post("tag=x").type("application/x-www-form-urlencoded"), 400,
                    "parse form failed: request Content-Type isn't multipart/form-data"},
        FailureCase{"no content type", post(kGood).type(std::nullopt), 400,
                    "parse form failed: request Content-Type isn't multipart/form-data"},
        FailureCase{"multipart/mixed", post(kGood).type("multipart/mixed; boundary=" + kBoundary), 400,
                    "parse form failed: request Content-Type isn't multipart/form-data"},
        FailureCase{"malformed query", post(kGood).q("tag=%zz"), 400,
                    "parse form failed: invalid URL escape \"%zz\""},
        FailureCase{"no file part", post(form({{"file", std::nullopt, "text"}, {"tag", std::nullopt, "t"}})),
                    400, "missing file field"},
        FailureCase{"empty filename is a text field", post(form({{"photo", "", "x"}})), 400,
                    "missing file field"},
        FailureCase{"body cut before the final boundary", post(kGood.substr(0, kGood.size() - 20)), 400,
                    "parse form failed: multipart: missing final boundary"},
        FailureCase{"client goes away mid-file", post(kGood).cutAt(200000), 400,
                    "parse form failed: connection reset by peer"}),
    [](const ::testing::TestParamInfo<FailureCase>& i) { return "case" + std::to_string(i.index); });

TEST_F(UploadTest, WriteFailureLeavesNoPartialFile) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going past the file size limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored, the write returns an error that the endpoint can handle.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // The limit is 1 MiB and the file 3 MiB, so writing starts well and fails partway. Only the soft
  // limit is lowered, because a process without privileges could not raise the hard one again.
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const Reply rep =
      call(post(form({{"file", "big.bin", std::string(3 << 20, 'b')}, {"tag", std::nullopt, "t"}})));
  ::setrlimit(RLIMIT_FSIZE, &old);
  // The handler comes back after the limit has been lifted, so there is no moment in which a write
  // by the test itself could end the process. Both are restored before the first check.
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(rep.status, 500);
  EXPECT_EQ(rep.body, "write failed\n");
  EXPECT_EQ(tree(), std::vector<std::string>{"t"});  // the tag folder, nothing in it
  EXPECT_TRUE(svc.files.snapshot().empty());
  EXPECT_TRUE(svc.events.empty());
}

TEST_F(UploadTest, TagFolderThatCannotBeMade) {
  // A plain file already has the tag's name, so the folder cannot be created. The file must
  // survive, and nothing may be left next to it.
  writeFile(dir / "blocked", "a file where the folder would be");
  const Reply rep = call(post(kGood).q("tag=blocked"));
  EXPECT_EQ(rep.status, 500);
  EXPECT_EQ(rep.body, "mkdir failed\n");
  EXPECT_EQ(tree(), std::vector<std::string>{"blocked"});
}

TEST_F(UploadTest, NameThatTheSystemCannotHold) {
  // The stored name is made of digits and the client's extension, so the trouble has to be in the
  // extension: here a zero byte, and below 300 letters, more than the 255 bytes that common Linux
  // file systems allow for a name.
  const std::string nul("a.j\0pg", 6);
  for (const std::string& name : {nul, "long." + std::string(300, 'x')}) {
    const Reply rep = call(post(form({{"file", name, "data"}})));
    EXPECT_EQ(rep.status, 500);
    EXPECT_EQ(rep.body, "create failed\n");
  }
  EXPECT_EQ(tree(), std::vector<std::string>{"默认"});  // the tag folder, nothing in it
  EXPECT_TRUE(svc.files.snapshot().empty());
}

TEST_F(UploadTest, UploadFolderRemovedWhileRunningIsMadeAgain) {
  // The folder is there when the services are set up and gone when the request arrives, so the
  // endpoint has to create the whole path and not just the tag folder.
  fs::remove_all(dir);
  const Reply rep = call(post(kGood));
  ASSERT_EQ(rep.status, 200) << rep.body;
  ASSERT_EQ(svc.files.snapshot().size(), 1u);
  EXPECT_EQ(fs::file_size(dir / "默认" / svc.files.snapshot()[0].filename), 300000u);
}

TEST_F(UploadTest, WithoutWindowContextNoEventButStored) {
  svc.window = false;
  // With chunks of 1000 bytes the body takes more than 300 reads, so this also covers a parser
  // that must join many small pieces.
  const Reply rep = call(post(kGood).chunks(1000));
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(svc.files.snapshot().size(), 1u);
  EXPECT_TRUE(svc.events.empty());
}

TEST_F(UploadTest, ManyUploadsAtOnceGetDistinctNames) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  // Sized in advance, so each thread writes to an element of its own and the vector is not resized
  // while they run.
  std::vector<Reply> replies(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing its own copy while the
    // threads run.
    threads.emplace_back([&, i] {
      replies[i] = call(post(form({{"file", "same.jpg", std::to_string(i)}})));
    });
  }
  // All threads are joined before the first ASSERT. An early return with a running thread would
  // destroy a joinable std::thread and end the process.
  for (auto& t : threads) t.join();
  std::set<std::string> names;
  for (const auto& r : replies) ASSERT_EQ(r.status, 200) << r.body;
  for (const auto& f : svc.files.snapshot()) names.insert(f.filename);
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kThreads));
  // Every thread sent its index as the content, so eight different contents prove that no upload
  // replaced another, which distinct names in the list alone would not show.
  std::set<std::string> contents;
  for (const auto& n : names) contents.insert(readFile(dir / "默认" / n));
  EXPECT_EQ(contents.size(), static_cast<std::size_t>(kThreads));
}

TEST_F(UploadTest, LinksPlantedInTheUploadFolderAreNotFollowed) {
  const fs::path outside = tmp / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, dir / "evil");
  // The target is relative and does not exist yet, so following this link would create or need a
  // folder named 默认; the listing below shows that none appeared.
  fs::create_directory_symlink("默认", dir / "alias");  // even one that stays inside
  for (const char* tag : {"evil", "alias"}) {
    const Reply rep = call(post(kGood).q(std::string("tag=") + tag));
    EXPECT_EQ(rep.status, 500) << tag;
    EXPECT_EQ(rep.body, "mkdir failed\n") << tag;
  }
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(tree(), (std::vector<std::string>{"alias", "evil"}));  // no temporary file left either
  EXPECT_TRUE(svc.files.snapshot().empty());
  EXPECT_TRUE(svc.events.empty());
}

TEST_F(UploadTest, TheUploadFolderItselfMayBeALink) {
  const fs::path link = tmp / "chosen";
  // Links are refused below the upload folder, but the folder the user chose is followed. The
  // result is checked through the real path, which shows that the file went to the link's target.
  fs::create_directory_symlink(dir, link);
  svc.uploadDir.store(link.string());
  const Reply rep = call(post(kGood).q("tag=t"));
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(fs::file_size(dir / "t" / svc.files.snapshot().at(0).filename), 300000u);
}

TEST_F(UploadTest, HugeTagFieldIsCutNotKept) {
  const std::string lu = "旅";
  std::string tag;
  while (tag.size() < (1u << 20)) tag += lu;
  // The tag comes before the file, so the reader has to get through more than 1 MiB of text and
  // still find the file part behind it. The cut falls between characters, since byte 64 would be
  // the first of a three-byte one.
  const Reply rep = call(post(form({{"tag", std::nullopt, tag}, {"file", "a.jpg", "x"}})));
  ASSERT_EQ(rep.status, 200) << rep.body;
  std::string want;
  for (int i = 0; i < 21; ++i) want += lu;  // 63 bytes: the 22nd would pass 64
  EXPECT_EQ(svc.files.snapshot().at(0).tag, want);
  EXPECT_TRUE(fs::exists(dir / want / svc.files.snapshot().at(0).filename));
}

// A folder switch while an upload's body is still arriving: the file stays where it was written,
// and is listed only when that folder is still the upload folder (else its URL would be a 404).
struct SwitchCase {
  // Not just a label: the test compares it with "away and back" to decide on the second switch, so
  // rewording that case changes what it does.
  const char* what;
  // A function, because the temporary folder is not known when the cases are built. It may also
  // prepare the target, as the case with the link does.
  std::function<std::string(const fs::path& tmp, const fs::path& dir)> target;  // "" for none
  bool listed;
};

class UploadDuringSwitch : public UploadTest, public ::testing::WithParamInterface<SwitchCase> {};

void PrintTo(const SwitchCase& c, std::ostream* os) {
  *os << c.what;
}

TEST_P(UploadDuringSwitch, ListedOnlyWhereItsUrlLeads) {
  svc.log.setup(dir.string());
  const std::string target = GetParam().target(tmp.path(), dir);
  // With reads of 4096 bytes the switch runs after 102400 bytes, the first multiple at or past
  // 100000, while about two thirds of the file is still to come. It runs on the uploading thread,
  // inside the body's read, so a lock held across that read and needed by the switch would hang
  // here.
  const Reply rep = call(post(kGood).chunks(4096).during(100000, [&] {
    switchTo(target);
    if (std::string_view(GetParam().what) == "away and back") {
      switchTo(dir.string());
    }
  }));
  // The file is stored whole, so the client's success is true either way.
  ASSERT_EQ(rep.status, 200) << rep.body;
  const Json reply = Json::parse(rep.body);
  const std::string stored = reply["filename"];
  EXPECT_EQ(fs::file_size(dir / "默认" / stored), 300000u);

  const std::vector<FileRecord> files = svc.files.snapshot();
  // Looks for the stored name instead of counting records, because the switch rebuilds the list
  // from disk and the number of entries is not what this test is about.
  const bool listed =
      std::any_of(files.begin(), files.end(), [&](const auto& f) { return f.filename == stored; });
  EXPECT_EQ(listed, GetParam().listed);
  // Counts a single event name, so other events that a switch may cause do not matter. The event
  // must go with the listing: one when listed, none when not.
  const std::vector<std::string> events = eventNames();
  EXPECT_EQ(std::count(events.begin(), events.end(), "fileUploaded"), GetParam().listed ? 1 : 0);
  // The receipt is in the log either way.
  EXPECT_NE(readFile(svc.log.path()).find("收到文件: tag=默认 name=a.jpg size=300000"), std::string::npos);
}

// The link case has a different path text but leads to the same folder and is expected to be
// listed, so comparing the two paths as strings would not be enough. In the last case the folder
// has changed and come back by the time the upload ends, so what counts is the folder at the end
// and not whether a switch took place.
INSTANTIATE_TEST_SUITE_P(
    Cases, UploadDuringSwitch,
    ::testing::Values(
        SwitchCase{"to another folder",
                   [](const fs::path& t, const fs::path&) { return (t / "other").string(); }, false},
        SwitchCase{"to the same folder", [](const fs::path&, const fs::path& d) { return d.string(); }, true},
        SwitchCase{"to a link naming the same folder",
                   [](const fs::path& t, const fs::path& d) {
                     fs::create_directory_symlink(d, t / "same");
                     return (t / "same").string();
                   },
                   true},
        SwitchCase{"away and back", [](const fs::path& t, const fs::path&) { return (t / "other").string(); },
                   true}),
    [](const ::testing::TestParamInfo<SwitchCase>& i) { return "case" + std::to_string(i.index); });

}  // namespace
}  // namespace qv
