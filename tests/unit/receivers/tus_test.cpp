// The pure pieces of resumable uploads: metadata parsing, the registry's caps and turns, the
// staging folder's records, and the digest cache's keying.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/base64.hpp"
#include "core/beneath.hpp"
#include "inbox/hash_cache.hpp"
#include "receivers/lan/tus_metadata.hpp"
#include "receivers/lan/tus_registry.hpp"
#include "receivers/lan/tus_staging.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

// The header is a comma-separated list of pairs, each a key, a space and a base64 value. A key
// without a value gives an empty string, and spaces around a comma are accepted, as the third case
// shows.
TEST(TusMetadata, ParsesTheProtocolsForms) {
  struct Case {
    const char* header;
    bool ok;
    // Compared only when parsing is expected to succeed; the refused cases leave it empty.
    TusMetadata want;
  };
  const Case cases[] = {
      {"", true, {}},
      {"filename d29ybGRfZG9taW5hdGlvbl9wbGFuLnBkZg==,is_confidential",
       true,
       {{"filename", "world_domination_plan.pdf"}, {"is_confidential", ""}}},
      {"filename YQ== , tag 5peF6KGM", true, {{"filename", "a"}, {"tag", "旅行"}}},
      {"empty ", true, {{"empty", ""}}},
      {"filename YQ", false, {}},        // no padding
      {"filename Y===", false, {}},      // too much padding
      {"filename YQ==YQ==", false, {}},  // padding inside
      {"filename a*b=", false, {}},
      {"a YQ==,a YQ==", false, {}},   // a key twice
      {",filename YQ==", false, {}},  // an empty first pair
      {"filename YQ==,", false, {}},  // an empty pair
      {"k\x01 YQ==", false, {}},
  };
  for (const Case& c : cases) {
    Result<TusMetadata> got = parseTusMetadata(c.header);
    // Stopping here on a mismatch keeps the dereference below from reaching a result that holds an
    // error.
    ASSERT_EQ(got.ok(), c.ok) << c.header;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.header;
    }
  }
  // The value alone is as long as the limit, so the key and space put the header four characters
  // over it.
  EXPECT_FALSE(parseTusMetadata("tag " + std::string(kTusMetadataLimit, 'A')).ok());
}

TEST(TusMetadata, Base64DecodesEveryByte) {
  // The expected string is given its length because it begins with a zero byte, which would
  // otherwise end it at once.
  EXPECT_EQ(*base64Decode("AP8A/w=="), std::string("\x00\xff\x00\xff", 4));
  EXPECT_EQ(*base64Decode("+/+/"), "\xfb\xff\xbf");
  EXPECT_FALSE(base64Decode("-_==").ok());  // the URL alphabet is not this one
}

// A fresh id is drawn on every call, so uploads of the same peer remain separate entries in the
// registry.
std::shared_ptr<TusUpload> upload(const std::string& peer, std::int64_t length = 10) {
  TusInfo info;
  info.length = length;
  info.peer = peer;
  return std::make_shared<TusUpload>(newTusId(), "/up", info, 0, 0);
}

TEST(TusRegistry, CapsPerPeerAndInAllAndRemembersEndings) {
  // Two uploads per peer and three in all. Peer "a" is refused at its third although a place is
  // still free, and "c" is refused although it has none, so the two reasons can be told apart.
  TusUploads uploads(TusUploads::Limits{2, 3});
  auto a1 = upload("a");
  ASSERT_TRUE(uploads.add(a1).ok());
  ASSERT_TRUE(uploads.add(upload("a")).ok());
  auto third = uploads.add(upload("a"));
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error(), TusUploads::Refusal::peer);
  ASSERT_TRUE(uploads.add(upload("b")).ok());
  auto full = uploads.add(upload("c"));
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), TusUploads::Refusal::all);

  // Removal takes the upload out of find but leaves its ending behind under the same id, so a
  // later question about it can be answered with more than "unknown".
  uploads.remove(a1->id, TusUploads::Ended{true, 10, "", ""});
  EXPECT_EQ(uploads.find(a1->id), nullptr);
  ASSERT_TRUE(uploads.ended(a1->id).has_value());
  EXPECT_TRUE(uploads.ended(a1->id)->expired);
  EXPECT_TRUE(uploads.add(upload("a")).ok());  // its place is free again
}

TEST(TusRegistry, IdsAreRandomHex) {
  const std::string a = newTusId();
  EXPECT_TRUE(isTusId(a));
  EXPECT_NE(a, newTusId());
  // Upper-case digits are refused, and so is an id one character short.
  EXPECT_FALSE(isTusId(std::string(32, 'A')));
  EXPECT_FALSE(isTusId(a.substr(1)));
}

// A body whose read blocks until it is aborted, like a half-open connection.
class BlockedBody final : public http::BodyReader {
 public:
  // Spins until another thread calls abort, then returns an error so that the reading thread can
  // finish. The flag is atomic because the two calls come from different threads.
  Result<std::size_t> read(std::span<char>) override {
    while (!aborted.load()) std::this_thread::yield();
    return Error{"aborted", {}};
  }
  void abort() override { aborted.store(true); }
  std::atomic<bool> aborted{false};
};

TEST(TusRegistry, TakingTheTurnAbortsTheRunningPatchAndWaitsForIt) {
  auto u = upload("a");
  BlockedBody body;
  std::atomic<bool> settled{false};
  std::atomic<bool> started{false};
  std::thread patch([&] {
    // The turn is held until the lambda returns, after advance and settled. A second take that
    // returns must therefore already see both.
    TusUpload::Turn turn = u->take(&body);
    started.store(true);
    (void)body.read({});
    u->advance(7, 1);  // what the PATCH synced
    settled.store(true);
  });
  while (!started.load()) std::this_thread::yield();
  // The turn is held by the blocked read, so this attempt must come back empty at once, and it
  // must not abort the body either.
  EXPECT_FALSE(u->tryTake().has_value());  // the expiry sweep leaves a running transfer alone
  EXPECT_FALSE(body.aborted.load());
  {
    // Taking the turn aborts the body passed by the current holder, then waits until that holder
    // lets go. If it returned right after the abort, the offset could still be read before the
    // PATCH had moved it to 7.
    TusUpload::Turn head = u->take();
    EXPECT_TRUE(body.aborted.load());
    EXPECT_TRUE(settled.load());
    EXPECT_EQ(u->offset(), 7);
  }
  // The body and flags live on this stack frame, so the thread must have ended before they go
  // away.
  patch.join();
  EXPECT_FALSE(u->busy());
}

class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qv-tus-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    root = std::move(openFolder(dir.string())).value();
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
  UniqueFd root;
};

TEST_F(StagingTest, InfoRoundTripsAndTheScanKeepsOnlyWholePairs) {
  // The quotes in the file name have to be escaped on writing and restored on reading; the
  // non-ASCII tag must come through unchanged as well.
  TusInfo info{1234, "a \"b\".txt", "旅行", "filename YQ==", "192.0.2.7", 1700000000};
  Result<TusInfo> back = parseInfo(infoText(info));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->filename, info.filename);
  EXPECT_EQ(back->tag, info.tag);
  EXPECT_EQ(back->length, 1234);
  // A length given as text is refused, not converted to a number.
  EXPECT_FALSE(parseInfo("{\"length\":\"1\"}").ok());

  UniqueFd staging = std::move(openStaging(root.get(), true)).value();
  // Four ids for four states on disk: a full pair, a part without its info, an info without its
  // part, and a half pair that is still being created.
  const std::string whole = newTusId(), noInfo = newTusId(), noPart = newTusId(), busy = newTusId();
  ASSERT_TRUE(createPair(staging.get(), whole, info).ok());
  ASSERT_TRUE(createPair(staging.get(), noInfo, info).ok());
  ASSERT_TRUE(createPair(staging.get(), noPart, info).ok());
  ASSERT_TRUE(createPair(staging.get(), busy, info).ok());
  const fs::path s = dir / ".quorvane-tus";
  fs::remove(s / (noInfo + ".info"));
  fs::remove(s / (noPart + ".part"));
  fs::remove(s / (busy + ".part"));  // being created right now: left alone
  // Writing three bytes makes the expected size 3, which shows that the scan takes the size from
  // the part file and not from the info's length of 1234.
  std::ofstream(s / (whole + ".part")) << "abc";
  std::ofstream(s / (whole + ".info.tmp")) << "{";
  std::ofstream(s / "unrelated.txt") << "x";

  // The callback tells the scan which ids are in use. Without it, the half pair marked busy would
  // look just like the leftover noPart and be deleted. Files that fit no staging name are kept.
  auto found = scanStaging(staging.get(), [&](std::string_view id) { return id == busy; });
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, whole);
  EXPECT_EQ(found[0].size, 3);
  EXPECT_EQ(found[0].info.tag, "旅行");
  EXPECT_FALSE(fs::exists(s / (noInfo + ".part")));
  EXPECT_FALSE(fs::exists(s / (noPart + ".info")));
  EXPECT_FALSE(fs::exists(s / (whole + ".info.tmp")));
  EXPECT_TRUE(fs::exists(s / (busy + ".info")));
  EXPECT_TRUE(fs::exists(s / "unrelated.txt"));

  // The staging folder is never a link.
  fs::remove_all(s);
  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", s);
  // Both values of the flag are tried, so neither way of opening may follow the link, even though
  // its target is a real folder.
  EXPECT_FALSE(openStaging(root.get(), true).ok());
  EXPECT_FALSE(openStaging(root.get(), false).ok());
}

TEST(HashCache, KeysOnDeviceInodeSizeAndTimeAndStaysBounded) {
  HashCache cache(2);
  const FileKey k{1, 2, 3, 4};
  cache.put(k, "h");
  EXPECT_EQ(cache.find(k), "h");
  // Each key differs from the stored one in a single field, so a field left out of the comparison
  // would produce a hit here.
  for (FileKey other : {FileKey{9, 2, 3, 4}, FileKey{1, 9, 3, 4}, FileKey{1, 2, 9, 4}, FileKey{1, 2, 3, 9}}) {
    EXPECT_FALSE(cache.find(other).has_value());
  }
  cache.put({5, 5, 5, 5}, "x");
  (void)cache.find(k);  // used last: the other one gives way
  // The cache is full with two entries, so this one forces one out. If the order of insertion
  // decided, k would go; the lookup just before makes {5, 5, 5, 5} the older one.
  cache.put({6, 6, 6, 6}, "y");
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.find(k), "h");
  EXPECT_FALSE(cache.find({5, 5, 5, 5}).has_value());
}

}  // namespace
}  // namespace qv
