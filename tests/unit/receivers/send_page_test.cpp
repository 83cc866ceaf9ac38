// The /send route in the service's own route table, and the page's independence from anything
// outside the service.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "receivers/lan/routes.hpp"
#include "receivers/lan/send_page.hpp"
#include "unit/support/services.hpp"

namespace qv {
namespace {

std::string bodyText(const http::Response& r) {
  std::string s;
  for (const auto& seg : r.body()) s += seg.bytes;
  return s;
}

TEST(SendPage, RouteAndMethods) {
  testing::TestServices svc;
  const http::Handler serve = lanRoutes(svc.ctx);
  const std::string page(sendPageHTML());
  const struct {
    const char* method;
    const char* path;
    int status;
    const char* body;  // nullptr: the page
  } cases[] = {
      {"GET", "/send", 200, nullptr},
      {"HEAD", "/send", 200, nullptr},  // the engine leaves the body out
      {"POST", "/send", 405, "method not allowed\n"},
      {"PUT", "/send", 405, "method not allowed\n"},
      {"DELETE", "/send", 405, "method not allowed\n"},
      {"get", "/send", 405, "method not allowed\n"},
      {"OPTIONS", "/send", 200, ""},  // answered by the CORS wrapper, without CORS headers
      {"GET", "/send/", 404, "404 page not found\n"},
      {"GET", "/sendx", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.method = c.method;
    req.path = req.rawPath = req.target = c.path;
    http::Response res;
    serve(req, res);
    const std::string what = std::string(c.method) + " " + c.path;
    EXPECT_EQ(res.status(), c.status) << what;
    EXPECT_EQ(bodyText(res), c.body ? c.body : page) << what;
    // The page is for browsers on the network, not for other origins to read.
    EXPECT_FALSE(res.headers().has("Access-Control-Allow-Origin")) << what;
    if (!c.body) {
      EXPECT_EQ(res.headers().get("Content-Type"), "text/html; charset=utf-8") << what;
    }
    if (c.status == 405) {
      EXPECT_EQ(res.headers().get("Allow"), "GET, HEAD") << what;
    }
  }
}

TEST(SendPage, LoadsNothingFromOutside) {
  const std::string page(sendPageHTML());
  // The scripts apart from the markup and style around them.
  std::string markup;
  std::vector<std::string> scripts;
  for (std::size_t at = 0;;) {
    const std::size_t open = page.find("<script", at);
    markup += page.substr(at, open == std::string::npos ? open : open - at);
    if (open == std::string::npos) break;
    const std::size_t body = page.find('>', open);
    const std::size_t close = page.find("</script>", open);
    ASSERT_NE(body, std::string::npos);
    ASSERT_NE(close, std::string::npos);
    scripts.push_back(page.substr(body + 1, close - body - 1));
    at = close + 9;
  }
  // Every address the markup and style name is a path of this service, a fragment or inline data.
  const std::regex ref(
      R"re((?:\b(?:src|href|action|poster)\s*=\s*["']?|url\(\s*["']?|@import\s+["']?)([^"'\s)>]*))re",
      std::regex::icase);
  int refs = 0;
  for (auto it = std::sregex_iterator(markup.begin(), markup.end(), ref); it != std::sregex_iterator();
       ++it) {
    const std::string target = (*it)[1];
    ++refs;
    const bool local = (target.starts_with("/") && !target.starts_with("//")) || target.starts_with("#") ||
                       target.starts_with("data:");
    EXPECT_TRUE(local) << "refers to " << target;
  }
  EXPECT_GE(refs, 2);  // the icon and the link back to the status page at least
  EXPECT_EQ(page.find("<script src"), std::string::npos);
  EXPECT_EQ(page.find("<link rel=\"stylesheet\""), std::string::npos);
  // The page's own script and the vendored libraries (tus client, hash worker) hold no address of
  // another host (a license comment may name one), load no further script and point devtools at
  // no source map.
  EXPECT_EQ(scripts.size(), 4u);  // with the shared one that translates the page's own texts
  const std::regex address(R"re(["'`](?:https?|wss?):(?:\\?/){2}\w)re", std::regex::icase);
  for (const std::string& s : scripts) {
    EXPECT_FALSE(std::regex_search(s, address)) << "an address in a script of " << s.size() << " bytes";
    for (const char* word : {"importScripts", "sourceMappingURL"}) {
      EXPECT_EQ(s.find(word), std::string::npos) << word << " in a script of " << s.size() << " bytes";
    }
  }
}

}  // namespace
}  // namespace qv
