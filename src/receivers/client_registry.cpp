/*
 * Remembers when each client address was last seen, keyed by host without the port. Writers take
 * mu_ exclusively and readers share it, so threads may mix calls. Lookups check no age: a stale
 * entry stays visible until sweep runs or a newcomer takes its place.
 */
#include "receivers/client_registry.hpp"

#include <algorithm>
#include <mutex>

namespace qv {

namespace {

std::string splitHost(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    const std::size_t close = addr.find(']');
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

std::string clientHost(std::string_view remoteAddr) {
  std::string host = splitHost(remoteAddr);
  return host.empty() ? std::string(remoteAddr) : host;
}

Json toJson(const ClientInfo& c) {
  Json j = Json::object();
  j["ip"] = c.ip;
  j["lastActive"] = rfc3339(c.lastActive);
  return j;
}

ClientRegistry::ClientRegistry(std::function<std::string()> ownAddress)
    : ownAddress_(std::move(ownAddress)) {}

void ClientRegistry::seen(std::string_view remoteAddr) {
  seen(remoteAddr, std::chrono::system_clock::now(), Clock::now());
}

void ClientRegistry::seen(std::string_view remoteAddr, WallTime wall, Clock::time_point mono) {
  const std::string addr = clientHost(remoteAddr);
  if (addr.empty()) return;
  std::unique_lock lock(mu_);
  ClientInfo info{addr, wall, mono};
  // Renewing comes before the size check, so a known client never pushes out another.
  if (const auto it = clients_.find(addr); it != clients_.end()) {
    it->second = std::move(info);
    return;
  }
  if (clients_.size() >= kClientTableLimit) {
    // Full: the address seen longest ago makes room (a scan of at most kClientTableLimit entries).
    const auto oldest = std::min_element(clients_.begin(), clients_.end(), [](const auto& a, const auto& b) {
      return a.second.activeMono < b.second.activeMono;
    });
    clients_.erase(oldest);
  }
  clients_.emplace(addr, std::move(info));
}

void ClientRegistry::sweep(Clock::time_point now) {
  std::unique_lock lock(mu_);
  // An entry exactly kClientTimeout old stays.
  std::erase_if(clients_, [&](const auto& entry) { return now - entry.second.activeMono > kClientTimeout; });
}

std::vector<ClientInfo> ClientRegistry::list() const {
  // Called before mu_ is taken, so a slow callback holds up no writer.
  const std::string own = ownAddress_ ? ownAddress_() : std::string();
  std::shared_lock lock(mu_);
  std::vector<ClientInfo> out;
  out.reserve(clients_.size());
  for (const auto& [ip, info] : clients_) {
    // This computer's own entries are hidden only here; size() and find() still see them.
    if (ip == "127.0.0.1" || ip == "::1" || (!own.empty() && ip == own)) continue;
    out.push_back(info);
  }
  return out;
}

std::size_t ClientRegistry::size() const {
  std::shared_lock lock(mu_);
  return clients_.size();
}

std::optional<ClientInfo> ClientRegistry::find(std::string_view ip) const {
  std::shared_lock lock(mu_);
  if (const auto it = clients_.find(std::string(ip)); it != clients_.end()) return it->second;
  return std::nullopt;
}

}  // namespace qv
