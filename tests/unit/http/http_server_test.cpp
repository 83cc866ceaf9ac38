// The engine on loopback with raw sockets: framing, keep-alive, 100-continue, the header time-out,
// header limits, close() while a handler is blocked, the peer address text, and the limits that keep
// one peer from holding the server (idle and stall time-outs, connection caps, handler lanes).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "http/http.hpp"
#include "http/wire.hpp"

namespace qv::http {
namespace {

using namespace std::chrono_literals;

// A blocking client socket with bounded waits.
class Client {
 public:
  // `from`: the local IPv4 address to connect from (any of 127/8 is this host), or null.
  Client(const char* host, std::uint16_t port, int family = AF_INET, const char* from = nullptr,
         int receiveBuffer = 0) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The size is set before connect() because TCP settles the window it advertises while
    // connecting; set afterwards, a small buffer would not hold the sender back as early.
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (from != nullptr) {
      sockaddr_in l{};
      l.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &l.sin_addr);
      // The port in l stays 0, so the kernel picks a free one and just the source address is
      // fixed. That is how one host plays several peers.
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&l), sizeof l), 0) << "bind to " << from;
    }
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, host, &a.sin_addr);
      // The result is kept rather than asserted, because some tests accept a refused connection
      // and ask connected() afterwards.
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      ::inet_pton(AF_INET6, host, &a.sin6_addr);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
  }
  ~Client() { ::close(fd_); }
  [[nodiscard]] bool connected() const { return connected_; }

  void send(std::string_view s) {
    while (!s.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
      // would end the whole test process.
      const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      // An error ends the send silently. Several tests write to a connection the server may
      // already have closed, and they judge the outcome from the receiving side.
      if (n <= 0) return;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Local port of this client, as the server sees it.
  [[nodiscard]] std::uint16_t localPort() const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // sockaddr_storage has room for either family, and ss_family tells which layout getsockname()
    // filled in.
    return a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)
                                  : ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  }

  // Reads until `pred(received)` holds, the peer closes or `limit` passes.
  template <class Pred>
  std::string readUntil(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    // The deadline is fixed once, so a server that trickles bytes cannot stretch the wait beyond
    // `limit`.
    const auto end = std::chrono::steady_clock::now() + limit;
    // The predicate runs before any poll. One that returns true at once therefore hands back what
    // is already buffered without touching the socket, and tests use that to inspect leftovers
    // after a close.
    while (!pred(buf_)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      // A time-out or poll error leaves closed_ as it was, so closedByPeer() can tell a silent
      // connection from a closed one.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char tmp[65536];
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      // Zero is an orderly close and a negative result is an error such as a reset. Both count as
      // closed, since a server that closes with unread input can cause a reset instead of a clean
      // end.
      if (n <= 0) {
        closed_ = true;
        break;
      }
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
    // The result is a copy and buf_ keeps its bytes, so a later call sees them again. Only
    // response() takes bytes off.
    return buf_;
  }
  // One whole response (head plus Content-Length bytes), taken off the received bytes.
  std::string response(std::chrono::milliseconds limit = 5000ms) {
    readUntil([](const std::string& b) { return complete(b) != 0; }, limit);
    const std::size_t n = complete(buf_);
    // When no whole response came in time, everything received so far is returned and removed, so
    // a failing test can print the partial text. After a close without a byte the result is an
    // empty string.
    std::string r = buf_.substr(0, n == 0 ? buf_.size() : n);
    // What follows the first response stays buffered, which lets pipelined replies be taken one
    // per call.
    buf_.erase(0, r.size());
    return r;
  }
  // True once bytes wait to be read (they stay unread), within `limit`.
  bool readable(std::chrono::milliseconds limit = 5000ms) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }
  // True once the server closed the connection (waits up to `limit`).
  bool closedByPeer(std::chrono::milliseconds limit = 5000ms) {
    // This predicate never holds, so the loop ends at the close or at the limit. Bytes that arrive
    // meanwhile are added to buf_ and can still be examined.
    readUntil([](const std::string&) { return false; }, limit);
    return closed_;
  }

 private:
  // Gives the length of the first whole response in `b`, or 0 while it is incomplete. A head
  // without Content-Length counts as having no body, so a stream's reply would be cut after its
  // head; such tests use readUntil() instead.
  static std::size_t complete(const std::string& b) {
    const std::size_t end = b.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    // An interim 100 reply ends at its blank line, so it is returned by itself and the final reply
    // is left for the next call.
    if (b.starts_with("HTTP/1.1 100 ")) return end + 4;
    std::size_t len = 0;
    const std::size_t cl = b.find("Content-Length: ");
    // The test against `end` ignores a match inside the body. The label is 16 characters long, and
    // stoul stops at the CR: for "Content-Length: 2" len is 2 and the response is whole at end + 4
    // + 2 bytes.
    if (cl != std::string::npos && cl < end) len = std::stoul(b.substr(cl + 16));
    return b.size() >= end + 4 + len ? end + 4 + len : 0;
  }
  int fd_ = -1;
  bool connected_ = false;
  // Set by readUntil() when recv() reports the end or an error, and not reset afterwards.
  bool closed_ = false;
  // Bytes received but not yet taken by response().
  std::string buf_;
};

// Everything after the first blank line. A text without a blank line gives an empty string, the
// same as a reply with an empty body.
std::string bodyOf(const std::string& response) {
  const std::size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// Runs one Server on a background thread per test. start() must come before any client connects,
// and TearDown() closes the server and checks that serve() ended without error.
class ServerTest : public ::testing::Test {
 protected:
  void start(Handler h, ServerOptions o = {}, std::string_view host = "127.0.0.1") {
    server_ = std::make_unique<Server>(std::move(h), std::move(o));
    // Port 0 lets the kernel choose a free port, so test processes running in parallel do not
    // collide. The ASSERT macros leave just this function, not the test that called it.
    ASSERT_TRUE(server_->listen(host, 0).ok());
    port_ = server_->port();
    ASSERT_NE(port_, 0);
    // serve() blocks until close(), so it needs a thread of its own. The future carries its Status
    // back to TearDown().
    serving_ = std::async(std::launch::async, [this] { return server_->serve(); });
  }
  void TearDown() override {
    // Null when a test never called start(); there is nothing to stop then.
    if (server_) {
      // close() has to come before the wait, because it is what makes serve() return. A test may
      // have called it already, so a second call must be harmless.
      server_->close();
      ASSERT_EQ(serving_.wait_for(10s), std::future_status::ready);
      EXPECT_TRUE(serving_.get().ok());
    }
  }

  // Declared before serving_, so it is destroyed after it. The future of std::async waits for its
  // thread when destroyed, which keeps the Server alive as long as serve() is using it.
  std::unique_ptr<Server> server_;
  std::future<Status> serving_;
  std::uint16_t port_ = 0;
};

// Echoes what the handler saw, so framing and fields can be checked from the client side.
Handler echo() {
  return [](Request& r, Response& w) {
    std::string body;
    char buf[4096];
    for (;;) {
      auto n = r.body->read(buf);
      // A failed read and the end of the body both end the loop, so after a failure the handler
      // echoes what it had read by then.
      if (!n || *n == 0) break;
      body.append(buf, *n);
    }
    w.headers().set("X-Method", r.method);
    w.headers().set("X-Path", r.path);
    w.headers().set("X-Raw-Query", r.rawQuery);
    // An empty body is answered with "OK", which is why requests without a body expect
    // Content-Length 2.
    w.write(body.empty() ? "OK" : body);
  };
}

TEST_F(ServerTest, KeepAliveServesRequestsInTurnAndSniffsTheType) {
  start(echo());
  Client c("127.0.0.1", port_);
  ASSERT_TRUE(c.connected());
  c.send("GET /a%20b?x=1 HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string r1 = c.response();
  EXPECT_TRUE(r1.starts_with("HTTP/1.1 200 OK\r\n")) << r1;
  // The handler sets no Content-Type, so this value comes from the server looking at the body
  // "OK".
  EXPECT_NE(r1.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << r1;
  EXPECT_NE(r1.find("Content-Length: 2\r\n"), std::string::npos) << r1;
  EXPECT_NE(r1.find("\r\nDate: "), std::string::npos) << r1;
  // The path reaches the handler percent-decoded, %20 as a space, while the query arrives raw and
  // without its question mark.
  EXPECT_NE(r1.find("X-Path: /a b\r\n"), std::string::npos) << r1;
  EXPECT_NE(r1.find("X-Raw-Query: x=1\r\n"), std::string::npos) << r1;
  EXPECT_EQ(bodyOf(r1), "OK");

  // Pipelined: two requests in one write, with a chunked body in the first.
  c.send(
      "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
      "purge /m HTTP/1.1\r\nHost: h\r\n\r\n");
  // Takes only the first of the two replies. The chunks of 3 and 2 bytes must arrive joined as
  // "abcde", and the end of the chunked body must be found exactly for the next request line to
  // parse.
  const std::string r2 = c.response();
  EXPECT_EQ(bodyOf(r2), "abcde") << r2;
  const std::string r3 = c.response();
  EXPECT_NE(r3.find("X-Method: purge\r\n"), std::string::npos) << r3;  // any token, case kept

  // HEAD: the length of the body that GET would get, no body bytes.
  c.send("HEAD / HTTP/1.1\r\nHost: h\r\n\r\n");
  // response() would wait here for 2 body bytes that a HEAD reply announces but does not carry, so
  // the test reads up to the blank line.
  const std::string r4 =
      c.readUntil([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; });
  EXPECT_NE(r4.find("Content-Length: 2\r\n"), std::string::npos) << r4;
  EXPECT_TRUE(r4.ends_with("\r\n\r\n")) << r4;
  // The short wait also gives the server time to close if it were going to; the connection has to
  // stay open after HEAD.
  EXPECT_FALSE(c.closedByPeer(200ms));
}

// HTTP/1.0 closes after a reply unless the client asks for keep-alive, and HTTP/1.1 stays open
// unless the client asks for close. The reply must name the choice in each of the three cases
// below.
TEST_F(ServerTest, ConnectionCloseAndHttp10) {
  start(echo());
  {
    Client c("127.0.0.1", port_);
    c.send("GET / HTTP/1.0\r\n\r\n");
    const std::string r = c.response();
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos) << r;
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    Client c("127.0.0.1", port_);
    c.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    const std::string r = c.response();
    EXPECT_NE(r.find("Connection: keep-alive\r\n"), std::string::npos) << r;
    // A second request on the same socket shows that the announced keep-alive is really honoured.
    c.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_TRUE(c.response().starts_with("HTTP/1.1 200 OK"));
  }
  {
    Client c("127.0.0.1", port_);
    c.send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_NE(c.response().find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(c.closedByPeer());
  }
}

TEST_F(ServerTest, ExpectContinueIsAnsweredOnTheFirstBodyRead) {
  start(echo());
  Client c("127.0.0.1", port_);
  c.send("POST /u HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  // The body has not been sent yet. The echo handler's first read is what triggers the interim
  // reply, so a server that waited for the body first would leave both sides waiting.
  const std::string interim = c.response();
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("hello");
  const std::string r = c.response();
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK")) << r;
  EXPECT_EQ(bodyOf(r), "hello");
}

TEST_F(ServerTest, UnreadBodyIsDrainedOrTheConnectionCloses) {
  start([](Request&, Response& w) { w.write("ignored the body"); });
  {
    Client c("127.0.0.1", port_);
    c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789");
    const std::string r = c.response();
    // The 10 unread bytes must be swallowed before the next request. If they were left in the
    // stream, the server would take "0123456789" as the start of the next request line.
    EXPECT_EQ(r.find("Connection: close"), std::string::npos) << r;
    c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(c.response().starts_with("HTTP/1.1 200 OK"));
  }
  {
    // More than the server swallows: it answers, then closes.
    Client c("127.0.0.1", port_);
    const std::size_t big = 4 * 1024 * 1024;
    c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(big) + "\r\n\r\n");
    // Sending 4 MiB can block once the socket buffers are full, so it happens on a second thread
    // while this one reads the reply. The two threads share the descriptor but not buf_, which
    // send() does not touch.
    std::thread writer([&] { c.send(std::string(big, 'x')); });
    const std::string r = c.response();
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos) << r;
    EXPECT_TRUE(c.closedByPeer());
    // The join must come before `c` goes out of scope, since the writer uses its descriptor. The
    // writer ends because send() gives up when the connection is closed.
    writer.join();
  }
  {
    // Expect: 100-continue never answered: the client may not send the body, so no drain.
    Client c("127.0.0.1", port_);
    c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n");
    const std::string r = c.response();
    // Had an interim reply been sent, response() would have returned it first and this check would
    // see it.
    EXPECT_EQ(r.find("100 Continue"), std::string::npos) << r;
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos) << r;
  }
}

TEST_F(ServerTest, HeaderTimeOutClosesWithoutAnswerButIdleKeepAliveIsFree) {
  ServerOptions o;
  o.headerTimeout = 300ms;
  std::atomic<int> handled{0};
  start(
      [&](Request&, Response& w) {
        ++handled;
        w.write("x");
      },
      o);
  {
    // The clock runs from the accept: silence is cut off.
    Client c("127.0.0.1", port_);
    // Nothing is sent on this connection, so its close shows that the limit does not wait for a
    // first byte.
    EXPECT_TRUE(c.closedByPeer(3000ms));
  }
  {
    // A header block that never ends.
    Client c("127.0.0.1", port_);
    c.send("GET / HTTP/1.1\r\nHost: h\r\n");
    EXPECT_TRUE(c.closedByPeer(3000ms));
    // Looks at the bytes gathered while waiting for the close: the unfinished request gets no
    // error reply, just the end of the connection.
    EXPECT_TRUE(c.readUntil([](const std::string&) { return true; }).empty());
  }
  {
    // An idle keep-alive connection outlives the time-out; a later slow header does not.
    Client c("127.0.0.1", port_);
    c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(c.response().starts_with("HTTP/1.1 200"));
    // More than twice the 300 ms header time-out, so a header clock left running between requests
    // would close the connection here.
    std::this_thread::sleep_for(700ms);
    c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(c.response().starts_with("HTTP/1.1 200"));
    c.send("GET / HTTP/1.1\r\n");
    EXPECT_TRUE(c.closedByPeer(3000ms));
  }
  // Just the two complete requests of the last block reach the handler; silence and unfinished
  // headers do not.
  EXPECT_EQ(handled.load(), 2);
}

TEST_F(ServerTest, OversizedAndMalformedHeaders) {
  ServerOptions o;
  // Well below the 8000 filler bytes in the first two cases, one of which overflows through a
  // field and the other through the request line.
  o.headerLimit = 4096;
  std::atomic<int> handled{0};
  start(
      [&](Request&, Response& w) {
        ++handled;
        w.write("x");
      },
      o);
  // Each status prefix ends in a space, so the whole three-digit code is compared and not just its
  // beginning.
  const struct {
    std::string request;
    const char* status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
      {"GET /" + std::string(8000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 431 "},
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 "},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},  // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 "},
      {"GET relative HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 "},
      {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", "HTTP/1.1 400 "},  // only HTTP/1.x is parsed
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "HTTP/1.1 400 "},
      {"GET / HTTP/1.1\r\nHost: h\r\nBad Name: x\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    // A new connection for each case, because the server is expected to close after an error
    // reply.
    Client cl("127.0.0.1", port_);
    cl.send(c.request);
    const std::string r =
        cl.readUntil([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; });
    EXPECT_TRUE(r.starts_with(c.status)) << c.request.substr(0, 60) << " -> " << r;
    EXPECT_TRUE(cl.closedByPeer()) << c.request.substr(0, 60);
  }
  // Every one of these requests has to be turned down before the handler runs.
  EXPECT_EQ(handled.load(), 0);
}

TEST_F(ServerTest, CloseCutsABlockedBodyReadAndEveryConnection) {
  std::promise<void> reading;
  std::promise<bool> readFailed;
  start([&](Request& r, Response&) {
    // Tells the test that the handler is running. The request declares 100 bytes and sends none,
    // so the read that follows can end only by failing or by the connection closing.
    reading.set_value();
    char buf[16];
    auto n = r.body->read(buf);
    readFailed.set_value(!n.ok());
  });
  // Sends no request at all, so the test also covers a connection that has no handler.
  Client idle("127.0.0.1", port_);
  Client c("127.0.0.1", port_);
  c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n");
  ASSERT_EQ(reading.get_future().wait_for(5s), std::future_status::ready);

  // Called from the test's thread while the handler is blocked in read(). The read must fail
  // promptly instead of waiting for body bytes or a time-out.
  server_->close();
  auto failed = readFailed.get_future();
  ASSERT_EQ(failed.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(failed.get());
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_TRUE(idle.closedByPeer());
  // Waits without get(), because TearDown() still has to take the Status and get() can be called
  // only once on a future.
  ASSERT_EQ(serving_.wait_for(5s), std::future_status::ready);
  // The listener is gone too.
  Client late("127.0.0.1", port_);
  // Two outcomes are accepted: the connect is refused, or it succeeds and is closed soon after.
  EXPECT_TRUE(!late.connected() || late.closedByPeer(2000ms));
}

TEST(ServerLifecycle, CloseBeforeServeReturnsAtOnceAndListenFailsOnATakenPort) {
  Server a([](Request&, Response&) {});
  ASSERT_TRUE(a.listen("127.0.0.1", 0).ok());
  Server b([](Request&, Response&) {});
  // `a` is already listening although serve() has not been called, so its port is taken and the
  // second listen() must report that as an error.
  const Status st = b.listen("127.0.0.1", a.port());
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("already in use"), std::string::npos) << st.error().message;
  a.close();
  // Runs on the test's own thread. If close() were not remembered from before, this call would
  // block and hang the test.
  EXPECT_TRUE(a.serve().ok());
}

TEST_F(ServerTest, StreamWritesStraightToTheSocketAndClosesAfterTheHandler) {
  start([](Request&, Response& w) {
    w.headers().set("Content-Type", "text/event-stream");
    StreamWriter& s = w.startStream();
    (void)s.write("data: 1\n\n");
    // The gap between the two events lets the client see the first one alone, which shows that
    // write() does not hold data back until the handler returns.
    std::this_thread::sleep_for(100ms);
    (void)s.write("data: 2\n\n");
  });
  Client c("127.0.0.1", port_);
  c.send("GET /events HTTP/1.1\r\nHost: h\r\n\r\n");
  // A stream has no Content-Length, so response() could not tell where it ends. The test waits for
  // the text itself and later for the close.
  const std::string first =
      c.readUntil([](const std::string& b) { return b.find("data: 1") != std::string::npos; });
  EXPECT_EQ(first.find("data: 2"), std::string::npos);  // arrived before the handler ended
  EXPECT_TRUE(c.closedByPeer());
  // readUntil() removed nothing earlier, so this is the whole reply from its status line on.
  const std::string all = c.readUntil([](const std::string&) { return true; });
  EXPECT_EQ(all.find("Content-Length"), std::string::npos) << all;
  EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos) << all;
  // The text must end exactly like this: the two events follow each other with no chunk sizes
  // between them or after them.
  EXPECT_TRUE(all.ends_with("data: 1\n\ndata: 2\n\n")) << all;
}

TEST_F(ServerTest, RemoteAddressText) {
  // The empty host makes the listener reachable over both IPv4 and IPv6, which the three cases
  // need.
  start([](Request& r, Response& w) { w.write(r.remoteAddr); }, {}, "");
  const struct {
    const char* host;
    int family;
    const char* shown;
  } cases[] = {
      {"127.0.0.1", AF_INET, "127.0.0.1"},
      {"::ffff:127.0.0.1", AF_INET6, "127.0.0.1"},  // mapped peers read as IPv4
      {"::1", AF_INET6, "[::1]"},
  };
  for (const auto& c : cases) {
    Client cl(c.host, port_, c.family);
    // Recorded as a failure without stopping, so the remaining address forms are still checked.
    if (!cl.connected()) {
      ADD_FAILURE() << "cannot connect from " << c.host;
      continue;
    }
    cl.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(bodyOf(cl.response()), std::string(c.shown) + ":" + std::to_string(cl.localPort()));
  }
}

// ---- Limits ----

// Reads the whole body; tells how it ended.
struct BodyOutcome {
  bool failed = false;
  // Counts what arrived before the end or the failure, so a failed body still tells how far it
  // got.
  std::size_t bytes = 0;
};
// Returns at the first failed read or at the zero that marks the end of the body. It blocks for as
// long as the server lets a read wait, so the time-outs under test decide when it returns.
BodyOutcome readWholeBody(Request& r) {
  BodyOutcome out;
  char buf[4096];
  for (;;) {
    auto n = r.body->read(buf);
    if (!n) {
      out.failed = true;
      return out;
    }
    if (*n == 0) return out;
    out.bytes += *n;
  }
}

TEST_F(ServerTest, IdleKeepAliveConnectionIsClosedAfterTheIdleTimeOut) {
  ServerOptions o;
  o.idleTimeout = 300ms;
  start(echo(), o);
  Client c("127.0.0.1", port_);
  c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(c.response().starts_with("HTTP/1.1 200"));
  c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");  // used again within the time-out: still open
  EXPECT_TRUE(c.response().starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(c.closedByPeer(5000ms));
  // Both replies were already taken off by response(), so any byte left would be something the
  // server sent at the time-out.
  EXPECT_TRUE(c.readUntil([](const std::string&) { return true; }).empty());  // closed without a word
}

TEST_F(ServerTest, BodyThatStallsFailsTheHandlersReadButOneThatTricklesDoesNot) {
  ServerOptions o;
  // Pieces come 100 ms apart, far inside this limit. The second case takes 20 x 100 ms = 2 s in
  // all, so it passes only if the clock restarts with arriving bytes instead of covering the whole
  // body.
  o.stallTimeout = 1s;
  struct Seen {  // shared with the handlers, which may outlive a failed test's body
    std::mutex mu;
    std::condition_variable cv;
    std::vector<BodyOutcome> outcomes;
  };
  auto seen = std::make_shared<Seen>();
  start(
      [seen](Request& r, Response& w) {
        const BodyOutcome got = readWholeBody(r);
        {
          // The outcome is stored under the lock before the notify, and the waiter checks the
          // vector in its predicate, so a result that arrives before the wait begins is not lost.
          std::lock_guard lock(seen->mu);
          seen->outcomes.push_back(got);
        }
        seen->cv.notify_all();
        w.write("done");
      },
      o);
  const struct {
    const char* name;
    int pieces;  // 10-byte pieces sent 100 ms apart, of 200 declared bytes
    bool failed;
    std::size_t bytes;
  } cases[] = {
      {"stalls after 30 bytes", 3, true, 30},
      {"trickles for longer than the time-out", 20, false, 200},
  };
  for (const auto& c : cases) {
    Client cl("127.0.0.1", port_);
    cl.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 200\r\n\r\n");
    for (int i = 0; i < c.pieces; ++i) {
      std::this_thread::sleep_for(100ms);
      cl.send(std::string(10, 'x'));
    }
    std::unique_lock lock(seen->mu);
    ASSERT_TRUE(seen->cv.wait_for(lock, 5s, [&] { return !seen->outcomes.empty(); })) << c.name;
    // Index 0 is this case's result because the vector is emptied after each case and one request
    // is sent per case.
    EXPECT_EQ(seen->outcomes[0].failed, c.failed) << c.name;
    EXPECT_EQ(seen->outcomes[0].bytes, c.bytes) << c.name;
    seen->outcomes.clear();
    lock.unlock();
    if (c.failed) {
      EXPECT_TRUE(cl.closedByPeer()) << c.name;
    } else {
      EXPECT_EQ(bodyOf(cl.response()), "done") << c.name;
    }
  }
}

TEST_F(ServerTest, BodySlowerThanTheMinimumRateFailsTheHandlersReadWhileBytesStillCome) {
  ServerOptions o;
  o.stallTimeout = 60s;  // never reached here: each piece comes well within it
  o.minBodyRate = 100;   // 100 bytes in each window of 1 s
  // At 5 bytes every 100 ms a window collects about 50 bytes, under the 100 required; at 30 bytes
  // it collects about 300. The stall limit cannot explain a failure, so the rate rule must.
  o.bodyRateWindow = 1s;
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<BodyOutcome> outcomes;
  };
  auto seen = std::make_shared<Seen>();
  start(
      [seen](Request& r, Response& w) {
        // In the chunked cases the result counts body bytes without the chunk framing, which is
        // why both framings share one expected total.
        const BodyOutcome got = readWholeBody(r);
        {
          std::lock_guard lock(seen->mu);
          seen->outcomes.push_back(got);
        }
        seen->cv.notify_all();
        w.write("done");
      },
      o);
  const struct {
    const char* name;
    bool chunked;
    std::size_t piece;  // bytes sent every 100 ms, 30 pieces at most
    bool failed;
  } cases[] = {
      {"50 bytes a second", false, 5, true},
      {"50 bytes a second, chunked", true, 5, true},
      {"300 bytes a second for 3 s", false, 30, false},
      {"300 bytes a second for 3 s, chunked", true, 30, false},
  };
  for (const auto& c : cases) {
    // Thirty pieces over 3 s: 150 bytes for the slow cases and 900 for the fast ones. The slow
    // ones span several windows, so they must be cut before the body is complete.
    const std::size_t total = c.piece * 30;
    Client cl("127.0.0.1", port_);
    cl.send(c.chunked
                ? std::string("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n")
                : "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n");
    bool ended = false;
    for (int i = 0; i < 30 && !ended; ++i) {
      std::this_thread::sleep_for(100ms);
      const std::string piece(c.piece, 'x');
      char size[16];
      // Chunk sizes are hexadecimal: a 30-byte piece is announced as "1e" and a 5-byte piece as
      // "5".
      std::snprintf(size, sizeof size, "%zx\r\n", c.piece);
      cl.send(c.chunked ? size + piece + "\r\n" : piece);
      std::lock_guard lock(seen->mu);
      // Stops sending once the handler has reported. The guard lives to the end of this pass and
      // is not held during the sleep, so the handler can store its result.
      ended = !seen->outcomes.empty();
    }
    // The zero-size chunk ends a chunked body. Without it the fast chunked case would keep the
    // handler reading after the last piece; the other framing ends by its byte count.
    if (c.chunked && !ended) cl.send("0\r\n\r\n");
    std::unique_lock lock(seen->mu);
    ASSERT_TRUE(seen->cv.wait_for(lock, 5s, [&] { return !seen->outcomes.empty(); })) << c.name;
    EXPECT_EQ(seen->outcomes[0].failed, c.failed) << c.name;
    // The byte count at a rate failure depends on timing, so it is compared only for bodies that
    // arrive whole.
    if (!c.failed) {
      EXPECT_EQ(seen->outcomes[0].bytes, total) << c.name;
    }
    seen->outcomes.clear();
    lock.unlock();
    if (c.failed) {
      EXPECT_TRUE(cl.closedByPeer()) << c.name;
    } else {
      EXPECT_EQ(bodyOf(cl.response()), "done") << c.name;
    }
  }
}

TEST_F(ServerTest, ReaderThatStopsReadingIsCutOffReplyAndStreamAlike) {
  ServerOptions o;
  o.stallTimeout = 300ms;
  // Shared with the handler so that it stays alive while the handler runs. A promise takes one
  // value, so just one /stream request may be made in this test.
  auto streamFailed = std::make_shared<std::promise<bool>>();
  const std::size_t big = 64 * 1024 * 1024;  // more than every socket buffer on the way
  start(
      [streamFailed, big](Request& r, Response& w) {
        if (r.path == "/stream") {
          StreamWriter& s = w.startStream();
          const std::string chunk(64 * 1024, 's');
          for (std::size_t sent = 0; sent < big; sent += chunk.size()) {
            // A failed write is how the handler learns that its reader was cut off. Writing all 64
            // MiB would set false and fail the test.
            if (!s.write(chunk)) {
              streamFailed->set_value(true);
              return;
            }
          }
          streamFailed->set_value(false);
          return;
        }
        w.write(std::string(big, 'r'));
      },
      o);
  {
    // The small receive buffer fills almost at once, so the server's sending soon comes to a halt
    // while the client does not read.
    Client c("127.0.0.1", port_, AF_INET, nullptr, 4096);
    c.send("GET /reply HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(c.readable(10s));     // the reply has begun
    std::this_thread::sleep_for(1s);  // then read nothing for longer than the stall time-out
    // This starts reading again: it drains what the kernel still held and then meets the close.
    // The 1 s pause was over three times the 300 ms limit, so the server had given up by then.
    EXPECT_TRUE(c.closedByPeer(10s));
    // Fewer bytes than the body alone, even with the head counted, means the reply was cut short.
    EXPECT_LT(c.readUntil([](const std::string&) { return true; }).size(), big);
  }
  {
    Client c("127.0.0.1", port_, AF_INET, nullptr, 4096);
    c.send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
    // This client reads nothing at all; the outcome is taken from the handler's side.
    auto failed = streamFailed->get_future();
    ASSERT_EQ(failed.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(failed.get());
  }
}

// Sends a request and reads its reply: true when it was served.
bool served(Client& c) {
  c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  // On a refused connection response() returns an empty string as soon as the close is seen, so
  // the result is false without waiting out the full limit.
  return c.response().starts_with("HTTP/1.1 200");
}

// Closed by the server without a byte.
bool closedUnanswered(Client& c) {
  // closedByPeer() has to run first, since it gathers any last bytes into the buffer that the
  // second half then finds empty. A connection that is still open after 5 s gives false.
  return c.closedByPeer(5000ms) && c.readUntil([](const std::string&) { return true; }).empty();
}

// Refused: a request on it gets no byte before the close.
bool refused(Client& c) {
  // The request makes silence meaningful: a server that had kept the connection would have
  // answered. A failed send is ignored, as the close may already have happened.
  c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  return closedUnanswered(c);
}

TEST_F(ServerTest, ConnectionsOverThePerAddressCapAreClosedAtOnce) {
  ServerOptions o;
  o.maxPerPeer = 3;
  start(echo(), o);
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Client>("127.0.0.1", port_));
    // Waiting for a reply makes sure the server has taken and counted this connection before the
    // next one is opened.
    ASSERT_TRUE(served(*held.back()));
  }
  Client extra("127.0.0.1", port_);
  EXPECT_TRUE(refused(extra));
  Client other("127.0.0.1", port_, AF_INET, "127.0.0.2");
  EXPECT_TRUE(served(other)) << "another address is not held to it";
  for (auto& c : held) EXPECT_TRUE(served(*c)) << "the connections already open are served as before";

  // A closed connection frees its place for the same address.
  held.front().reset();
  bool again = false;
  // The server notices a close in its own time, so the test retries, pausing 50 ms after each
  // refusal, for up to 50 attempts.
  for (int tries = 0; tries < 50 && !again; ++tries) {
    Client c("127.0.0.1", port_);
    again = served(c);
    if (!again) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(again);
}

TEST_F(ServerTest, AtTheCapTheLongestIdleConnectionMakesRoomAndBusyOnesKeepTheirPlace) {
  ServerOptions o;
  o.maxPerPeer = 3;
  // Filled exactly by the 2 idle connections from one address and the 3 busy ones from another,
  // which also reach maxPerPeer for that second address.
  o.maxConnections = 5;  // too small to keep places for addresses that hold few
  start(echo(), o);
  const auto open = [&](const char* from) {
    return std::make_unique<Client>("127.0.0.1", port_, AF_INET, from);
  };
  // Two idle keep-alive connections, `first` idle the longest, and three busy with a header block.
  auto first = open("127.0.0.1");
  ASSERT_TRUE(served(*first));
  auto second = open("127.0.0.1");
  ASSERT_TRUE(served(*second));
  std::vector<std::unique_ptr<Client>> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(open("127.0.0.2"));
    // A request line without the final blank line keeps the header block open, so the connection
    // counts as busy instead of idle.
    busy.back()->send("GET / HTTP/1.1\r\n");
  }
  // Shows that the last busy connection was admitted, and gives the server 200 ms to read its
  // partial header before newcomers arrive.
  ASSERT_FALSE(busy.back()->closedByPeer(200ms));

  // Each newcomer closes the connection idle the longest.
  auto third = open("127.0.0.3");
  EXPECT_TRUE(served(*third));
  // The sixth connection forced this one out. `first` was served before `second`, so it had been
  // idle longer and goes first; `second` follows when the next newcomer arrives.
  EXPECT_TRUE(closedUnanswered(*first));
  auto fourth = open("127.0.0.4");
  EXPECT_TRUE(served(*fourth));
  EXPECT_TRUE(closedUnanswered(*second));

  // With none idle the cap holds.
  for (auto* c : {third.get(), fourth.get()}) c->send("GET / HTTP/1.1\r\n");
  std::this_thread::sleep_for(200ms);  // the server sees them busy before the next one comes
  auto fifth = open("127.0.0.5");
  EXPECT_TRUE(refused(*fifth));
  for (auto* c : {third.get(), fourth.get(), busy[0].get(), busy[1].get(), busy[2].get()}) {
    // Completes the header block begun earlier with the request line. A reply on all five shows
    // that turning the newcomer away cost none of them its place.
    c->send("Host: h\r\n\r\n");
    EXPECT_TRUE(c->response().starts_with("HTTP/1.1 200")) << "a busy connection keeps its place";
  }
}

TEST_F(ServerTest, PlacesKeptForAddressesThatHoldFewAndTheNetworkCap) {
  ServerOptions o;
  o.maxPerPeer = 8;
  o.maxPerNetwork = 10;
  o.fewPerPeer = 2;
  o.maxConnections = 24;  // 3 kept for addresses that hold few
  start(
      [](Request&, Response& w) {  // a reply that never ends: the connection stays busy, never idle
        StreamWriter& s = w.startStream();
        while (s.write(": held\n")) std::this_thread::sleep_for(50ms);
      },
      o);
  std::vector<std::unique_ptr<Client>> held;
  // Opens `n` connections from `from`, each busy with a reply: how many the server kept.
  const auto hold = [&](const char* from, int n) {
    // A refused connection is closed without a byte, so readUntil() returns an empty string and
    // the client is dropped. Kept ones move into `held`, which keeps them counted for the later
    // rows.
    int kept = 0;
    for (int i = 0; i < n; ++i) {
      auto c = std::make_unique<Client>("127.0.0.1", port_, AF_INET, from);
      c->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
      if (c->readUntil([](const std::string& b) { return b.starts_with("HTTP/1.1 200"); }).empty()) continue;
      ++kept;
      held.push_back(std::move(c));
    }
    return kept;
  };
  // The rows build on each other, so their order matters. The running total after each is 8, 10,
  // 12, 20, 22, 24 and 24. The third address passes the network cap of 10 with its first 2, and
  // the fifth uses place 21, the last shared one, and then place 22, a kept one.
  const struct {
    const char* from;
    int tries;
    int kept;
    const char* why;
  } rows[] = {
      {"127.0.0.2", 9, 8, "the per-address cap"},
      {"127.0.0.3", 3, 2, "its /24 holds 10 now: only its first 2 get in"},
      {"127.0.0.4", 3, 2, "the same: the network cap never locks out an address's first 2"},
      {"127.0.1.2", 9, 8, "another /24 has its own count"},
      {"127.0.2.2", 3, 2, "its first fills the shared 21 of 24, its second takes a kept place"},
      {"127.0.3.2", 3, 2, "addresses holding few take the kept places"},
      {"127.0.4.2", 3, 0, "every place is taken"},
  };
  for (const auto& r : rows) EXPECT_EQ(hold(r.from, r.tries), r.kept) << r.from << ": " << r.why;
}

TEST_F(ServerTest, SlowBodiesBeyondTheirLaneNeverDelayABodylessRequest) {
  ServerOptions o;
  // Two threads for requests with a body and two for those without; six uploads are then started
  // against the first pair.
  o.bodyThreads = 2;
  o.quickThreads = 2;
  struct Seen {  // shared with the handlers, which outlive the test's body
    std::mutex mu;
    std::condition_variable cv;
    int reading = 0;
    int mostReading = 0;
  };
  auto seen = std::make_shared<Seen>();
  start(
      [seen](Request& r, Response& w) {
        if (r.method == "POST") {
          {
            std::lock_guard lock(seen->mu);
            // The rise and the peak are updated under one lock, so mostReading holds the largest
            // number of handlers that were reading at the same time.
            seen->mostReading = std::max(seen->mostReading, ++seen->reading);
          }
          seen->cv.notify_all();
          (void)readWholeBody(r);  // waits until the server closes
          std::lock_guard lock(seen->mu);
          --seen->reading;
        }
        w.write("ok");
      },
      o);
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 6; ++i) {
    slow.push_back(std::make_unique<Client>("127.0.0.1", port_));
    // Declares 1000 bytes but sends 11, so a handler that starts on it stays blocked in its read.
    slow.back()->send("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\nfirst bytes");
  }
  {
    std::unique_lock lock(seen->mu);
    // Waiting for both body threads to be occupied matters: requests sent earlier might pass just
    // because a thread was still free.
    ASSERT_TRUE(seen->cv.wait_for(lock, 5s, [&] { return seen->reading == 2; }));
  }
  // Both body threads are held and four bodies wait; body-less requests still go through at once.
  for (int i = 0; i < 3; ++i) {
    Client c("127.0.0.1", port_);
    c.send("GET /health HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(bodyOf(c.response(5000ms)), "ok");
  }
  {
    std::lock_guard lock(seen->mu);
    // The peak, rather than the current count, also catches a third handler that might have
    // started and ended in between.
    EXPECT_EQ(seen->mostReading, 2);  // the lane is bounded: the other bodies queue
  }
}

TEST_F(ServerTest, SlowBodiesFromAddressesHoldingManyLeaveABodyThreadForOneHoldingFew) {
  ServerOptions o;
  o.bodyThreads = 4;  // one kept for addresses holding few
  // The slow address holds 6 connections, well over 2, so it counts as holding many and may use 4
  // - 1 = 3 body threads.
  o.fewPerPeer = 2;
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    int slowReading = 0;
    int mostSlowReading = 0;
  };
  auto seen = std::make_shared<Seen>();
  start(
      [seen](Request& r, Response& w) {
        // Slow uploads are counted separately, so the ordinary upload and the opening GET requests
        // do not affect the two numbers checked below.
        if (r.path == "/slow") {
          {
            std::lock_guard lock(seen->mu);
            seen->mostSlowReading = std::max(seen->mostSlowReading, ++seen->slowReading);
          }
          seen->cv.notify_all();
          (void)readWholeBody(r);  // until the server closes
          std::lock_guard lock(seen->mu);
          --seen->slowReading;
        } else {
          (void)readWholeBody(r);
        }
        w.write("ok");
      },
      o);
  // One address holds 6 connections (each served once, so the server counts them all), then starts a
  // slow body on each.
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 6; ++i) {
    slow.push_back(std::make_unique<Client>("127.0.0.1", port_, AF_INET, "127.0.0.2"));
    slow.back()->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(bodyOf(slow.back()->response()), "ok");
  }
  for (auto& c : slow) c->send("POST /slow HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\nfirst bytes");
  {
    std::unique_lock lock(seen->mu);
    // Three readers mean the shared part of the lane is full, while the other three slow bodies
    // wait.
    ASSERT_TRUE(seen->cv.wait_for(lock, 5s, [&] { return seen->slowReading == 3; }));
  }
  Client other("127.0.0.1", port_, AF_INET, "127.0.0.3");
  // This address holds one connection, so it may use the kept thread and its 2-byte body is read
  // while the slow ones still block.
  other.send("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_EQ(bodyOf(other.response(5000ms)), "ok");
  std::lock_guard lock(seen->mu);
  // A value of 4 would mean that a slow body had taken the kept thread. The guard is released when
  // the test body ends, before TearDown() closes the server and the blocked handlers need this
  // mutex to count down.
  EXPECT_EQ(seen->mostSlowReading, 3);
}

TEST_F(ServerTest, EndlessStreamsCannotStarveRequestsWhenEveryConnectionHasAThread) {
  // The UI origin's set-up: lanes as wide as the connection cap.
  ServerOptions o;
  o.maxConnections = 4;
  o.maxPerPeer = 4;
  // With as many threads as connections, three endless streams can hold three threads and still
  // leave one for the fourth connection.
  o.quickThreads = 4;
  o.bodyThreads = 4;
  start(
      [&](Request& r, Response& w) {
        if (r.path != "/events") {
          w.write("page");
          return;
        }
        StreamWriter& s = w.startStream();
        while (s.write(": keep-alive\n\n")) std::this_thread::sleep_for(20ms);  // until the server closes
      },
      o);
  std::vector<std::unique_ptr<Client>> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(std::make_unique<Client>("127.0.0.1", port_));
    streams.back()->send("GET /events HTTP/1.1\r\nHost: h\r\n\r\n");
    // Waiting for the first streamed bytes proves that this handler is running and holding its
    // thread before the next connection opens.
    EXPECT_NE(streams.back()->readUntil(
                  [](const std::string& b) { return b.find("keep-alive") != std::string::npos; }),
              "");
  }
  // The fourth connection, and the last that the cap allows.
  Client page("127.0.0.1", port_);
  page.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(bodyOf(page.response(5000ms)), "page");
}

TEST(RemoteAddr, ZoneIsTheInterfaceNumber) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(51234);
  ::inet_pton(AF_INET6, "fe80::1", &a.sin6_addr);
  a.sin6_scope_id = 12;
  // The zone is written as the number from sin6_scope_id, not as an interface name, and stands
  // inside the brackets with the address.
  EXPECT_EQ(formatRemoteAddr(reinterpret_cast<sockaddr*>(&a)), "[fe80::1%12]:51234");
  sockaddr_in b{};
  b.sin_family = AF_INET;
  b.sin_port = htons(80);
  ::inet_pton(AF_INET, "192.168.1.7", &b.sin_addr);
  EXPECT_EQ(formatRemoteAddr(reinterpret_cast<sockaddr*>(&b)), "192.168.1.7:80");
}

TEST(ReplyFraming, LengthTypeAndConnectionHeaders) {
  const struct {
    int status;
    // Body the handler wrote. With `head` set and nothing written, no length is expected, whereas
    // an ordinary empty reply must say 0.
    std::string body;
    bool head;
    bool keep;
    // 11 stands for HTTP/1.1 and 10 for HTTP/1.0. Keeping the connection needs no header in the
    // first but an explicit keep-alive in the second.
    unsigned version;
    const char* expectLength;  // nullptr: no Content-Length
    const char* expectConnection;
  } cases[] = {
      {200, "OK", false, true, 11, "2", nullptr},   {200, "", false, true, 11, "0", nullptr},
      {200, "OK", true, true, 11, "2", nullptr},    {200, "", true, true, 11, nullptr, nullptr},
      {204, "", false, true, 11, nullptr, nullptr}, {304, "", false, true, 11, nullptr, nullptr},
      {200, "OK", false, false, 11, "2", "close"},  {200, "OK", false, true, 10, "2", "keep-alive"},
  };
  for (const auto& c : cases) {
    Response r;
    r.writeHeader(c.status);
    r.write(c.body);
    // Set as a handler might, to check that prepareReply() removes it; a reply carrying both this
    // and a Content-Length would be framed in two conflicting ways.
    r.headers().set("Transfer-Encoding", "chunked");
    // The last argument is the time used for the Date header. Zero gives the Unix epoch, so the
    // expected text below is constant.
    prepareReply(r, ReplyFraming{c.head, c.keep, c.version}, 0);
    EXPECT_EQ(r.headers().get("Content-Length").has_value(), c.expectLength != nullptr) << c.status;
    if (c.expectLength) {
      EXPECT_EQ(r.headers().get("Content-Length"), c.expectLength);
    }
    EXPECT_EQ(r.headers().get("Connection").has_value(), c.expectConnection != nullptr);
    if (c.expectConnection) {
      EXPECT_EQ(r.headers().get("Connection"), c.expectConnection);
    }
    EXPECT_FALSE(r.headers().has("Transfer-Encoding"));
    EXPECT_EQ(r.headers().get("Date"), "Thu, 01 Jan 1970 00:00:00 GMT");
  }
  Headers h;
  // CR and LF each become a space, so "a", CR, LF, "Set-Cookie" comes out with two spaces and
  // stays within one header line.
  h.set("X-Split", "a\r\nSet-Cookie: evil");
  // A space is not allowed in a field name, so formatHead() must leave the whole field out.
  h.set("Bad Name", "dropped");
  EXPECT_EQ(formatHead(200, h), "HTTP/1.1 200 OK\r\nX-Split: a  Set-Cookie: evil\r\n\r\n");
  // A code without a known reason phrase gets a text built from its number, so the status line
  // still has all three parts.
  EXPECT_TRUE(formatHead(599, {}).starts_with("HTTP/1.1 599 status code 599\r\n"));
}

}  // namespace
}  // namespace qv::http
