// Input: raw bytes as they would arrive on a connection. They go through Beast's request parser, the
// request-target rules and the program's whole route table (Host check, CORS wrapper, mux, every
// endpoint, the file server on a scratch upload folder), then through the reply framing. Aborts when
// a reply promises bytes it cannot send: a file segment beyond the file, or a length that is not the
// body's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/log.hpp"
#include "core/published.hpp"
#include "files/recent_files.hpp"
#include "http/routing.hpp"
#include "http/target.hpp"
#include "http/wire.hpp"
#include "receivers/client_registry.hpp"
#include "receivers/lan/routes.hpp"
#include "receivers/service_context.hpp"

namespace {

namespace fs = std::filesystem;
namespace bhttp = boost::beast::http;
using namespace qv;

class StringBody final : public http::BodyReader {
 public:
  explicit StringBody(std::string_view data) : data_(data) {}
  Result<std::size_t> read(std::span<char> buf) override {
    const std::size_t n = std::min(buf.size(), data_.size());
    std::copy_n(data_.data(), n, buf.data());
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
};

void writeText(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The endpoints' context over a scratch upload folder; the file manager is a stand-in.
struct Fixture {
  fs::path dir;
  PublishedText uploadDir;
  std::atomic<std::int64_t> port{5000};
  RecentFiles files;
  ClientRegistry clients{[] { return std::string(); }};
  Log log;
  ServiceContext ctx{uploadDir, port, files, clients, log, [](const std::string&) { return Status{}; }};
  http::Handler handler;
  unsigned runs = 0;

  Fixture() {
    char tmpl[] = "/tmp/qv-fuzz-request-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    fill();
    uploadDir.store(dir.string());
    log.setPath("/dev/null");
    (void)log.open();
    handler = lanRoutes(ctx);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Uploads add files and deletes remove them: start again from the same folder now and then.
  void fill() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
    writeText(dir / "默认" / "a.jpg", "\xFF\xD8\xFF\xE0 not really a picture, but long enough for ranges");
    writeText(dir / "默认" / "noext", std::string("\x00\x01"
                                                  "binary",
                                                  8));
    writeText(dir / "site" / "index.html", "<html>index</html>");
    writeText(dir / "a b" / "c&d<e>.txt", "odd names");
  }
};

bool endsWell(const bhttp::request_parser<bhttp::string_body>& p) {
  return p.is_done();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fx;
  if (++fx.runs % 1024 == 0) fx.fill();

  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(1024 * 1024);
  parser.eager(true);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec == bhttp::error::need_more) parser.put_eof(ec);
  if (ec || !endsWell(parser)) return 0;

  const auto& msg = parser.get();
  http::Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.version = msg.version() == 10 ? 10 : 11;
  req.remoteAddr = "127.0.0.1:40000";
  for (const auto& f : msg) req.headers.add(f.name_string(), std::string(f.value()));
  if (!http::parseTarget(req.target, req)) return 0;

  StringBody body(msg.body());
  req.body = &body;
  http::Response res;
  fx.handler(req, res);
  if (res.streaming()) std::abort();  // no endpoint of this table streams

  for (const auto& seg : res.body()) {
    if (!seg.file) continue;
    struct stat st {};
    if (::fstat(seg.file->get(), &st) != 0 || !S_ISREG(st.st_mode)) std::abort();
    if (seg.offset > static_cast<std::uint64_t>(st.st_size) ||
        seg.length > static_cast<std::uint64_t>(st.st_size) - seg.offset) {
      std::abort();
    }
  }
  const bool head = req.method == "HEAD";
  http::prepareReply(res, http::ReplyFraming{head, true, req.version}, 0);
  const std::string wire = http::formatHead(res.status(), res.headers());
  if (wire.find("\r\n\r\n") != wire.size() - 4) std::abort();  // a header value split the head
  if (http::bodyAllowed(res.status()) && !(head && res.bodySize() == 0)) {
    if (res.headers().get("Content-Length") != std::to_string(res.bodySize())) std::abort();
  }
  (void)http::bodyPrefix(res, 512);
  return 0;
}
