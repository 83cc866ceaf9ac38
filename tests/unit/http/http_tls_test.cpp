// The engine with a TLS context: the same port serves HTTPS and plain HTTP, with the same replies
// either way (bodies pulled by the handler, chunked bodies, keep-alive, 100-continue, file
// segments, HEAD); what cannot be a TLS client is dropped without an HTTP reply; the handshake and the
// body obey the header and stall time-outs; orderly closes send close_notify; close() cuts TLS
// connections like plain ones. The client is OpenSSL's, with verification off (the certificate is
// self-signed), on a non-blocking socket so every wait is bounded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/unique_fd.hpp"
#include "http/http.hpp"
#include "http/tls_identity.hpp"
#include "unit/support/temp_dir.hpp"

namespace qv::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A 64-bit FNV-1a of `s`, as text: bodies are compared by it rather than printed.
std::string digest(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (const unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return std::to_string(h);
}

std::string lowerHex(const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 0xf];
  }
  return out;
}

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using ClientCtx = std::unique_ptr<SSL_CTX, CtxFree>;

// A client context that accepts any certificate, limited to `maxVersion` (0: any).
ClientCtx clientContext(int maxVersion = 0) {
  ClientCtx ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  if (maxVersion != 0) {
    SSL_CTX_set_security_level(ctx.get(), 0);  // lets this client offer what the server must refuse
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
  }
  return ctx;
}

// One connection to the server, plain or TLS (`tls` non-null), with bounded waits.
class Peer {
 public:
  Peer(std::uint16_t port, SSL_CTX* tls) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    if (tls == nullptr) {
      ready_ = true;
      return;
    }
    ssl_ = SSL_new(tls);
    SSL_set_fd(ssl_, fd_);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    const auto end = Clock::now() + 5s;
    for (;;) {
      const int r = SSL_connect(ssl_);
      if (r == 1) {
        ready_ = true;
        return;
      }
      if (!wait(SSL_get_error(ssl_, r), end)) {
        ERR_clear_error();
        return;
      }
    }
  }
  ~Peer() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ::close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Connected, and the handshake done for TLS.
  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] SSL* ssl() const { return ssl_; }

  // Raw bytes on the socket, TLS or not.
  void sendRaw(std::string_view s) const {
    while (!s.empty()) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  bool send(std::string_view s, std::chrono::milliseconds limit = 10s) {
    if (ssl_ == nullptr) {
      sendRaw(s);
      return true;
    }
    const auto end = Clock::now() + limit;
    while (!s.empty()) {
      const int n = SSL_write(ssl_, s.data(), static_cast<int>(std::min<std::size_t>(s.size(), 1 << 20)));
      if (n > 0) {
        s.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (!wait(SSL_get_error(ssl_, n), end)) {
        ERR_clear_error();
        return false;
      }
    }
    return true;
  }

  // Reads until `pred(received)` holds, the peer closes or `limit` passes.
  std::string readUntil(const std::function<bool(const std::string&)>& pred,
                        std::chrono::milliseconds limit = 10s) {
    const auto end = Clock::now() + limit;
    char tmp[65536];
    while (!closed_ && !pred(buf_)) {
      if (ssl_ == nullptr) {
        const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n > 0) {
          buf_.append(tmp, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          closed_ = true;
        } else if (!wait(SSL_ERROR_WANT_READ, end)) {
          break;
        }
        continue;
      }
      const int n = SSL_read(ssl_, tmp, sizeof tmp);
      if (n > 0) {
        buf_.append(tmp, static_cast<std::size_t>(n));
        continue;
      }
      const int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (!wait(err, end)) break;
        continue;
      }
      closeNotify_ = err == SSL_ERROR_ZERO_RETURN;
      closed_ = true;
      ERR_clear_error();
    }
    return buf_;
  }

  // One response: its head, then Content-Length bytes of body unless `head`; taken off the
  // received bytes.
  std::string response(bool head = false, std::chrono::milliseconds limit = 10s) {
    const auto size = [head](const std::string& b) -> std::size_t {
      const std::size_t end = b.find("\r\n\r\n");
      if (end == std::string::npos) return 0;
      std::size_t len = 0;
      const std::size_t cl = b.find("Content-Length: ");
      if (!head && cl != std::string::npos && cl < end) len = std::stoul(b.substr(cl + 16));
      return b.size() >= end + 4 + len ? end + 4 + len : 0;
    };
    readUntil([&](const std::string& b) { return size(b) != 0; }, limit);
    const std::size_t n = size(buf_);
    std::string r = buf_.substr(0, n == 0 ? buf_.size() : n);
    buf_.erase(0, r.size());
    return r;
  }

  bool closedByPeer(std::chrono::milliseconds limit = 10s) {
    readUntil([](const std::string&) { return false; }, limit);
    return closed_;
  }
  [[nodiscard]] bool closeNotify() const { return closeNotify_; }
  [[nodiscard]] const std::string& received() const { return buf_; }

 private:
  // Waits for what SSL (or a plain read, as WANT_READ) asked for; false when that was an error or
  // the time ran out.
  bool wait(int sslError, Clock::time_point end) const {
    short events = 0;
    if (sslError == SSL_ERROR_WANT_READ) events = POLLIN;
    if (sslError == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (events == 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, events, 0};
    return ::poll(&p, 1, static_cast<int>(left)) > 0;
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool ready_ = false;
  bool closed_ = false;
  bool closeNotify_ = false;
  std::string buf_;
};

std::string bodyOf(const std::string& response) {
  const std::size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// A response with its Date line left out and a large body replaced by its size and digest: what
// must be the same over TLS and plain HTTP.
std::string summary(const std::string& response) {
  const std::size_t end = response.find("\r\n\r\n");
  if (end == std::string::npos) return "incomplete: " + response.substr(0, 200) + "\n";
  std::string head = response.substr(0, end + 4);
  if (const std::size_t d = head.find("\r\nDate: "); d != std::string::npos) {
    head.erase(d + 2, head.find("\r\n", d + 2) - d);
  }
  const std::string body = response.substr(end + 4);
  if (body.size() <= 200) return head + body + "\n";
  return head + "[" + std::to_string(body.size()) + " bytes, " + digest(body) + "]\n";
}

// What a handler saw of a body.
struct BodyOutcome {
  bool failed = false;
  std::string bytes;
};
BodyOutcome readWholeBody(Request& r) {
  BodyOutcome out;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = r.body->read(buf);
    if (!n) {
      out.failed = true;
      return out;
    }
    if (*n == 0) return out;
    out.bytes.append(buf, 0, *n);
  }
}

class TlsServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);  // the client writes to sockets the server may have closed
    dir_ = new testing::TempDir();
    auto id = loadOrCreateTlsIdentity(dir_->str(), "engine test");
    ASSERT_TRUE(id.ok()) << id.error().message;
    identity_ = new TlsIdentity(std::move(*id));
  }
  static void TearDownTestSuite() {
    delete identity_;
    delete dir_;
  }

  void start(Handler h, ServerOptions o = {}) {
    auto ctx = makeTlsContext(identity_->certificatePem, identity_->privateKeyPem);
    ASSERT_TRUE(ctx.ok()) << ctx.error().message;
    o.tls = *ctx;
    server_ = std::make_unique<Server>(std::move(h), std::move(o));
    ASSERT_TRUE(server_->listen("127.0.0.1", 0).ok());
    port_ = server_->port();
    serving_ = std::async(std::launch::async, [this] { return server_->serve(); });
  }
  void TearDown() override {
    if (server_) {
      server_->close();
      ASSERT_EQ(serving_.wait_for(10s), std::future_status::ready);
      EXPECT_TRUE(serving_.get().ok());
    }
  }

  static testing::TempDir* dir_;
  static TlsIdentity* identity_;
  ClientCtx client_ = clientContext();
  std::unique_ptr<Server> server_;
  std::future<Status> serving_;
  std::uint16_t port_ = 0;
};
testing::TempDir* TlsServerTest::dir_ = nullptr;
TlsIdentity* TlsServerTest::identity_ = nullptr;

TEST_F(TlsServerTest, SameRepliesOverTlsAndPlainHttp) {
  // A file served in segments with bytes between them, as the file server sends ranges.
  const std::string fileBytes = [] {
    std::string s(5 * 1024 * 1024 + 77, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131) >> 7);
    return s;
  }();
  const auto filePath = *dir_ / "segments.bin";
  testing::writeFile(filePath, fileBytes);
  const std::string fileReply =
      fileBytes.substr(0, 3 * 1024 * 1024) + "|" + fileBytes.substr(5, 1024 * 1024 + 3);

  start([&](Request& r, Response& w) {
    if (r.path == "/file") {
      auto file = std::make_shared<const qv::UniqueFd>(::open(filePath.c_str(), O_RDONLY | O_CLOEXEC));
      w.headers().set("Content-Type", "application/octet-stream");
      w.writeFile(file, 0, 3 * 1024 * 1024);
      w.write("|");
      w.writeFile(file, 5, 1024 * 1024 + 3);
      return;
    }
    // Lets the whole pipeline arrive before the body is read, so that the body's last read takes more
    // of the next request than the TLS stream holds (which then waits in the read-ahead).
    if (r.headers.has("X-Read-Late")) std::this_thread::sleep_for(300ms);
    const BodyOutcome got = readWholeBody(r);
    w.headers().set("X-Method", r.method);
    w.write(got.failed ? "failed"
                       : "bytes=" + std::to_string(got.bytes.size()) + " digest=" + digest(got.bytes));
  });

  const std::string big(8 * 1024 * 1024, 'b');
  const std::string bigReply = "bytes=8388608 digest=" + digest(big);
  const struct {
    const char* name;
    std::function<std::string(Peer&)> run;  // the replies, summarised
    std::string expect;                     // a part of the summary
  } cases[] = {
      {"small request",
       [](Peer& p) {
         p.send("GET /echo?x=1 HTTP/1.1\r\nHost: h\r\n\r\n");
         return summary(p.response());
       },
       "X-Method: GET"},
      {"8 MiB body pulled by the handler",
       [&](Peer& p) {
         p.send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(big.size()) +
                "\r\n\r\n");
         p.send(big);
         const std::string r = p.response();
         EXPECT_EQ(bodyOf(r), bigReply);
         return summary(r);
       },
       "HTTP/1.1 200 OK"},
      {"chunked body",
       [](Peer& p) {
         p.send("POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n" +
                std::string("30000\r\n") + std::string(0x30000, 'c') + "\r\n0\r\n\r\n");
         return summary(p.response());
       },
       "bytes=196611"},
      {"keep-alive second request",
       [](Peer& p) {
         p.send("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
         std::string out = summary(p.response());
         p.send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello");
         out += summary(p.response());
         EXPECT_FALSE(p.closedByPeer(200ms));
         return out;
       },
       "bytes=5"},
      {"pipelined after a body",  // the next request arrives with the end of the body the handler reads
       [](Peer& p) {
         p.send("POST /echo HTTP/1.1\r\nHost: h\r\nX-Read-Late: 1\r\nContent-Length: 102400\r\n\r\n" +
                std::string(102400, 'p') +
                "GET /echo HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(30000, 'x') + "\r\n\r\n");
         std::string out = summary(p.response());
         out += summary(p.response());
         return out;
       },
       "bytes=102400"},
      {"file segments",
       [&](Peer& p) {
         p.send("GET /file HTTP/1.1\r\nHost: h\r\n\r\n");
         const std::string r = p.response();
         EXPECT_TRUE(bodyOf(r) == fileReply) << bodyOf(r).size() << " bytes";
         return summary(r);
       },
       "Content-Length: 4194308"},
      {"HEAD, then a request on the same connection",
       [](Peer& p) {
         p.send("HEAD /file HTTP/1.1\r\nHost: h\r\n\r\n");
         std::string out = summary(p.response(true));
         p.send("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");  // would read body bytes if HEAD had sent any
         out += summary(p.response());
         return out;
       },
       "Content-Length: 4194308\r\n\r\n\nHTTP/1.1 200 OK"},
      {"100-continue",
       [](Peer& p) {
         p.send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
         std::string out =
             p.readUntil([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; });
         EXPECT_EQ(p.response(true), "HTTP/1.1 100 Continue\r\n\r\n");
         p.send("hello");
         out += summary(p.response());
         return out;
       },
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    std::string seen[2];
    for (const bool tls : {false, true}) {
      Peer p(port_, tls ? client_.get() : nullptr);
      ASSERT_TRUE(p.ready()) << c.name;
      seen[tls] = c.run(p);
    }
    EXPECT_EQ(seen[1], seen[0]) << c.name;
    EXPECT_NE(seen[1].find(c.expect), std::string::npos) << c.name << ":\n" << seen[1];
  }
}

TEST_F(TlsServerTest, FingerprintIsTheSha256OfTheCertificateAClientSees) {
  start([](Request&, Response& w) { w.write("x"); });
  Peer p(port_, client_.get());
  ASSERT_TRUE(p.ready());
  X509* cert = SSL_get1_peer_certificate(p.ssl());
  ASSERT_NE(cert, nullptr);
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  ASSERT_GT(len, 0);
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(len), md);
  OPENSSL_free(der);
  X509_free(cert);
  EXPECT_EQ(lowerHex(md, sizeof md), identity_->fingerprint);
  EXPECT_GE(SSL_version(p.ssl()), TLS1_2_VERSION);
}

TEST_F(TlsServerTest, FailedOrStalledHandshakesAreDroppedWithoutAReplyWhilePlainRequestsAreServed) {
  ServerOptions o;
  o.headerTimeout = 500ms;
  start([](Request&, Response& w) { w.write("served"); }, o);
  const auto plainServed = [&] {
    Peer p(port_, nullptr);
    p.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    return bodyOf(p.response()) == "served";
  };
  const struct {
    const char* name;
    std::string bytes;  // sent raw after connecting
  } cases[] = {
      // A record header announcing a ClientHello, then nothing: cut at the header time-out.
      {"stalled handshake", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
      {"HTTP after 0x16", "\x16GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"garbage record", std::string("\x16\x03\x01\x00\x05\xff\xff\xff\xff\xff", 10)},
  };
  for (const auto& c : cases) {
    Peer p(port_, nullptr);
    ASSERT_TRUE(p.ready());
    p.sendRaw(c.bytes);
    EXPECT_TRUE(plainServed()) << c.name;  // while the other connection waits or fails
    EXPECT_TRUE(p.closedByPeer(5s)) << c.name;
    // Nothing, or at most the TLS alert that ends a failed handshake: 0x15, version, length 2, level, reason.
    const std::string& got = p.received();
    EXPECT_TRUE(got.empty() || (got.size() == 7 && got[0] == '\x15')) << c.name << ": " << got;
  }
  // A client that offers only TLS 1.1 or older.
  ClientCtx old = clientContext(TLS1_1_VERSION);
  Peer p(port_, old.get());
  EXPECT_FALSE(p.ready());
  EXPECT_TRUE(plainServed());
}

TEST_F(TlsServerTest, BodyThatStallsOverTlsFailsTheHandlersRead) {
  ServerOptions o;
  o.stallTimeout = 1s;
  auto outcome = std::make_shared<std::promise<BodyOutcome>>();
  start(
      [outcome](Request& r, Response& w) {
        outcome->set_value(readWholeBody(r));
        w.write("done");
      },
      o);
  Peer p(port_, client_.get());
  ASSERT_TRUE(p.ready());
  p.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 200\r\n\r\n" + std::string(30, 'x'));
  auto got = outcome->get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  const BodyOutcome o2 = got.get();
  EXPECT_TRUE(o2.failed);
  EXPECT_EQ(o2.bytes.size(), 30u);
  EXPECT_TRUE(p.closedByPeer());
}

TEST_F(TlsServerTest, BodySlowerThanTheMinimumRateOverTlsFailsTheHandlersRead) {
  ServerOptions o;
  o.stallTimeout = 60s;  // each piece comes well within it
  o.minBodyRate = 100;   // 100 bytes in each window of 1 s
  o.bodyRateWindow = 1s;
  auto outcome = std::make_shared<std::promise<BodyOutcome>>();
  start(
      [outcome](Request& r, Response& w) {
        outcome->set_value(readWholeBody(r));
        w.write("done");
      },
      o);
  Peer p(port_, client_.get());
  ASSERT_TRUE(p.ready());
  p.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 200\r\n\r\n");
  auto got = outcome->get_future();
  // 50 bytes a second, for as long as the handler reads (40 pieces at most).
  for (int i = 0; i < 40 && got.wait_for(100ms) != std::future_status::ready; ++i)
    p.send(std::string(5, 'x'));
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  const BodyOutcome seen = got.get();
  EXPECT_TRUE(seen.failed);
  EXPECT_LT(seen.bytes.size(), 200u);
  EXPECT_TRUE(p.closedByPeer());
}

TEST_F(TlsServerTest, OrderlyClosesSendCloseNotify) {
  ServerOptions o;
  o.idleTimeout = 300ms;
  start(
      [](Request& r, Response& w) {
        if (r.path == "/events") {
          StreamWriter& s = w.startStream();
          (void)s.write("data: 1\n\n");
          return;
        }
        w.write("reply");
      },
      o);
  const struct {
    const char* name;
    const char* request;
    const char* expect;
  } cases[] = {
      {"Connection: close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "reply"},
      {"idle keep-alive connection", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "reply"},
      {"end of a streamed reply", "GET /events HTTP/1.1\r\nHost: h\r\n\r\n", "data: 1\n\n"},
  };
  for (const auto& c : cases) {
    Peer p(port_, client_.get());
    ASSERT_TRUE(p.ready()) << c.name;
    p.send(c.request);
    EXPECT_TRUE(p.closedByPeer(5s)) << c.name;
    EXPECT_TRUE(p.closeNotify()) << c.name;
    EXPECT_TRUE(p.received().ends_with(c.expect)) << c.name << ": " << p.received();
  }
}

TEST_F(TlsServerTest, CloseCutsTlsConnectionsAndABlockedBodyRead) {
  std::promise<void> reading;
  auto readFailed = std::make_shared<std::promise<bool>>();
  start([&reading, readFailed](Request& r, Response& w) {
    if (r.method != "POST") {
      w.write("x");
      return;
    }
    reading.set_value();
    char buf[16];
    readFailed->set_value(!r.body->read(buf).ok());
  });
  Peer idle(port_, client_.get());
  ASSERT_TRUE(idle.ready());
  idle.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(bodyOf(idle.response()), "x");
  Peer handshaken(port_, client_.get());  // no request yet
  ASSERT_TRUE(handshaken.ready());
  Peer blocked(port_, client_.get());
  ASSERT_TRUE(blocked.ready());
  blocked.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n");
  ASSERT_EQ(reading.get_future().wait_for(5s), std::future_status::ready);

  server_->close();
  auto failed = readFailed->get_future();
  ASSERT_EQ(failed.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(failed.get());
  EXPECT_TRUE(idle.closedByPeer());
  EXPECT_TRUE(handshaken.closedByPeer());
  EXPECT_TRUE(blocked.closedByPeer());
  ASSERT_EQ(serving_.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace qv::http
