// The window's fallback handler: received files from the current upload folder, the QR image,
// and 404 for everything else.
#include <gtest/gtest.h>
#include <unistd.h>

#include "http/http.hpp"
#include "receivers/lan/endpoints.hpp"
#include "receivers/lan/routes.hpp"
#include "unit/support/services.hpp"
#include "unit/support/temp_dir.hpp"

namespace qv {
namespace {

// A request body that is already at its end: read gives zero bytes and no error.
class NoBody final : public http::BodyReader {
 public:
  Result<std::size_t> read(std::span<char>) override { return std::size_t{0}; }
};

// Copied out of the Response, so a test can look at it after the request and response are gone.
struct Reply {
  int status;
  std::string body;
  http::Headers headers;
};

// Puts the body together from its segments, each either bytes in memory or a range of an open
// file.
std::string bodyOf(const http::Response& res) {
  std::string out;
  for (const auto& seg : res.body()) {
    if (!seg.file) {
      out += seg.bytes;
      continue;
    }
    std::string part(seg.length, '\0');
    // pread takes the offset itself and leaves the descriptor's position alone, so the same
    // response can be read again. A short read trims the part and a failed one leaves it empty,
    // which then shows up as a body mismatch.
    const ssize_t n = ::pread(seg.file->get(), part.data(), part.size(), static_cast<off_t>(seg.offset));
    part.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    out += part;
  }
  return out;
}

// Calls the handler directly, with no server or socket. path is the decoded form and rawPath the
// form as sent; when rawPath is empty the two are the same. req.body points to a local object, so
// a handler may use it just for the length of this call.
Reply get(const http::Handler& h, const std::string& path, const std::string& rawPath = {},
          const char* method = "GET") {
  NoBody body;
  http::Request req;
  req.method = method;
  req.path = path;
  req.rawPath = rawPath.empty() ? path : rawPath;
  req.target = req.rawPath;
  req.remoteAddr = "127.0.0.1:40000";
  req.headers.set("Host", "127.0.0.1:1");
  req.body = &body;
  http::Response res;
  h(req, res);
  return {res.status(), bodyOf(res), res.headers()};
}

// Until an upload folder is stored, a file request gets 503, which sets "not yet" apart from the
// 404 of a missing file.
TEST(Fallback, FilesWaitForTheUploadFolder) {
  testing::TestServices svc;
  const http::Handler h = windowFallbackHandler(svc.ctx);
  const Reply r = get(h, "/files/默认/a.txt");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "upload dir not ready\n");
  EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(Fallback, FilesComeFromTheCurrentFolderWithoutCors) {
  testing::TempDir first;
  testing::TempDir second;
  testing::writeFile(first / "默认/a.txt", "from first");
  testing::writeFile(second / "默认/a.txt", "from second");
  testing::TestServices svc;
  // Built before any folder is stored: the handler has to look the folder up on each request
  // instead of keeping a copy.
  const http::Handler h = windowFallbackHandler(svc.ctx);

  svc.uploadDir.store(first.str());
  Reply r = get(h, "/files/默认/a.txt", "/files/%E9%BB%98%E8%AE%A4/a.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "from first");
  EXPECT_FALSE(r.headers.has("Access-Control-Allow-Origin"));
  // The sandbox policy makes a browser open a received HTML file in an origin of its own with
  // scripts off, and nosniff keeps it to the declared type. Received files come from other
  // devices, so both matter in the window.
  EXPECT_EQ(r.headers.get("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff");

  // A switch takes effect on the next request, with the same handler.
  svc.uploadDir.store(second.str());
  r = get(h, "/files/默认/a.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "from second");

  r = get(h, "/files/默认/missing.txt");
  EXPECT_EQ(r.status, 404);
  // The policy is set on the error reply too, not just when a file is found.
  EXPECT_EQ(r.headers.get("Content-Security-Policy"), "sandbox");
  // Nothing above the upload folder is reachable.
  testing::writeFile(first.path().parent_path() / "qv-fallback-outside.txt", "outside");
  // The file really exists one level up, so a handler that followed the ".." would return its
  // text.
  r = get(h, "/files/../qv-fallback-outside.txt");
  EXPECT_NE(r.body, "outside");
  std::filesystem::remove(first.path().parent_path() / "qv-fallback-outside.txt");
  // The prefix must be in the path as sent, not only after decoding.
  r = get(h, "/files/默认/a.txt", "/files%2F%E9%BB%98%E8%AE%A4/a.txt");
  // The decoded path is the one that worked above; the raw one has %2F where the slash after
  // "files" belongs, and that alone makes it a 404.
  EXPECT_EQ(r.status, 404);
}

TEST(Fallback, QrCodeIsTheServicesImage) {
  testing::TestServices svc;
  svc.port.store(5000);
  const Reply viaFallback = get(windowFallbackHandler(svc.ctx), "/qrcode");

  NoBody body;
  http::Request req;
  req.method = "GET";
  req.path = req.rawPath = req.target = "/qrcode";
  req.body = &body;
  http::Response direct;
  // The reference reply comes from the QR handler itself, so the fallback is compared with it and
  // no image bytes are kept in the test.
  qrCodeHandler(svc.ctx)(req, direct);

  EXPECT_EQ(viaFallback.status, direct.status());
  EXPECT_EQ(viaFallback.headers.get("Content-Type"), direct.headers().get("Content-Type"));
  EXPECT_EQ(viaFallback.body, bodyOf(direct));
  // Two empty bodies would also be equal, so the comparison above needs this check.
  EXPECT_FALSE(viaFallback.body.empty());
}

TEST(Fallback, ThumbnailsOnlyForGetAndHead) {
  testing::TestServices svc;
  const http::Handler h = windowFallbackHandler(svc.ctx);
  // No upload folder is set here, yet the answer is 405 and not 503: the method is checked before
  // the folder.
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    const Reply r = get(h, "/thumbs/默认/a.jpg", {}, method);
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.body, "method not allowed\n") << method;
    EXPECT_EQ(r.headers.get("Allow"), "GET, HEAD") << method;
  }
  EXPECT_EQ(get(h, "/thumbs/默认/a.jpg", {}, "HEAD").status, 503);  // served: no upload folder yet
}

TEST(Fallback, OtherPathsAreNotFound) {
  testing::TempDir dir;
  testing::TestServices svc;
  // With a folder in place, a 404 below cannot be confused with the 503 for a folder that isn't
  // ready.
  svc.uploadDir.store(dir.str());
  const http::Handler h = windowFallbackHandler(svc.ctx);
  // Near misses of the real routes are included: "/files" lacks the closing slash, "/qrcode/" has
  // one too many, and "/QRCODE" differs in case. Matching is exact, and API paths are not served
  // by this handler either.
  for (const char* path : {"/", "/nope", "/files", "/qrcode/", "/QRCODE", "/api/info", "/_bridge/x"}) {
    const Reply r = get(h, path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
}

}  // namespace
}  // namespace qv
