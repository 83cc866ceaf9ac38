// The discovery responder on loopback: it answers a probe, and close() (the worker's stop) ends it.
#include "receivers/discovery/responder.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "core/unique_fd.hpp"
#include "net/local_address.hpp"

namespace qv {
namespace {

// Sends `probe` to 127.0.0.1:`port` and gives the reply, if one comes within `waitMs`.
std::optional<std::string> ask(std::uint16_t port, const std::string& probe, int waitMs = 5000) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::sendto(fd.get(), probe.data(), probe.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) <
      0)
    return std::nullopt;
  pollfd p{fd.get(), POLLIN, 0};
  if (::poll(&p, 1, waitMs) != 1) return std::nullopt;
  char buf[2048];
  const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

TEST(Discovery, AnswersAProbeAndStopsWhenAsked) {
  Log log;
  const std::atomic<std::int64_t> httpPort{5003};
  // A probe over loopback is answered with the advertised address.
  const AddressBook addresses([] {
    return std::vector<AddressCandidate>{{"docker0", LinkKind::virtualNet, "172.17.0.1", 16, false, 7},
                                         {"wlan0", LinkKind::wifi, "192.168.1.5", 24, true, 3}};
  });
  const std::atomic<bool> paused{false};
  DiscoveryResponder responder(log, httpPort, addresses, paused);
  ASSERT_TRUE(responder.bind(0));
  ASSERT_NE(responder.port(), 0);
  std::jthread worker([&](std::stop_token stop) { responder.run(stop); });

  const std::optional<std::string> reply = ask(responder.port(), "  QUORVANE_DISCOVER\n");
  ASSERT_TRUE(reply);
  const Json want = jsonMap({{"name", deviceName()}, {"url", "http://192.168.1.5:5003"}});
  EXPECT_EQ(*reply, jsonText(want));
  EXPECT_FALSE(ask(responder.port(), "something else", 300));

  worker.request_stop();
  worker.join();  // the stop closes the socket, which ends the wait for a probe
  EXPECT_FALSE(responder.bind(0));
}

// Paused, probes go unanswered and are not held back: the first probe after resuming is answered.
TEST(Discovery, SilentWhilePaused) {
  Log log;
  const std::atomic<std::int64_t> httpPort{5003};
  const AddressBook addresses([] { return std::vector<AddressCandidate>{}; });
  std::atomic<bool> paused{true};
  DiscoveryResponder responder(log, httpPort, addresses, paused);
  ASSERT_TRUE(responder.bind(0));
  std::jthread worker([&](std::stop_token stop) { responder.run(stop); });

  for (int i = 0; i < 3; ++i) EXPECT_FALSE(ask(responder.port(), "QUORVANE_DISCOVER", 300));
  paused = false;
  EXPECT_TRUE(ask(responder.port(), "QUORVANE_DISCOVER"));
}

TEST(Discovery, ClosedBeforeItRunsItNeverBinds) {
  Log log;
  const std::atomic<std::int64_t> httpPort{0};
  const AddressBook addresses([] { return std::vector<AddressCandidate>{}; });
  const std::atomic<bool> paused{false};
  DiscoveryResponder responder(log, httpPort, addresses, paused);
  responder.close();
  responder.run({});  // returns at once, without binding
  EXPECT_EQ(responder.port(), 0);
  const Status st = responder.bind(0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "listen udp :0: closed");
}

}  // namespace
}  // namespace qv
