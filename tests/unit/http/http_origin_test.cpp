// Reading Host and Origin, and telling a foreign page's request from the service's own and from
// the phones'.
#include <gtest/gtest.h>

#include "http/origin.hpp"

namespace qv::http {
namespace {

// The host comes back in lower case and keeps its IPv6 brackets; the port stays text and is empty
// when none was given. A colon with nothing behind it is refused, which is not the same as having
// no port.
TEST(ParseAuthority, Table) {
  const struct {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"192.168.1.5:5000", true, "192.168.1.5", "5000"},
      {"Example.COM", true, "example.com", ""},
      {"[fe80::1%25eth0]:5000", true, "[fe80::1%25eth0]", "5000"},
      {"[::1]", true, "[::1]", ""},
      {"localhost:", false, "", ""},
      {"::1", false, "", ""},  // IPv6 without brackets
      {"[::1", false, "", ""},
      {"[::1]x", false, "", ""},
      {"[]:80", false, "", ""},
      {":5000", false, "", ""},
      {"", false, "", ""},
      {"h:123456", false, "", ""},
      {"h:-1", false, "", ""},
  };
  for (const auto& c : cases) {
    const auto a = parseAuthority(c.in);
    // Fatal on a mismatch, so the fields below are read only when a value is there. Rows that are
    // rightly refused then skip them.
    ASSERT_EQ(a.has_value(), c.ok) << c.in;
    if (!a) continue;
    EXPECT_EQ(a->host, c.host) << c.in;
    EXPECT_EQ(a->port, c.port) << c.in;
  }
}

// Expects a host as parseAuthority returns it, so IPv6 needs its brackets. A name that merely
// begins like an address, such as "1.2.3.4.evil.example", does not count, nor does a number
// written in hex.
TEST(IsIpLiteral, Table) {
  for (const char* yes : {"127.0.0.1", "192.168.1.5", "[::1]", "[fe80::1%25eth0]", "[::ffff:10.0.0.1]"}) {
    EXPECT_TRUE(isIpLiteral(yes)) << yes;
  }
  for (const char* no : {"localhost", "1.2.3", "1.2.3.4.5", "256.1.1.1", "0x7f.0.0.1", "::1", "[::1",
                         "[fe80::1%]", "[evil.example]", "1.2.3.4.evil.example", ""}) {
    EXPECT_FALSE(isIpLiteral(no)) << no;
  }
}

TEST(CrossSite, Table) {
  const struct {
    const char* what;
    const char* host;  // nullptr: no such header
    const char* origin;
    const char* fetchSite;
    bool cross;
  } cases[] = {
      {"phone app", "192.168.1.5:5000", nullptr, nullptr, false},
      {"HTTP/1.0 without anything", nullptr, nullptr, nullptr, false},
      {"own page", "192.168.1.5:5000", "http://192.168.1.5:5000", "same-origin", false},
      {"typed into the address bar", "localhost:5000", nullptr, "none", false},
      {"own page, names in other case", "LocalHost:5000", "http://localhost:5000", nullptr, false},
      {"own page over IPv6", "[fe80::1]:5000", "http://[fe80::1]:5000", nullptr, false},
      {"default port spelled out", "h", "http://h:80", nullptr, false},
      {"default port left out", "h:80", "http://h", nullptr, false},
      {"foreign page's image", "127.0.0.1:5000", nullptr, "cross-site", true},
      {"sibling site", "127.0.0.1:5000", nullptr, "same-site", true},
      {"upper-case value", "127.0.0.1:5000", nullptr, "Cross-Site", true},
      {"foreign Origin", "127.0.0.1:5000", "http://evil.example", nullptr, true},
      {"opaque Origin", "127.0.0.1:5000", "null", nullptr, true},
      {"another local port", "127.0.0.1:5000", "http://127.0.0.1:5001", nullptr, true},
      {"https page of the same host", "h", "https://h", nullptr, true},
      {"Origin without Host", nullptr, "http://127.0.0.1:5000", nullptr, true},
      {"unreadable Origin", "127.0.0.1:5000", "127.0.0.1:5000", nullptr, true},
      {"Origin with a path", "127.0.0.1:5000", "http://127.0.0.1:5000/x", nullptr, true},
      {"same-origin claim, foreign Origin", "127.0.0.1:5000", "http://evil.example", "same-origin", true},
  };
  for (const auto& c : cases) {
    Request r;
    // Set only when given, so an absent header stays distinct from an empty one.
    if (c.host) r.headers.set("Host", c.host);
    if (c.origin) r.headers.set("Origin", c.origin);
    if (c.fetchSite) r.headers.set("Sec-Fetch-Site", c.fetchSite);
    EXPECT_EQ(crossSite(r), c.cross) << c.what;
  }
}

// The predicate sees the parsed authority, which is why "GOOD:5000" passes as "good". A request
// without Host passes, but a Host that is present and cannot be parsed, such as "good:x" or an
// empty one, is refused with 421.
TEST(CheckHost, RefusesWhatThePredicateRefusesAndPassesNoHost) {
  int calls = 0;
  const Handler h = checkHost([](const Authority& a) { return a.host == "good"; },
                              [&](Request&, Response& w) {
                                ++calls;
                                w.write("ok");
                              });
  const struct {
    const char* host;  // nullptr: none
    int status;
  } cases[] = {{"good", 200}, {"GOOD:5000", 200}, {nullptr, 200}, {"evil", 421}, {"good:x", 421}, {"", 421}};
  for (const auto& c : cases) {
    calls = 0;
    Request req;
    if (c.host) req.headers.set("Host", c.host);
    Response res;
    h(req, res);
    const std::string what = c.host ? c.host : "(none)";
    EXPECT_EQ(res.status(), c.status) << what;
    // The status alone would not show whether the wrapped handler ran before the refusal, so its
    // calls are counted too.
    EXPECT_EQ(calls, c.status == 200 ? 1 : 0) << what;
    if (c.status == 421) {
      EXPECT_EQ(res.body().at(0).bytes, "host not allowed\n") << what;
      EXPECT_EQ(res.headers().get("Content-Type"), "text/plain; charset=utf-8") << what;
    }
  }
}

}  // namespace
}  // namespace qv::http
