/*
 * Tracks which peers have been in touch lately, one entry per host. recordClient() adds or renews
 * an entry on a request, cleanOldClients() has sweepClients() drop the silent ones, and
 * GetClients() copies out the rest for display. All of them share `clients` under clientsMutex,
 * exclusive for changes and shared for reading. Each entry carries two times: wall-clock time to
 * show, and steady time for measuring age, so setting the computer's clock neither drops nor keeps
 * anyone.
 */
#include <algorithm>
#include <chrono>
#include <thread>

#include "app/app.hpp"
#include "service/local_address.hpp"

namespace qv {

namespace {
// Both the age limit and the sweep period, so a silent client disappears after 30 to about 60
// seconds. Seen 1 s after a sweep, it is 29 s old at the next and stays, then 59 s old at the one
// after and goes.
constexpr auto kClientTimeout = std::chrono::seconds(30);

// The host of "host:port" / "[host]:port"; "" when it does not split.
std::string splitHost(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    const std::size_t close = addr.find(']');
    // The bracket must close and be followed by a colon: "[fe80::1]:80" gives "fe80::1", while
    // "[fe80::1]" gives "".
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return {};
    return std::string(addr.substr(1, close - 1));
  }
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return {};
  const std::string_view host = addr.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return {};  // "too many colons"
  return std::string(host);
}
}  // namespace

// Only the wall-clock time goes out; the steady time has no meaning outside this process.
Json toJson(const ClientInfo& c) {
  Json j = Json::object();
  j["ip"] = c.IP;
  j["lastActive"] = rfc3339(c.LastActive);
  return j;
}

// The key is the host without its port, so several connections of one device count as one client.
// An address that does not split is used whole, and an empty one is not recorded.
void App::recordClient(const http::Request& r) {
  std::string addr = splitHost(r.remoteAddr);
  if (addr.empty()) addr = r.remoteAddr;
  if (addr.empty()) return;
  std::unique_lock lock(clientsMutex);
  ClientInfo info{addr, std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
  // Known clients are renewed before the size check, so a full table does not drop anyone for a
  // peer it already holds.
  if (const auto it = clients.find(addr); it != clients.end()) {
    it->second = std::move(info);
    return;
  }
  if (clients.size() >= kClientTableLimit) {
    // Full: the address seen longest ago makes room (a scan of at most kClientTableLimit entries).
    const auto oldest = std::min_element(clients.begin(), clients.end(), [](const auto& a, const auto& b) {
      return a.second.activeMono < b.second.activeMono;
    });
    clients.erase(oldest);
  }
  clients.emplace(addr, std::move(info));
}

// Takes the time as an argument, so the caller decides what counts as now. An entry exactly 30 s
// old stays.
void App::sweepClients(std::chrono::steady_clock::time_point now) {
  std::unique_lock lock(clientsMutex);
  std::erase_if(clients, [&](const auto& entry) { return now - entry.second.activeMono > kClientTimeout; });
}

// Never returns, so it needs a thread of its own.
void App::cleanOldClients() {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // Counts on from the previous deadline, not from the end of the sweep, so the time a sweep
    // takes does not add up as drift.
    next += kClientTimeout;
    std::this_thread::sleep_until(next);
    sweepClients(std::chrono::steady_clock::now());
  }
}

// Returns copies, so the caller may use them without the lock. This computer's own addresses are
// filtered here on reading; they still take up entries in the table.
std::vector<ClientInfo> App::GetClients() const {
  std::shared_lock lock(clientsMutex);
  const std::string own = GetLocalIP();
  std::vector<ClientInfo> out;
  out.reserve(clients.size());
  for (const auto& [ip, info] : clients) {
    if (info.IP == "127.0.0.1" || info.IP == "::1" || info.IP == own) continue;
    out.push_back(info);
  }
  return out;
}

}  // namespace qv
