// Route choice, path cleaning and the CORS wrapper, in-process.
#include <gtest/gtest.h>

#include "http/escape.hpp"
#include "http/routing.hpp"
#include "http/target.hpp"

namespace qv::http {
namespace {

// Cleaning resolves dots and repeated slashes, makes the path absolute and keeps a trailing slash.
// A ".." at the root stays at the root, so "/files/../../x" becomes "/x". Three dots are an
// ordinary name.
TEST(CleanPath, Table) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"/files/", "/files/"},
      {"/files/a/../b.jpg", "/files/b.jpg"},
      {"/files/./a", "/files/a"},
      {"//files///a//", "/files/a/"},
      {"/..", "/"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/files/../../x", "/x"},
      {"/files/..", "/"},
      {"/files/.", "/files"},
      {"/a/b/../", "/a/"},
      {"/a/...", "/a/..."},
      {"/a\\..\\b", "/a\\..\\b"},  // backslashes are ordinary bytes
      {"*", "/*"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << "in: " << c.in;
}

// Builds the service's shape of table; each handler answers with its name.
Mux testMux() {
  Mux m;
  // A path ending in a slash stands for everything below it, and the others match exactly. "/"
  // therefore catches whatever no other route takes.
  for (const char* p : {"/upload", "/health", "/api/info", "/files/", "/"}) {
    // Captured by value as a string, since the handler is called long after the loop has ended.
    const std::string name = p;
    m.handle(name, [name](Request&, Response& w) { w.write(name); });
  }
  return m;
}

// A body is a sequence of segments; joining them lets the tests compare the text however it was
// split.
std::string bodyText(const Response& r) {
  std::string s;
  for (const auto& seg : r.body()) s += seg.bytes;
  return s;
}

// The path is cleaned before a route is chosen, and a path that changes is answered with a
// redirect, not served. "/files" also redirects, as only "/files/" is registered, whereas
// "/upload/" has no such partner and falls to the catch-all. In the Location the path is escaped
// anew and the query copied as it came: "/files/默认/../a b" cleans to "/files/a b" and is sent as
// "/files/a%20b".
TEST(Mux, ChoosesMostSpecificRouteOrRedirects) {
  const struct {
    const char* path;
    const char* query;
    int status;
    // Holds the Location for a 301 and otherwise the name written by the chosen handler.
    const char* bodyOrLocation;
  } cases[] = {
      {"/health", "", 200, "/health"},
      {"/health", "x=1", 200, "/health"},
      {"/upload", "", 200, "/upload"},
      {"/upload/", "", 200, "/"},  // trailing slash: no exact route, the catch-all
      {"/api/info/", "", 200, "/"},
      {"/api/info", "", 200, "/api/info"},
      {"/files/", "", 200, "/files/"},
      {"/files/a/b.jpg", "", 200, "/files/"},
      {"/filesx", "", 200, "/"},
      {"/", "", 200, "/"},
      {"/nothing/here", "", 200, "/"},
      {"/files", "", 301, "/files/"},
      {"/files", "a=1&b=2", 301, "/files/?a=1&b=2"},
      {"/files/a/../b.jpg", "", 301, "/files/b.jpg"},
      {"/files/a/../b.jpg", "q=%20", 301, "/files/b.jpg?q=%20"},
      {"/files/../../etc/passwd", "", 301, "/etc/passwd"},
      {"//health", "", 301, "/health"},
      {"/files//x", "", 301, "/files/x"},
      {"/files/默认/../a b", "", 301, "/files/a%20b"},
      {"/files/a?b", "", 200, "/files/"},  // a decoded '?' stays part of the path
      {"/files/x/..", "", 301, "/files/"},
      {"*", "", 301, "/%2A"},
  };
  const Mux m = testMux();
  for (const auto& c : cases) {
    Request req;
    req.method = "GET";
    // The path is set in decoded form, without going through parseTarget; this is how a literal
    // '?' or space can stand in it.
    req.path = c.path;
    req.rawQuery = c.query;
    Response res;
    m.serve(req, res);
    EXPECT_EQ(res.status(), c.status) << c.path;
    if (c.status == 301) {
      EXPECT_EQ(res.headers().get("Location").value_or("<none>"), c.bodyOrLocation) << c.path;
    } else {
      EXPECT_EQ(bodyText(res), c.bodyOrLocation) << c.path;
    }
  }
}

TEST(Mux, NoRouteIsNotFound) {
  Mux m;
  // Without a "/" route nothing catches "/other", so the mux has to answer by itself.
  m.handle("/only", [](Request&, Response& w) { w.write("x"); });
  Request req;
  req.path = "/other";
  Response res;
  m.serve(req, res);
  EXPECT_EQ(res.status(), 404);
  EXPECT_EQ(bodyText(res), "404 page not found\n");
  EXPECT_EQ(res.headers().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.headers().get("X-Content-Type-Options"), "nosniff");
}

// The route is chosen by path alone, and only then is the method looked at. A wrong method gives
// 405 from that route and does not fall through to a less specific one: GET on "/upload" never
// reaches "/", though "/" takes every method.
TEST(Mux, MethodsOfTheChosenRoute) {
  Mux m;
  // The inner lambda holds its own copy of the name, because the parameter is gone once the outer
  // one returns.
  const auto named = [](const std::string& name) { return [name](Request&, Response& w) { w.write(name); }; };
  m.handle("/upload", {"POST"}, named("upload"));
  // Listing GET admits HEAD as well, and Allow then names both. "/api/delete" lists no GET, so
  // HEAD is refused there.
  m.handle("/send", {"GET"}, named("send"));
  m.handle("/api/delete", {"DELETE", "POST"}, named("delete"));
  m.handle("/tus/", {"POST", "HEAD", "PATCH"}, named("tus"));
  m.handle("/tus/special", named("special"));  // more specific, every method
  m.handle("/", named("page"));
  const struct {
    const char* method;
    const char* path;
    int status;
    const char* body;
    // Methods appear in the order in which the route was registered with them, so "/tus/" answers
    // "POST, HEAD, PATCH".
    const char* allow;  // nullptr: no Allow header
  } cases[] = {
      {"POST", "/upload", 200, "upload", nullptr},
      {"GET", "/upload", 405, "method not allowed\n", "POST"},
      {"post", "/upload", 405, "method not allowed\n", "POST"},  // methods are case-sensitive
      {"BREW", "/upload", 405, "method not allowed\n", "POST"},
      {"GET", "/send", 200, "send", nullptr},
      {"HEAD", "/send", 200, "send", nullptr},  // GET brings HEAD
      {"POST", "/send", 405, "method not allowed\n", "GET, HEAD"},
      {"HEAD", "/api/delete", 405, "method not allowed\n", "DELETE, POST"},
      {"DELETE", "/api/delete", 200, "delete", nullptr},
      {"PATCH", "/tus/abc", 200, "tus", nullptr},  // a subtree route's methods hold below it
      {"HEAD", "/tus/abc", 200, "tus", nullptr},
      {"GET", "/tus/abc", 405, "method not allowed\n", "POST, HEAD, PATCH"},
      {"PUT", "/tus/special", 200, "special", nullptr},
      {"PUT", "/anything", 200, "page", nullptr},
      {"GET", "/upload/", 200, "page", nullptr},       // no route of that path: the catch-all's methods
      {"PUT", "/upload/../upload", 301, "", nullptr},  // cleaned first, whatever the method
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.path = c.path;
    Response res;
    m.serve(req, res);
    const std::string what = std::string(c.method) + " " + c.path;
    EXPECT_EQ(res.status(), c.status) << what;
    EXPECT_EQ(bodyText(res), c.body) << what;
    // Allow belongs to the 405 answers only; the redirect and the served requests must not carry
    // it.
    if (c.allow) {
      EXPECT_EQ(res.headers().get("Allow"), c.allow) << what;
      EXPECT_EQ(res.headers().get("Content-Type"), "text/plain; charset=utf-8") << what;
    } else {
      EXPECT_FALSE(res.headers().has("Allow")) << what;
    }
  }
}

// Two separate rules meet here. OPTIONS, spelled in capitals, is answered with 200 on every path
// without calling the wrapped handler. The headers depend on the path alone, matched exactly, so
// "/upload/" and "//health" get none while "/upload" has them for any method.
TEST(Cors, HeadersOnlyOnOpenPathsAndOptionsShortCutEverywhere) {
  int calls = 0;
  Handler h = cors({{"/upload"}, {"/health"}}, [&](Request&, Response& w) {
    ++calls;
    // The wrapped handler fails on purpose: status 400 shows that it ran, and the open paths must
    // carry the headers on an error reply too.
    httpError(w, "missing path", 400);
  });
  const struct {
    const char* method;
    const char* path;
    int status;
    bool handlerRuns;
    bool corsHeaders;
  } cases[] = {
      {"OPTIONS", "/upload", 200, false, true},    {"OPTIONS", "/health", 200, false, true},
      {"OPTIONS", "/anything", 200, false, false}, {"OPTIONS", "/api/files", 200, false, false},
      {"options", "/upload", 400, true, true},     {"POST", "/upload", 400, true, true},
      {"GET", "/health", 400, true, true},         {"GET", "/api/info", 400, true, false},
      {"GET", "/files/a.jpg", 400, true, false},   {"POST", "/upload/", 400, true, false},
      {"GET", "//health", 400, true, false},  // the mux redirects it; the redirect is no open reply
  };
  for (const auto& c : cases) {
    // The handler counts through a reference shared by all cases, so the count starts anew for
    // each.
    calls = 0;
    Request req;
    req.method = c.method;
    req.path = c.path;
    Response res;
    h(req, res);
    const std::string what = std::string(c.method) + " " + c.path;
    EXPECT_EQ(res.status(), c.status) << what;
    EXPECT_EQ(calls, c.handlerRuns ? 1 : 0) << what;
    if (c.corsHeaders) {
      EXPECT_EQ(res.headers().get("Access-Control-Allow-Origin"), "*") << what;
      EXPECT_EQ(res.headers().get("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS") << what;
      EXPECT_EQ(res.headers().get("Access-Control-Allow-Headers"), "Content-Type") << what;
    } else {
      // Each name is checked by itself, so a single header left on a closed path is caught.
      for (const char* name :
           {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods", "Access-Control-Allow-Headers"}) {
        EXPECT_FALSE(res.headers().has(name)) << what << ": " << name;
      }
    }
    // httpError ends its text with a line break; a short-cut OPTIONS reply has no body.
    EXPECT_EQ(bodyText(res), c.handlerRuns ? "missing path\n" : "") << what;
  }
}

// Parsing splits off the query and decodes the path once, but does not clean it: "/files/%2e%2e/x"
// gives the path "/files/../x", and resolving that is left to the mux. An encoded slash becomes a
// plain one in path, so only rawPath still tells "a%2fb" from "a/b". The absolute form drops
// scheme and host, and may leave the path empty.
TEST(RequestTarget, Table) {
  const struct {
    const char* target;
    bool ok;
    // A std::string, unlike its neighbours, because one path contains a zero byte. A C string
    // would end there and compare as "/a".
    std::string path;
    const char* rawPath;
    const char* rawQuery;
  } cases[] = {
      {"/", true, "/", "/", ""},
      {"/a%20b?x=1&y=%zz", true, "/a b", "/a%20b", "x=1&y=%zz"},  // the query is decoded later, leniently
      {"/files/%E9%BB%98%E8%AE%A4/a.jpg", true, "/files/默认/a.jpg", "/files/%E9%BB%98%E8%AE%A4/a.jpg", ""},
      {"/files/默认/a.jpg", true, "/files/默认/a.jpg", "/files/默认/a.jpg", ""},
      {"/files/a%2fb", true, "/files/a/b", "/files/a%2fb", ""},
      {"/files/%2e%2e/x", true, "/files/../x", "/files/%2e%2e/x", ""},
      {"/a+b", true, "/a+b", "/a+b", ""},
      {"/a%00b", true, std::string("/a\0b", 4), "/a%00b", ""},
      {"/a\\b{c}", true, "/a\\b{c}", "/a\\b{c}", ""},
      {"/%zz", false, "", "", ""},
      {"/%4", false, "", "", ""},
      {"http://example.com/files/a?q=1", true, "/files/a", "/files/a", "q=1"},
      {"http://[::1]:5000/x%41", true, "/xA", "/x%41", ""},
      {"http://example.com", true, "", "", ""},
      {"*", true, "*", "*", ""},
      {"files/a", false, "", "", ""},
      {"example.com:443", false, "", "", ""},
  };
  for (const auto& c : cases) {
    Request req;
    const Status st = parseTarget(c.target, req);
    EXPECT_EQ(st.ok(), c.ok) << c.target;
    // A refused target has no fields worth comparing. The second condition also covers a target
    // refused against expectation, which the check above has already reported.
    if (!c.ok || !st.ok()) continue;
    EXPECT_EQ(req.path, c.path) << c.target;
    EXPECT_EQ(req.rawPath, c.rawPath) << c.target;
    EXPECT_EQ(req.rawQuery, c.rawQuery) << c.target;
  }
}

TEST(Escape, PathsForLocationsAndLinks) {
  // Non-ASCII text is escaped byte by byte in UTF-8: "默" becomes the three bytes %E9%BB%98.
  // Slashes stay, as they separate the segments.
  EXPECT_EQ(escapePath("/files/默认/"), "/files/%E9%BB%98%E8%AE%A4/");
  EXPECT_EQ(escapePath("/a b?#%"), "/a%20b%3F%23%25");
  EXPECT_EQ(escapePath("/$&+,:;=@-_.~"), "/$&+,:;=@-_.~");
  // A colon in the first segment would make "a:" look like a scheme, hence the "./". In "x/a:b" a
  // slash comes before the colon, so nothing is added.
  EXPECT_EQ(relativeRef("a:b/"), "./a:b/");  // never read as a scheme
  EXPECT_EQ(relativeRef("x/a:b"), "x/a:b");
}

// The text must be replaced in one pass: "<b>" becomes "&lt;b&gt;", whereas escaping '&' after '<'
// would turn it into "&amp;lt;b&amp;gt;". Both quote characters are covered, so the result fits
// into attributes quoted either way.
TEST(Escape, HtmlReplacesFiveCharactersOnceAndNothingElse) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"plain 文字", "plain 文字"},
      {"a&b", "a&amp;b"},
      {"<b>", "&lt;b&gt;"},
      {"say \"hi\"", "say &#34;hi&#34;"},
      {"it's", "it&#39;s"},
      {"&lt;", "&amp;lt;"},  // an entity in the input is escaped again
      {"<a href=\"x\">'&'</a>", "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;"},
  };
  for (const auto& c : cases) EXPECT_EQ(htmlEscape(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qv::http
