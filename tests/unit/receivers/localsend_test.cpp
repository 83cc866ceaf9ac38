// The LocalSend pieces without sockets: reading peers' messages, the session table's rules, the PIN
// back-off, and which announcements get an answer and how many.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <string>
#include <vector>

#include "receivers/localsend/discovery.hpp"
#include "receivers/localsend/protocol.hpp"
#include "receivers/localsend/receiver.hpp"
#include "receivers/localsend/sessions.hpp"

namespace qv::localsend {
namespace {

using namespace std::chrono_literals;

// Drives parseDevice with announcements of both protocol forms and with malformed ones, then looks
// closely at the two accepted ones. Optional fields may be missing or null, but a field that is
// present with a wrong type or range makes the whole message fail instead of falling back to its
// default.
TEST(LocalSendMessages, DevicesAreReadAndRefused) {
  struct Case {
    const char* what;
    const char* text;
    bool ok;
  };
  // The first two rows must keep their places: the checks after the loop parse cases[0] and
  // cases[1] again by index.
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
  // A JSON null counts as not given, so deviceModel stays empty and the message is still accepted.
  EXPECT_FALSE(v2->deviceModel.has_value());
  EXPECT_TRUE(v2->announce);
  const Result<Device> v1 = parseDevice(cases[1].text);
  ASSERT_TRUE(v1.ok());
  // The v1 message says "announcement" where v2 says "announce"; both keys end up in the same
  // field, so later code need not know which form arrived.
  EXPECT_TRUE(v1->announce);
  EXPECT_EQ(v1->version, "");
  EXPECT_EQ(v1->protocol, "https");  // the default when not said
  EXPECT_EQ(v1->port, kPort);
}

TEST(LocalSendMessages, OwnDeviceForms) {
  const Device d = ownDevice("PC <1>", "desktop", "ab");
  // The text is compared byte for byte, so key order, the escaping of < and > and the default port
  // and protocol are all fixed here. Adding or moving a field in announcementJson breaks this
  // check.
  EXPECT_EQ(
      jsonText(announcementJson(d, true)),
      R"({"alias":"PC \u003c1\u003e","version":"2.1","deviceModel":"Linux","deviceType":"desktop","fingerprint":"ab","port":53317,"protocol":"https","download":false,"announce":true})");
  // The info form leaves out port, protocol and announce; the other fields are the same and in the
  // same order.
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
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(ok->alias, "Phone");
  ASSERT_EQ(ok->files.size(), 2u);
  EXPECT_EQ(ok->files[0].id, "x");
  EXPECT_EQ(ok->files[0].fileName, "a/b.jpg");
  EXPECT_EQ(ok->files[0].size, 12);
  // The hash is lowered while parsing, so "ABCDEF" is held as "abcdef" and can be compared with
  // lower-case hex directly. A file without one gets an empty string, as the second file shows.
  EXPECT_EQ(ok->files[0].sha256, "abcdef");
  EXPECT_EQ(ok->files[1].sha256, "");

  // Size 0 is accepted above, so the limit lies just below it: -1 and 1.5 are refused.
  // 18446744073709551615 is 2^64 - 1, which does not fit a signed 64-bit size and would turn into
  // -1 if it were merely cast.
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

// Session tests tell files apart by id alone, so the name is the same for all and the size
// defaults to one byte.
OfferedFile offer(std::string id, std::int64_t size = 1) {
  return OfferedFile{std::move(id), "f.bin", size, "", ""};
}

// Gives each test its own empty session table and one fixed starting time. The table takes the
// current time as an argument, so tests pass minutes by adding to t0_ and never sleep.
class SessionsTest : public ::testing::Test {
 protected:
  Sessions sessions_;
  Sessions::Clock::time_point t0_ = Sessions::Clock::now();

  // Offers files "a" and "b" at t0_, also when called a second time in a test. A function that
  // returns a value cannot use ASSERT_TRUE, so a refused start is reported and an empty Started is
  // handed back instead of dereferencing the error.
  Sessions::Started start(const char* ip = "10.0.0.2") {
    auto s = sessions_.start(ip, "Phone", {offer("a"), offer("b")}, t0_);
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : Sessions::Started{};
  }
  // Gives an empty string for an id that was not offered. A claim with an empty token is refused,
  // so a mistyped id in a test cannot pass as a valid claim.
  std::string token(const Sessions::Started& s, const std::string& id) {
    for (const auto& [f, t] : s.tokens)
      if (f == id) return t;
    return {};
  }
};

TEST_F(SessionsTest, ClaimsAreCheckedAgainstSessionAddressAndToken) {
  const Sessions::Started s = start();
  EXPECT_EQ(s.sessionId.size(), 32u);
  // Were the two tokens equal, the "token of another file" row below would be a valid claim.
  EXPECT_NE(token(s, "a"), token(s, "b"));
  struct Case {
    const char* what;
    std::string session, file, token, ip;
    int status;
  };
  // Each row is the valid claim for "a" with a single part changed, so a refusal can be put down
  // to that part. The unknown session id has the usual 32 characters and so is not refused for its
  // length.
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
  // This succeeds only if none of the refused claims above marked the file as being received.
  auto a = sessions_.claim(s.sessionId, "a", token(s, "a"), "10.0.0.2", t0_);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->alias, "Phone");
  // Being received: a second upload of the same file is refused; a failed one frees it.
  auto twice = sessions_.claim(s.sessionId, "a", token(s, "a"), "10.0.0.2", t0_);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().status, 409);
  sessions_.fail(*a);
  a = sessions_.claim(s.sessionId, "a", token(s, "a"), "10.0.0.2", t0_);
  ASSERT_TRUE(a.ok());
  // v1: no session id, the address's session.
  auto b = sessions_.claim("", "b", token(s, "b"), "10.0.0.2", t0_);
  ASSERT_TRUE(b.ok());
  // "b" is still being received here, so finishing "a" leaves the session active.
  EXPECT_TRUE(sessions_.complete(*a, t0_));
  EXPECT_TRUE(sessions_.active(t0_));
  EXPECT_TRUE(sessions_.complete(*b, t0_));
  EXPECT_FALSE(sessions_.active(t0_)) << "the last file ends the session";
}

TEST_F(SessionsTest, OneSenderAtATime) {
  const Sessions::Started first = start("10.0.0.2");
  // A second address gets 409 while the first holds the receiver, even though its own offer is
  // well formed.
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

TEST_F(SessionsTest, OnlyBytesKeepASessionOn) {
  const Sessions::Started s = start("10.0.0.2");
  auto a = sessions_.claim(s.sessionId, "a", token(s, "a"), "10.0.0.2", t0_);
  ASSERT_TRUE(a.ok());
  // An upload that moves bytes holds the receiver however long it takes.
  for (auto t = 30s; t <= 10min; t += 30s) sessions_.moved(*a, t0_ + t);
  EXPECT_EQ(sessions_.start("10.0.0.3", "Other", {offer("x")}, t0_ + 10min).error().status, 409);
  // One that moves none ends the session kIdleEnd after its last byte, running or not: its file is
  // not published, and the next sender may start.
  EXPECT_TRUE(sessions_.active(t0_ + 10min + Sessions::kIdleEnd));
  EXPECT_FALSE(sessions_.active(t0_ + 10min + Sessions::kIdleEnd + 1s));
  EXPECT_FALSE(sessions_.complete(*a, t0_ + 12min));
  EXPECT_TRUE(sessions_.start("10.0.0.3", "Other", {offer("x")}, t0_ + 12min).ok());
}

// A sender that moves no bytes cannot hold others out by starting over, with or without a cancel;
// a sender alone on the LAN loses nothing by it.
TEST_F(SessionsTest, StartingOverRenewsNothing) {
  // One call on the shared table, made at an offset from t0_. The meaning of status depends on op.
  struct Step {
    const char* what;
    Sessions::Clock::duration at;
    const char* ip;
    enum { start, cancel, active } op;
    int status;  // start: 200 or the refusal; cancel: 200; active: 1 or 0
  };
  const auto idle = Sessions::kIdleEnd;
  // The rows run in order on one table, and each relies on what the earlier ones left behind. The
  // holder starts at 0 s, 30 s and 41 s, yet the session ends by the clock of 0 s: had the start
  // at 41 s renewed it, it would still be active at idle + 1s. The times only rise if kIdleEnd is
  // above 41 s.
  const Step steps[] = {
      {"first session", 0s, "10.0.0.2", Step::start, 200},
      {"another sender waits", 20s, "10.0.0.3", Step::start, 409},
      {"starting over replaces", 30s, "10.0.0.2", Step::start, 200},
      {"so does cancel and start", 40s, "10.0.0.2", Step::cancel, 200},
      {"", 41s, "10.0.0.2", Step::start, 200},
      {"still the first clock", idle, "", Step::active, 1},
      {"which ran out", idle + 1s, "", Step::active, 0},
      {"the holder gives way", idle + 2s, "10.0.0.2", Step::start, 429},
      {"to the one it held out", idle + 3s, "10.0.0.3", Step::start, 200},
  };
  for (const Step& step : steps) {
    const auto now = t0_ + step.at;
    switch (step.op) {
      case Step::start: {
        auto r = sessions_.start(step.ip, "Phone", {offer("a")}, now);
        EXPECT_EQ(r.ok() ? 200 : r.error().status, step.status) << step.what;
        break;
      }
      case Step::cancel:
        // An empty session id cancels by address. The row's status is not compared here; success
        // is required outright.
        EXPECT_TRUE(sessions_.cancel("", step.ip, now).ok()) << step.what;
        break;
      case Step::active:
        EXPECT_EQ(sessions_.active(now) ? 1 : 0, step.status) << step.what;
        break;
    }
  }
  // Alone, a sender whose session ran out starts afresh; one whose files all arrived too.
  Sessions alone;
  ASSERT_TRUE(alone.start("10.0.0.4", "Phone", {offer("a")}, t0_).ok());
  auto again = alone.start("10.0.0.4", "Phone", {offer("a")}, t0_ + idle + 5s);
  ASSERT_TRUE(again.ok());
  // The restart was at idle + 5s, so at 2 * idle the new session is idle - 5s old and still on.
  // Counted from the first start it would have ended long before.
  EXPECT_TRUE(alone.active(t0_ + 2 * idle));
  auto a = alone.claim(again->sessionId, "a", again->tokens[0].second, "10.0.0.4", t0_ + 2 * idle);
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(alone.complete(*a, t0_ + 2 * idle));
  EXPECT_TRUE(alone.start("10.0.0.4", "Phone", {offer("b")}, t0_ + 2 * idle + 30s).ok());
  // This is idle - 1s after the start at 2 * idle + 30s, just inside the limit, which shows that a
  // start after a completed session gets a full new clock.
  EXPECT_TRUE(alone.active(t0_ + 3 * idle + 29s));
}

TEST_F(SessionsTest, CancelNeedsTheSessionsAddress) {
  const Sessions::Started s = start("10.0.0.2");
  auto a = sessions_.claim(s.sessionId, "a", token(s, "a"), "10.0.0.2", t0_);
  ASSERT_TRUE(a.ok());
  // Wrong address, wrong id and wrong address without an id all give the same 403, and none of
  // them ends the session: the right cancel below still finds it.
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
  EXPECT_TRUE(q.push({.ip = "10.0.0.1"}, t0));
  EXPECT_FALSE(q.push({.ip = "10.0.0.1"}, t0 + 1s)) << "the same address within kPerPeer";
  // The first address already holds one place, so the loop from 2 fills the queue exactly. The
  // push refused within kPerPeer took no place, or the last one here would fail.
  for (int i = 2; i <= static_cast<int>(AnswerQueue::kCapacity); ++i) {
    EXPECT_TRUE(q.push({.ip = "10.0.0." + std::to_string(i)}, t0)) << i;
  }
  // The address is new, so only the full queue can be the reason for the refusal.
  EXPECT_FALSE(q.push({.ip = "10.0.1.1"}, t0)) << "a full queue drops";
  // Answers come out oldest first, and taking one frees the place the next push needs. That push
  // comes exactly kPerPeer after the first, so the wait is over at the limit itself.
  EXPECT_EQ(q.take()->ip, "10.0.0.1");
  EXPECT_TRUE(q.push({.ip = "10.0.0.1"}, t0 + AnswerQueue::kPerPeer));
  // Closed: what waits is dropped and nothing more is taken in.
  q.close();
  EXPECT_FALSE(q.take().has_value());
  EXPECT_FALSE(q.push({.ip = "10.0.2.1"}, t0));
}

TEST(LocalSendAnswers, OnlySourcesOnTheArrivalInterfacesSubnet) {
  // Addresses and masks both stay in network byte order, so they can be masked and compared
  // without conversion.
  const auto ip = [](const char* text) {
    in_addr a{};
    ::inet_pton(AF_INET, text, &a);
    return a.s_addr;
  };
  const std::vector<MulticastInterface> interfaces = {
      {2, ip("192.168.1.10"), ip("255.255.255.0")},
      {2, ip("10.20.0.1"), ip("255.255.0.0")},
      {3, ip("172.16.5.1"), ip("255.255.255.252")},
  };
  struct Case {
    unsigned index;
    const char* source;
    bool answered;
  };
  const Case cases[] = {
      {2, "192.168.1.77", true},  {2, "10.20.200.3", true},
      {3, "172.16.5.2", true},    {2, "192.168.2.77", false},  // off the subnet: through a router
      {2, "10.9.9.9", false},     {3, "172.16.5.5", false},
      {3, "192.168.1.77", false},  // on a subnet, but of another interface
      {0, "192.168.1.77", false},  // arrival unknown
      {2, "192.168.1.10", false},  // this computer
  };
  for (const Case& c : cases)
    EXPECT_EQ(onSubnetOf(interfaces, c.index, ip(c.source)), c.answered) << c.source;
}

}  // namespace
}  // namespace qv::localsend

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(LocalSendPin, WrongPinsSlowDownTheirAddressAlone) {
  PinAttempts pins;
  auto now = PinAttempts::Clock::now();
  // The first kFree - 1 wrong PINs cost no wait at all.
  for (int i = 1; i < PinAttempts::kFree; ++i) {
    pins.failed("10.0.0.2", now);
    EXPECT_FALSE(pins.blocked("10.0.0.2", now)) << i;
  }
  // From the kFree-th on, each wrong PIN doubles the wait, up to kLongestWait.
  auto expected = std::chrono::steady_clock::duration(1s);
  for (int i = PinAttempts::kFree; i < PinAttempts::kFree + 12; ++i) {
    pins.failed("10.0.0.2", now);
    // The wait ends at its limit: after the first blocking failure the address is blocked at 999
    // ms and free at 1 s, then the same at 2 s, 4 s and so on until the cap.
    EXPECT_TRUE(pins.blocked("10.0.0.2", now + expected - 1ms)) << i;
    EXPECT_FALSE(pins.blocked("10.0.0.2", now + expected)) << i;
    EXPECT_FALSE(pins.blocked("10.0.0.3", now)) << "another address";
    // Time moves to the end of the wait, so the next wrong PIN comes from an address that may try
    // again, and its wait is counted from that moment.
    now += expected;
    expected = std::min<std::chrono::steady_clock::duration>(expected * 2, PinAttempts::kLongestWait);
  }
  pins.failed("10.0.0.2", now);
  pins.succeeded("10.0.0.2");
  EXPECT_FALSE(pins.blocked("10.0.0.2", now)) << "the right PIN clears the record";
}

TEST(LocalSendPin, AddressesPastTheTableShareOneRecord) {
  PinAttempts pins;
  const auto now = PinAttempts::Clock::now();
  // One failure for each address fills the table exactly, and each stays below the number that
  // blocks.
  for (std::size_t i = 0; i < PinAttempts::kAddresses; ++i)
    pins.failed("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), now);
  // These kFree failures come from different addresses, one each. They block only because
  // addresses that find the table full are counted together.
  for (int i = 0; i < PinAttempts::kFree; ++i) pins.failed("10.9.0." + std::to_string(i), now);
  // This address never failed and is blocked through the shared record, while an address with its
  // own place in the table and a single failure is not.
  EXPECT_TRUE(pins.blocked("10.9.1.1", now));
  EXPECT_FALSE(pins.blocked("10.1.0.1", now));
  // Once the table's addresses waited out their time and kForget passed, newcomers get their own.
  const auto later = now + PinAttempts::kForget + 1s;
  pins.failed("10.9.2.2", later);
  EXPECT_FALSE(pins.blocked("10.9.2.2", later));
}

}  // namespace
}  // namespace qv
