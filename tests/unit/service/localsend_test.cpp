// The LocalSend pieces without sockets: reading peers' messages, the session table's rules and the
// answer queue's limits.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "service/localsend_discovery.hpp"
#include "service/localsend_protocol.hpp"
#include "service/localsend_sessions.hpp"

namespace qv::localsend {
namespace {

using namespace std::chrono_literals;

TEST(LocalSendMessages, DevicesAreReadAndRefused) {
  struct Case {
    const char* what;
    const char* text;
    bool ok;
  };
  // The first two entries are read again below by index, so they must stay in front. Ports 0 and
  // 65536 lie just outside the range 1 to 65535; a device that names no port is accepted and gets
  // kPort.
  const Case cases[] = {
      {"v2 announcement",
       R"({"alias":"A","version":"2.1","deviceModel":null,"deviceType":"mobile","fingerprint":"f","port":53318,"protocol":"http","download":true,"announce":true})",
       true},
      {"v1 announcement",
       R"({"alias":"A","deviceModel":"X","deviceType":"mobile","fingerprint":"f","announcement":true})",
       true},
      {"not JSON", "alias=A", false},
      {"an array", "[1]", false},
      {"no alias", R"({"fingerprint":"f"})", false},
      {"alias not text", R"({"alias":5,"fingerprint":"f"})", false},
      {"no fingerprint", R"({"alias":"A"})", false},
      {"port 0", R"({"alias":"A","fingerprint":"f","port":0})", false},
      {"port too large", R"({"alias":"A","fingerprint":"f","port":65536})", false},
      {"port as text", R"({"alias":"A","fingerprint":"f","port":"53317"})", false},
      {"unknown protocol", R"({"alias":"A","fingerprint":"f","protocol":"ftp"})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parseDevice(c.text).ok(), c.ok) << c.what;

  const Result<Device> v2 = parseDevice(cases[0].text);
  ASSERT_TRUE(v2.ok());
  EXPECT_EQ(v2->port, 53318);
  EXPECT_EQ(v2->protocol, "http");
  EXPECT_FALSE(v2->deviceModel.has_value());
  EXPECT_TRUE(v2->announce);
  const Result<Device> v1 = parseDevice(cases[1].text);
  ASSERT_TRUE(v1.ok());
  // A v1 peer says "announcement" where v2 says "announce"; both end up in the same field.
  EXPECT_TRUE(v1->announce);
  EXPECT_EQ(v1->version, "");
  EXPECT_EQ(v1->protocol, "https");  // the default when not said
  EXPECT_EQ(v1->port, kPort);
}

TEST(LocalSendMessages, OwnDeviceForms) {
  const Device d = ownDevice("PC <1>", "desktop", "ab");
  EXPECT_EQ(
      jsonText(announcementJson(d, true)),
      R"({"alias":"PC \u003c1\u003e","version":"2.1","deviceModel":"Linux","deviceType":"desktop","fingerprint":"ab","port":53317,"protocol":"https","download":false,"announce":true})");
  EXPECT_EQ(
      jsonText(infoJson(d)),
      R"({"alias":"PC \u003c1\u003e","version":"2.1","deviceModel":"Linux","deviceType":"desktop","fingerprint":"ab","download":false})");
  // What this computer sends parses back as what it is.
  const Result<Device> back = parseDevice(jsonText(announcementJson(d, false)));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->fingerprint, "ab");
  EXPECT_FALSE(back->announce);
}

TEST(LocalSendMessages, PrepareRequests) {
  const Result<PrepareRequest> ok = parsePrepare(R"({"info":{"alias":"Phone"},"files":{
      "x":{"id":"x","fileName":"a/b.jpg","size":12,"fileType":"image/jpeg","sha256":"ABCDEF","preview":null},
      "y":{"id":"y","fileName":"c.txt","size":0,"fileType":"text/plain"}}})");
  // The parser keeps the slash in a/b.jpg, turns the checksum to lower case and gives empty text
  // for a missing one. A size of 0 is accepted.
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(ok->alias, "Phone");
  ASSERT_EQ(ok->files.size(), 2u);
  EXPECT_EQ(ok->files[0].id, "x");
  EXPECT_EQ(ok->files[0].fileName, "a/b.jpg");
  EXPECT_EQ(ok->files[0].size, 12);
  EXPECT_EQ(ok->files[0].sha256, "abcdef");
  EXPECT_EQ(ok->files[1].sha256, "");

  // An alias is required, "files" must be an object, and each entry in it must be an object with a
  // file name. A size must be a whole number from 0 up; 18446744073709551615 is 2^64 - 1, more
  // than a signed 64-bit number holds.
  const char* refused[] = {
      "",
      R"({"files":{}})",
      R"({"info":{},"files":{}})",
      R"({"info":{"alias":"P"}})",
      R"({"info":{"alias":"P"},"files":[]})",
      R"({"info":{"alias":"P"},"files":{"x":{"size":1}}})",
      R"({"info":{"alias":"P"},"files":{"x":{"fileName":"a","size":-1}}})",
      R"({"info":{"alias":"P"},"files":{"x":{"fileName":"a","size":1.5}}})",
      R"({"info":{"alias":"P"},"files":{"x":{"fileName":"a","size":18446744073709551615}}})",
      R"({"info":{"alias":"P"},"files":{"x":"a"}})",
  };
  for (const char* text : refused) EXPECT_FALSE(parsePrepare(text).ok()) << text;
}

OfferedFile offer(std::string id, std::int64_t size = 1) {
  return OfferedFile{std::move(id), "f.bin", size, "", ""};
}

// The session table takes the time as an argument, so the tests move it by adding to t0_ instead
// of sleeping.
class SessionsTest : public ::testing::Test {
 protected:
  Sessions sessions_;
  Sessions::Clock::time_point t0_ = Sessions::Clock::now();

  // ASSERT_* cannot be used in a function that returns a value, so a refused start is recorded
  // with EXPECT_TRUE and an empty Started is returned instead of reading a failed result.
  Sessions::Started start(const char* ip = "10.0.0.2") {
    auto s = sessions_.start(ip, "Phone", {offer("a"), offer("b")}, t0_);
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : Sessions::Started{};
  }
  // Gives empty text for an id without a token; claim refuses an empty token with 403.
  std::string token(const Sessions::Started& s, const std::string& id) {
    for (const auto& [f, t] : s.tokens)
      if (f == id) return t;
    return {};
  }
};

TEST_F(SessionsTest, ClaimsAreCheckedAgainstSessionAddressAndToken) {
  const Sessions::Started s = start();
  EXPECT_EQ(s.sessionId.size(), 32u);
  EXPECT_NE(token(s, "a"), token(s, "b"));
  struct Case {
    const char* what;
    std::string session, file, token, ip;
    int status;
  };
  // Each entry changes one part of the valid claim made after the loop, so each check is tested
  // alone. All give the same 403, and none of them uses up file "a", as that claim still succeeds.
  const Case refused[] = {
      {"unknown session", std::string(32, '0'), "a", token(s, "a"), "10.0.0.2", 403},
      {"other address", s.sessionId, "a", token(s, "a"), "10.0.0.3", 403},
      {"token of another file", s.sessionId, "a", token(s, "b"), "10.0.0.2", 403},
      {"unknown file", s.sessionId, "c", token(s, "a"), "10.0.0.2", 403},
      {"empty token", s.sessionId, "a", "", "10.0.0.2", 403},
  };
  for (const Case& c : refused) {
    auto r = sessions_.claim(c.session, c.file, c.token, c.ip, t0_);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().status, c.status) << c.what;
  }
  auto a = sessions_.claim(s.sessionId, "a", token(s, "a"), "10.0.0.2", t0_);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->alias, "Phone");
  // Being received: a second upload of the same file is refused; a failed one frees it.
  auto twice = sessions_.claim(s.sessionId, "a", token(s, "a"), "10.0.0.2", t0_);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().status, 409);
  // fail makes "a" claimable again under the same token, so a sender can retry without a new
  // session.
  sessions_.fail(*a, t0_);
  a = sessions_.claim(s.sessionId, "a", token(s, "a"), "10.0.0.2", t0_);
  ASSERT_TRUE(a.ok());
  // v1: no session id, the address's session.
  auto b = sessions_.claim("", "b", token(s, "b"), "10.0.0.2", t0_);
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(sessions_.complete(*a, t0_));
  EXPECT_TRUE(sessions_.active(t0_));
  EXPECT_TRUE(sessions_.complete(*b, t0_));
  EXPECT_FALSE(sessions_.active(t0_)) << "the last file ends the session";
}

TEST_F(SessionsTest, OneSenderAtATime) {
  const Sessions::Started first = start("10.0.0.2");
  // Refused although the first sender has not claimed a file yet: an open session alone keeps
  // other addresses out.
  auto other = sessions_.start("10.0.0.3", "Other", {offer("x")}, t0_ + 1s);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().status, 409);

  // The same sender starting over replaces its session: the old tokens are void, and an upload
  // of the old session still running may not publish.
  auto claimed = sessions_.claim(first.sessionId, "a", token(first, "a"), "10.0.0.2", t0_);
  ASSERT_TRUE(claimed.ok());
  const Sessions::Started again = start("10.0.0.2");
  EXPECT_NE(again.sessionId, first.sessionId);
  EXPECT_FALSE(sessions_.claim(first.sessionId, "b", token(first, "b"), "10.0.0.2", t0_).ok());
  EXPECT_FALSE(sessions_.complete(*claimed, t0_));

  // No files: nothing to wait for, no session.
  ASSERT_TRUE(sessions_.cancel(again.sessionId, "10.0.0.2", t0_).ok());
  auto empty = sessions_.start("10.0.0.3", "Other", {}, t0_);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->tokens.empty());
  EXPECT_FALSE(sessions_.active(t0_));
}

TEST_F(SessionsTest, IdleSessionsEndButNotWhileAFileIsReceived) {
  const Sessions::Started s = start("10.0.0.2");
  auto a = sessions_.claim(s.sessionId, "a", token(s, "a"), "10.0.0.2", t0_);
  ASSERT_TRUE(a.ok());
  // A long upload is activity: another sender still waits.
  EXPECT_FALSE(sessions_.start("10.0.0.3", "Other", {offer("x")}, t0_ + 10min).ok());
  // The failure at 10 minutes counts as activity and starts the idle time afresh. The limit is
  // inclusive: at 10min + kIdleEnd the session is still active, and one second later it has ended.
  sessions_.fail(*a, t0_ + 10min);
  EXPECT_TRUE(sessions_.active(t0_ + 10min + Sessions::kIdleEnd));
  EXPECT_FALSE(sessions_.active(t0_ + 10min + Sessions::kIdleEnd + 1s));
  EXPECT_TRUE(sessions_.start("10.0.0.3", "Other", {offer("x")}, t0_ + 16min).ok());
}

TEST_F(SessionsTest, CancelNeedsTheSessionsAddress) {
  const Sessions::Started s = start("10.0.0.2");
  auto a = sessions_.claim(s.sessionId, "a", token(s, "a"), "10.0.0.2", t0_);
  ASSERT_TRUE(a.ok());
  // Both the id and the address must fit. The three refusals are a right id from a wrong address,
  // an unknown id from the right address, and no id from an address without a session.
  EXPECT_EQ(sessions_.cancel(s.sessionId, "10.0.0.3", t0_).error().status, 403);
  EXPECT_EQ(sessions_.cancel(std::string(32, '1'), "10.0.0.2", t0_).error().status, 403);
  EXPECT_EQ(sessions_.cancel("", "10.0.0.3", t0_).error().status, 403);
  ASSERT_TRUE(sessions_.cancel("", "10.0.0.2", t0_).ok());  // v1: by address
  EXPECT_FALSE(sessions_.complete(*a, t0_)) << "a file of a cancelled session is never published";
  EXPECT_FALSE(sessions_.active(t0_));
}

TEST(LocalSendAnswers, QueueIsBoundedAndEachAddressWaits) {
  AnswerQueue q;
  const auto t0 = AnswerQueue::Clock::now();
  EXPECT_TRUE(q.push({"10.0.0.1"}, t0));
  EXPECT_FALSE(q.push({"10.0.0.1"}, t0 + 1s)) << "the same address within kPerPeer";
  // Adds kCapacity - 1 further addresses to the one already waiting, which fills the queue
  // exactly.
  for (int i = 2; i <= static_cast<int>(AnswerQueue::kCapacity); ++i) {
    EXPECT_TRUE(q.push({"10.0.0." + std::to_string(i)}, t0)) << i;
  }
  // This address is new, so the refusal comes from the full queue and not from kPerPeer.
  EXPECT_FALSE(q.push({"10.0.1.1"}, t0)) << "a full queue drops";
  // The oldest entry comes out first, and taking it makes the room that the next push needs. That
  // push also shows that the wait runs from the accepted push at t0, not from the refused one a
  // second later, and that a gap of exactly kPerPeer is enough.
  EXPECT_EQ(q.take()->ip, "10.0.0.1");
  EXPECT_TRUE(q.push({"10.0.0.1"}, t0 + AnswerQueue::kPerPeer));
  // Closed: what waits is dropped and nothing more is taken in.
  q.close();
  // The queue was full again before close, so an empty answer here shows that the waiting entries
  // were dropped.
  EXPECT_FALSE(q.take().has_value());
  EXPECT_FALSE(q.push({"10.0.2.1"}, t0));
}

}  // namespace
}  // namespace qv::localsend
