/*
 * Announces this computer to LocalSend peers on the local networks and answers their
 * announcements. run() is the receiving loop: it keeps the group memberships up to date, waits for
 * a datagram and passes it to received(), which filters it and queues a job. answerNext() does
 * that job on the thread of answerLane_, so a slow peer does not hold up receiving. Both threads
 * read joined_ under mu_ and send through the one socket under sendMu_. bind() and setDevice()
 * come before run(), which returns at once without a socket; close() ends the loop and empties the
 * queue.
 */
#include "receivers/localsend/discovery.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "core/datagram.hpp"
#include "core/json.hpp"
#include "http/client.hpp"
#include "net/probe_filter.hpp"

namespace qv::localsend {

namespace {

// More than the largest UDP payload over IPv4 (65507 bytes), so no datagram is cut.
constexpr std::size_t kDatagramLimit = 64 * 1024;
constexpr auto kRegisterTimeout = std::chrono::milliseconds(2000);

in_addr groupAddress() {
  in_addr a{};
  ::inet_pton(AF_INET, std::string(kMulticastGroup).c_str(), &a);
  return a;
}

std::string dotted(std::uint32_t networkOrder) {
  char buf[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = networkOrder;
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

}  // namespace

// ---- AnswerQueue ----

bool AnswerQueue::push(Job job, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  // Counted from when the last job was queued, not from when it was done: after one at second 10,
  // another at 14.9 is dropped and one at 15 passes. A dropped one does not start the wait again.
  if (const auto it = last_.find(job.ip); it != last_.end() && now - it->second < kPerPeer) return false;
  // Tested before the address is recorded, so a peer turned away by a full queue may try again at
  // once.
  if (jobs_.size() >= kCapacity) return false;
  // Entries older than kPerPeer no longer hold anything back, so they are cleared only when the
  // table is full. If all 256 are recent, the new address is refused and the table cannot grow.
  if (last_.size() >= kPeersRemembered) {
    std::erase_if(last_, [&](const auto& e) { return now - e.second >= kPerPeer; });
    if (last_.size() >= kPeersRemembered) return false;
  }
  last_[job.ip] = now;
  jobs_.push_back(std::move(job));
  return true;
}

// The address stays in last_ after its job is taken, so the spacing between answers holds while
// the call runs.
std::optional<AnswerQueue::Job> AnswerQueue::take() {
  std::lock_guard lock(mu_);
  if (closed_ || jobs_.empty()) return std::nullopt;
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

void AnswerQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  jobs_.clear();
}

// ---- interfaces ----

std::vector<MulticastInterface> multicastInterfaces() {
  std::vector<MulticastInterface> out;
  ifaddrs* list = nullptr;
  // On failure the empty list reads to refreshInterfaces as no network left; the next successful
  // read joins them again.
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    // The list has one entry per address, of any family, and an interface without an address has a
    // null one.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST) || (i->ifa_flags & IFF_LOOPBACK))
      continue;
    const unsigned index = ::if_nametoindex(i->ifa_name);
    if (index == 0) continue;
    // Without a netmask the subnet shrinks to the address itself, and onSubnetOf then accepts no
    // source there.
    const std::uint32_t mask =
        i->ifa_netmask ? reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr : 0xffffffffU;
    out.push_back({index, reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr, mask});
  }
  ::freeifaddrs(list);
  // std::unique drops only neighbours that are equal, hence the sort.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool onSubnetOf(std::span<const MulticastInterface> interfaces, unsigned index, std::uint32_t source) {
  return std::any_of(interfaces.begin(), interfaces.end(), [&](const MulticastInterface& i) {
    return i.index == index && source != i.address && (source & i.netmask) == (i.address & i.netmask);
  });
}

// ---- Discovery ----

Status Discovery::bind(std::uint16_t port) {
  const std::string where = "listen udp :" + std::to_string(port) + ": ";
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return Error::fromErrno(where + "socket", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return Error::fromErrno(where + "bind", errno);
  // Which interface each datagram came in on: an announcement is answered only on that network.
  if (Status reported = reportArrivalInterface(fd.get()); !reported) return wrap(where, reported.error());
  // Stored only once everything worked: an early return closes the local descriptor and leaves
  // socket_ as it was.
  socket_ = std::move(fd);
  return {};
}

bool Discovery::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// A copy, so the answering thread can send on each interface without holding mu_.
std::vector<MulticastInterface> Discovery::joined() const {
  std::lock_guard lock(mu_);
  return joined_;
}

void Discovery::close() {
  // Emptied first, so no further register call starts while the loop is being woken.
  answers_.close();
  std::lock_guard lock(mu_);
  // Set before the shutdown, so that run(), once awake, finds closed() true and does not wait
  // again.
  closed_ = true;
  // Wakes a waiting poll; the descriptor stays open until the object goes.
  if (socket_) ::shutdown(socket_.get(), SHUT_RDWR);
}

void Discovery::sendToGroup(const MulticastInterface& on, const std::string& message) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  to.sin_addr = groupAddress();
  ip_mreqn via{};
  via.imr_ifindex = static_cast<int>(on.index);
  // IP_MULTICAST_IF is a setting of the whole socket. Without the lock, the receiving and the
  // answering thread could switch it between each other's two calls and send on the wrong network.
  std::lock_guard lock(sendMu_);
  if (::setsockopt(socket_.get(), IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0) return;
  // A datagram that cannot be sent is lost, as any datagram may be.
  (void)::sendto(socket_.get(), message.data(), message.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// `announce` true asks peers to answer; false marks the message as an answer itself, which
// received() ignores.
void Discovery::announce(const std::vector<MulticastInterface>& on, bool announce) {
  const std::string message = jsonText(announcementJson(device_, announce));
  for (const MulticastInterface& i : on) sendToGroup(i, message);
}

std::vector<MulticastInterface> Discovery::refreshInterfaces() {
  std::vector<MulticastInterface> now = multicastInterfaces();
  const std::vector<MulticastInterface> before = joined();
  std::vector<MulticastInterface> added;
  for (const MulticastInterface& i : now) {
    if (std::find(before.begin(), before.end(), i) != before.end()) continue;
    ip_mreqn join{};
    join.imr_multiaddr = groupAddress();
    join.imr_address.s_addr = i.address;
    join.imr_ifindex = static_cast<int>(i.index);
    // EADDRINUSE means the socket is already in the group on this interface, for instance through
    // a second address of it, so the entry counts as joined.
    if (::setsockopt(socket_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0 &&
        errno != EADDRINUSE)
      continue;  // tried again at the next refresh
    added.push_back(i);
  }
  for (const MulticastInterface& i : before) {
    if (std::find(now.begin(), now.end(), i) != now.end()) continue;
    ip_mreqn leave{};
    leave.imr_multiaddr = groupAddress();
    leave.imr_address.s_addr = i.address;
    leave.imr_ifindex = static_cast<int>(i.index);
    // The system already left when the interface went away.
    (void)::setsockopt(socket_.get(), IPPROTO_IP, IP_DROP_MEMBERSHIP, &leave, sizeof leave);
  }
  // Built from what was joined and still exists plus what was joined just now. An interface whose
  // join failed stays out and so looks new at the next refresh.
  std::vector<MulticastInterface> kept;
  for (const MulticastInterface& i : before) {
    if (std::find(now.begin(), now.end(), i) != now.end()) kept.push_back(i);
  }
  kept.insert(kept.end(), added.begin(), added.end());
  {
    // Held for the swap alone, so joined() and closed() never wait for the system calls above.
    std::lock_guard lock(mu_);
    joined_ = std::move(kept);
  }
  for (const MulticastInterface& i : added) log_.printf("LocalSend 组播已加入: {}", dotted(i.address));
  // Peers already on a network this computer just joined learn of it now.
  announce(added, true);
  // The interfaces present, not only those joined: received() checks sources against them.
  return now;
}

void Discovery::received(std::string_view datagram, const Arrival& arrival,
                         const std::vector<std::uint32_t>& broadcasts,
                         const std::vector<MulticastInterface>& interfaces) {
  // The checks on the source address come before the parsing, so a datagram from elsewhere costs
  // little.
  ProbeSource source{};
  std::uint16_t sourcePort = 0;
  if (!probeSourceOf(reinterpret_cast<const sockaddr*>(&arrival.from), sizeof arrival.from, source,
                     sourcePort))
    return;
  if (!isProbeSourceAllowed(source, sourcePort, broadcasts)) return;
  // A source off the network it came in on is no peer of this computer: a call to it would leave
  // the LAN through a router.
  const std::uint32_t from = arrival.from.sin_addr.s_addr;
  if (!onSubnetOf(interfaces, arrival.interfaceIndex, from)) return;
  Result<Device> peer = parseDevice(datagram);
  if (!peer || peer->fingerprint == device_.fingerprint) return;  // not for us, or our own
  // An answer must not be answered, or two peers could go on replying to each other without end.
  if (!peer->announce) return;
  // The answer goes to the address the announcement came from, never to one it names.
  if (answers_.push({dotted(from), peer->protocol == "https", peer->fingerprint, peer->version.empty()},
                    AnswerQueue::Clock::now()))
    answerLane_.submit([this] { answerNext(); });
}

void Discovery::run(std::stop_token stop) {
  // poll() knows nothing of the stop token, so a stop becomes a close(), which wakes it. If the
  // stop was already asked for, the callback runs right here and the loop is never entered.
  const std::stop_callback onStop(stop, [this] { close(); });
  if (!socket_) return;
  const int fd = socket_.get();
  std::vector<std::uint32_t> broadcasts;
  std::vector<MulticastInterface> interfaces;
  // Due at once: until the first refresh the interface list is empty and no source would pass the
  // subnet check.
  auto nextRefresh = std::chrono::steady_clock::now();
  std::array<char, kDatagramLimit> buf;
  while (!closed()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextRefresh) {
      interfaces = refreshInterfaces();
      broadcasts = interfaceBroadcasts();
      nextRefresh = now + kInterfaceRefresh;
    }
    pollfd p{fd, POLLIN, 0};
    // Sleeps no longer than to the next refresh: if that is due at second 10 and a datagram came
    // at 3.2, the next wait is 6800 ms. A negative time-out, which poll takes as for ever, is kept
    // out.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextRefresh - now).count();
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(wait, 0)));
    if (ready < 0 && errno != EINTR) return;
    // Time-out and interruption both go round again, where a due refresh is made.
    if (ready <= 0) continue;
    Datagram got;
    // poll can report a datagram that is then discarded, for example for a bad checksum; a
    // blocking read would hang there and miss the refreshes.
    const ssize_t n = receiveDatagram(fd, buf, MSG_DONTWAIT, got);
    if (closed()) return;
    // The full IPv4 address must be there before it is copied out below; empty datagrams are
    // dropped too.
    if (n <= 0 || got.from.ss_family != AF_INET || got.fromLen < sizeof(sockaddr_in)) continue;
    Arrival arrival{};
    std::memcpy(&arrival.from, &got.from, sizeof arrival.from);
    arrival.interfaceIndex = got.interfaceIndex;
    received(std::string_view(buf.data(), static_cast<std::size_t>(n)), arrival, broadcasts, interfaces);
  }
}

void Discovery::answerNext() {
  std::optional<AnswerQueue::Job> job = answers_.take();
  // close() may have emptied the queue after this task was submitted.
  if (!job) return;
  http::ClientCall call;
  call.host = job->ip;
  call.port = kPort;
  call.tls = job->https;
  call.peerFingerprint = job->fingerprint;
  // A peer whose announcement gave no version is called by the v1 path.
  call.target = job->v1 ? "/api/localsend/v1/register" : "/api/localsend/v2/register";
  call.body = jsonText(registerJson(device_));
  call.timeout = kRegisterTimeout;
  Result<http::ClientReply> reply = http::fetch(call);
  // Any status from 200 to 299 counts as reached. Every other reply, like a failed call, falls
  // through to the group answer, which goes out on all joined networks.
  if (reply && reply->status / 100 == 2) {
    clients_.seen(job->ip);
    return;
  }
  // No peer that is what it announced answers over TCP: answer on the group, as the protocol allows.
  announce(joined(), false);
}

}  // namespace qv::localsend
