// Pieces of the UI origin that a socket test cannot see well: where the bridge script lands in a
// page, cookie parsing, the secrets' comparison and single use, and the event queue of a slow page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/event_hub.hpp"
#include "shell/session.hpp"
#include "shell/ui_origin.hpp"

namespace qv::shell {
namespace {

TEST(InjectBridge, ScriptRunsBeforeThePagesOwn) {
  const std::string script = "<script>" + std::string(bridgeScript()) + "</script>";
  const struct {
    const char* page;
    const char* before;  // the text the script must directly follow
  } cases[] = {
      {"<!doctype html><html><head><script>page()</script></head>", "<!doctype html><html><head>"},
      {"<!DOCTYPE html>\r\n<html lang=\"zh\">\r\n<HEAD data-x=\"1\">\r\n<title>t</title>",
       "<!DOCTYPE html>\r\n<html lang=\"zh\">\r\n<HEAD data-x=\"1\">"},
      // No head element: after the doctype (before it the page would fall into quirks mode).
      {"<!doctype html><meta charset=utf-8><script>page()</script>", "<!doctype html>"},
      {"\xEF\xBB\xBF  <!doctype html><p>x", "\xEF\xBB\xBF  <!doctype html>"},
      // "<header>" is no head.
      {"<!doctype html><body><header>h</header><script>page()</script>", "<!doctype html>"},
      {"<p>bare</p>", ""},
  };
  for (const auto& c : cases) {
    const std::string out = injectBridge(c.page);
    EXPECT_EQ(out.substr(0, std::string(c.before).size() + script.size()), std::string(c.before) + script)
        << c.page;
    EXPECT_EQ(out.size(), std::string(c.page).size() + script.size()) << c.page;
  }
  EXPECT_EQ(std::string(bridgeScript()).find("</script"), std::string::npos);
  // The script is the built-in file, not an empty lookup.
  EXPECT_NE(std::string(bridgeScript()).find("Object.defineProperty(window, 'qv'"), std::string::npos);
}

http::Request withCookies(std::initializer_list<const char*> headers) {
  http::Request r;
  for (const char* h : headers) r.headers.add("Cookie", h);
  return r;
}

TEST(Session, CookieMustCarryTheCookieSecretForThisPort) {
  const Session s(std::string(64, 't'), std::string(64, 'a'));
  const std::string good = std::string(64, 'a');
  EXPECT_TRUE(s.admits(withCookies({("qv_session_4000=" + good).c_str()}), 4000));
  EXPECT_TRUE(s.admits(withCookies({("theme=dark; qv_session_4000=" + good + "; x=y").c_str()}), 4000));
  EXPECT_TRUE(s.admits(withCookies({"theme=dark", ("qv_session_4000=" + good).c_str()}), 4000));
  EXPECT_FALSE(s.admits(withCookies({("qv_session_4001=" + good).c_str()}), 4000));
  EXPECT_FALSE(s.admits(withCookies({("qv_session_4000=" + good + "a").c_str()}), 4000));
  EXPECT_FALSE(s.admits(withCookies({("qv_session_4000=" + good.substr(1)).c_str()}), 4000));
  EXPECT_FALSE(s.admits(withCookies({"qv_session_4000="}), 4000));
  EXPECT_FALSE(s.admits(withCookies({}), 4000));
  // The launch token is no cookie.
  EXPECT_FALSE(s.admits(withCookies({("qv_session_4000=" + std::string(64, 't')).c_str()}), 4000));
  // No secret admits nobody, not even an empty cookie.
  EXPECT_FALSE(Session().admits(withCookies({"qv_session_4000="}), 4000));
  EXPECT_FALSE(secretEquals("", ""));
}

TEST(Session, LaunchTokenIsRedeemedOnce) {
  const Session s(std::string(64, 't'), std::string(64, 'a'));
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is what is tested
  const Session copy = s;                                   // the UI origin's handler holds a copy
  EXPECT_EQ(s.redeem(std::string(64, 'u')), std::nullopt);  // a wrong token uses nothing up
  EXPECT_EQ(s.redeem(""), std::nullopt);
  EXPECT_EQ(copy.redeem(std::string(64, 't')), std::string(64, 'a'));
  EXPECT_EQ(s.redeem(std::string(64, 't')), std::nullopt);
  EXPECT_EQ(copy.redeem(std::string(64, 't')), std::nullopt);
  EXPECT_EQ(Session().redeem(""), std::nullopt);
}

TEST(Session, MintedTokensAreGoodOnceAndOnlyTheNewestStay) {
  const Session s(std::string(64, 't'), std::string(64, 'a'));
  const Session copy = s;  // NOLINT(performance-unnecessary-copy-initialization): shares the tokens
  std::vector<std::string> minted;
  for (std::size_t i = 0; i < Session::kOpenTokens; ++i) {
    Result<std::string> token = copy.mintLaunchToken();
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(token->size(), 64U);
    minted.push_back(*token);
  }
  // The first launch token was the oldest open one: pushed out by the last minted.
  EXPECT_EQ(s.redeem(std::string(64, 't')), std::nullopt);
  EXPECT_EQ(s.redeem(minted[3]), std::string(64, 'a'));
  EXPECT_EQ(copy.redeem(minted[3]), std::nullopt);
  EXPECT_EQ(copy.redeem(minted.back()), std::string(64, 'a'));
  EXPECT_EQ(copy.redeem(minted[0]), std::string(64, 'a'));
  // A session that admits nobody mints nothing.
  EXPECT_FALSE(Session().mintLaunchToken().ok());
}

TEST(Session, SecretsAreFreshAndLong) {
  const Result<Session> a = Session::create();
  const Result<Session> b = Session::create();
  ASSERT_TRUE(a.ok() && b.ok());
  for (const std::string& secret : {a->launchToken(), a->cookieSecret()}) {
    EXPECT_EQ(secret.size(), 64U);
    EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_NE(a->launchToken(), a->cookieSecret());
  EXPECT_NE(a->launchToken(), b->launchToken());
  EXPECT_NE(a->cookieSecret(), b->cookieSecret());
}

TEST(EventHub, SlowStreamIsDroppedNotBuffered) {
  auto hub = std::make_shared<EventHub>();
  auto fast = hub->subscribe();
  auto slow = hub->subscribe();
  for (std::size_t i = 0; i <= EventHub::kQueueLimit; ++i) {
    hub->publish("fileUploaded", Json::array({i}));
    if (i < 3) {
      auto got = fast->next(std::chrono::milliseconds(0));
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, "event: fileUploaded\ndata: [" + std::to_string(i) + "]\n\n");
    }
  }
  // `slow` read nothing and overflowed: its stream ends so the page reconnects.
  EXPECT_EQ(slow->next(std::chrono::milliseconds(0)), std::nullopt);
  EXPECT_TRUE(fast->next(std::chrono::milliseconds(0)).has_value());
  hub->close();
  EXPECT_EQ(fast->next(std::chrono::milliseconds(1000)), std::nullopt);
  EXPECT_EQ(hub->subscribe()->next(std::chrono::milliseconds(0)), std::nullopt);
  slow.reset();
  fast.reset();
  EXPECT_EQ(hub->subscribers(), 0U);
}

TEST(EventHub, EventTextIsOneDataLine) {
  EXPECT_EQ(EventHub::format("uploadDirChanged", Json::array({"/a\nb\u2028<&>"})),
            "event: uploadDirChanged\ndata: [\"/a\\nb\\u2028\\u003c\\u0026\\u003e\"]\n\n");
}

}  // namespace
}  // namespace qv::shell
