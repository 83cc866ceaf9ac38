#pragma once
// LocalSend discovery: the multicast group 224.0.0.167 on UDP 53317, joined on every up,
// multicast-capable IPv4 interface (the list is read again every kInterfaceRefresh). This computer
// announces itself on each interface it joins. A peer's announcement is answered by a register call
// to the peer, or, when that cannot be made or fails, by a multicast answer; a peer the call reached
// enters the client list.

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "core/result.hpp"
#include "core/unique_fd.hpp"
#include "http/handler_pool.hpp"
#include "receivers/client_registry.hpp"
#include "receivers/localsend/protocol.hpp"

namespace qv::localsend {

// Interfaces come and go (Wi-Fi, DHCP); reading their list is cheap.
inline constexpr std::chrono::seconds kInterfaceRefresh{10};

// Register calls still to make. Announcements cost a sender nothing and their source address is
// not proven, so they may make only a few outgoing connections, and only to what a LocalSend peer
// would listen on: the source address, when it lies on the subnet of the interface the announcement
// came in on, at port kPort whatever port it names. One thread makes them one at a time, each within
// a short time-out; an address is answered at most once per kPerPeer; at most kCapacity wait, and
// more are dropped.
class AnswerQueue {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kCapacity = 8;
  static constexpr auto kPerPeer = std::chrono::seconds(5);
  static constexpr std::size_t kPeersRemembered = 256;

  struct Job {
    std::string ip;
    bool https = true;
    std::string fingerprint{};  // announced: over HTTPS the peer's certificate must match it
    bool v1 = false;
  };

  // False when the job was dropped (the address was answered lately, the queue or the table of
  // addresses is full).
  bool push(Job job, Clock::time_point now);
  // The next job; nullopt when none waits or once closed.
  std::optional<Job> take();
  // Drops what waits and every later job: each call could hold the shutdown for its time-out.
  void close();

 private:
  std::mutex mu_;
  bool closed_ = false;                            // guarded by mu_
  std::deque<Job> jobs_;                           // guarded by mu_
  std::map<std::string, Clock::time_point> last_;  // when each address was last queued; guarded by mu_
};

// One IPv4 interface the group is joined on.
struct MulticastInterface {
  unsigned index = 0;
  std::uint32_t address = 0;  // network byte order
  std::uint32_t netmask = 0;  // network byte order
  bool operator==(const MulticastInterface&) const = default;
  // NOLINTNEXTLINE(modernize-use-nullptr): clang-tidy 14 misreads a defaulted <=>
  auto operator<=>(const MulticastInterface&) const = default;
};

// The up, multicast-capable IPv4 interfaces, loopback left out.
std::vector<MulticastInterface> multicastInterfaces();

// Whether `source` (network byte order) lies on the subnet of an address of interface `index`.
bool onSubnetOf(std::span<const MulticastInterface> interfaces, unsigned index, std::uint32_t source);

class Discovery {
 public:
  Discovery(Log& log, ClientRegistry& clients) : log_(log), clients_(clients) {}
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  // Binds UDP `port` on every IPv4 address. Fails with "listen udp :<port>: …".
  Status bind(std::uint16_t port = kPort);
  // This computer's description, set before the workers start.
  void setDevice(Device device) { device_ = std::move(device); }

  // Receives announcements until `stop` (the discovery worker); joins and announces as it goes.
  // The register calls that answer them are made on a thread of their own while there are any.
  void run(std::stop_token stop);
  // Wakes run() and drops the answers not yet made; thread-safe.
  void close();

 private:
  // Joins and leaves as the interfaces changed; gives them.
  std::vector<MulticastInterface> refreshInterfaces();
  void sendToGroup(const MulticastInterface& on, const std::string& message);
  void announce(const std::vector<MulticastInterface>& on, bool announce);
  struct Arrival {
    sockaddr_in from;
    unsigned interfaceIndex;  // 0: unknown
  };
  void received(std::string_view datagram, const Arrival& arrival,
                const std::vector<std::uint32_t>& broadcasts,
                const std::vector<MulticastInterface>& interfaces);
  void answerNext();
  [[nodiscard]] bool closed() const;
  [[nodiscard]] std::vector<MulticastInterface> joined() const;

  Log& log_;
  ClientRegistry& clients_;
  Device device_;
  UniqueFd socket_;
  mutable std::mutex mu_;
  bool closed_ = false;                     // guarded by mu_
  std::mutex sendMu_;                       // the outgoing interface and the send go together
  std::vector<MulticastInterface> joined_;  // written by run() alone; guarded by mu_
  AnswerQueue answers_;
  // One thread for the register calls, made when one is queued and ended after a quiet spell, so
  // an idle service keeps none. Last: its thread is joined before the rest goes away.
  http::HandlerPool answerLane_{1};
};

}  // namespace qv::localsend
