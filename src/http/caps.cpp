// The caps: descriptors, addresses and networks, and which connection makes room for a newcomer.
#include "http/caps.hpp"

#include <algorithm>

#include "http/engine.hpp"

namespace qv::http::engine {

namespace {

// The rest of the process: log, listeners, UDP, the window's toolkit and the UI origin's connections.
constexpr std::size_t kReservedFds = 512;
// What one handler may hold open besides its socket: upload temp file, two folder descriptors of a
// path walk, a file being served.
constexpr std::size_t kFdsPerHandler = 4;
// Whatever the descriptor limit: past this many open connections memory, not descriptors, would run
// out, and 128 busy peers at the per-address cap are more than any home or office network holds.
constexpr std::size_t kConnectionCeiling = 8192;
// A repeated note (refused connections, accept failures) is written at most this often.
constexpr std::chrono::seconds kNoteEvery{60};

std::size_t countOf(const std::unordered_map<std::string, std::size_t>& counts, const std::string& key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

void countOut(std::unordered_map<std::string, std::size_t>& counts, const std::string& key) {
  if (auto it = counts.find(key); it != counts.end() && --it->second == 0) counts.erase(it);
}

}  // namespace

std::size_t connectionCap(std::size_t fileLimit, std::size_t handlers) {
  if (fileLimit <= kReservedFds) return 1;
  const std::size_t room = fileLimit - kReservedFds;
  const std::size_t allHandled = room / (1 + kFdsPerHandler);
  const std::size_t lanesHandled = room > handlers * kFdsPerHandler ? room - handlers * kFdsPerHandler : 0;
  return std::min(kConnectionCeiling, std::max<std::size_t>({1, allHandled, lanesHandled}));
}

std::optional<std::string> NoteLimiter::pass(std::string text) {
  const auto now = std::chrono::steady_clock::now();
  if (now < next_) {
    ++held_;
    return std::nullopt;
  }
  next_ = now + kNoteEvery;
  if (held_ > 0) text += " (" + std::to_string(held_) + " more since the last note)";
  held_ = 0;
  return text;
}

std::string peerKey(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

std::string networkKey(const asio::ip::address& a) {
  if (a.is_v4() || a.to_v6().is_v4_mapped()) {
    auto bytes = a.is_v4() ? a.to_v4().to_bytes()
                           : asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_bytes();
    bytes[3] = 0;
    return asio::ip::address_v4(bytes).to_string() + "/24";
  }
  auto bytes = a.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes, a.to_v6().scope_id()).to_string() + "/64";
}

// Counts a new connection in, unless a cap keeps it out. Once the shared part of the cap is full, the
// keep-alive connection idle the longest makes room; with none idle, only an address that holds few
// may take a kept place. I/O thread.
bool Engine::admit(Conn& c, const PeerId& who) {
  for (bool triedIdle = false;; triedIdle = true) {
    {
      std::lock_guard lock(mu);
      if (closed) return false;
      const std::size_t held = countOf(perPeer, who.address);
      const bool few = held < opts.fewPerPeer;
      if (held >= opts.maxPerPeer) return false;
      if (!few && countOf(perNetwork, who.network) >= opts.maxPerNetwork) return false;
      const std::size_t open = sockets.size();
      if (open < sharedConnections || (triedIdle && few && open < maxConnections)) {
        ++perPeer[who.address];
        ++perNetwork[who.network];
        c.id = nextId++;
        c.peer = who;
        c.admitted = true;
        sockets.emplace(c.id, c.fd);
        return true;
      }
      if (triedIdle) return false;
    }
    if (closeOldestIdle()) {
      if (auto text = refusedNote.pass("http: connection limit near (" + std::to_string(maxConnections) +
                                       " in all); closing the longest idle keep-alive connections")) {
        note(*text);
      }
    }
  }
}

// Closes the keep-alive connection that has waited longest for its next request; false when none
// waits. Its wait then ends with an error and finds the connection done. I/O thread.
bool Engine::closeOldestIdle() {
  while (!idle.empty()) {
    auto oldest = idle.front().lock();
    idle.pop_front();
    if (!oldest) continue;
    oldest->idleEntry.reset();
    finish(*oldest);
    return true;
  }
  return false;
}

// True when the connection's address holds few connections: its requests may use the lanes' reserve.
bool Engine::holdsFew(const Conn& c) {
  std::lock_guard lock(mu);
  return countOf(perPeer, c.peer.address) <= opts.fewPerPeer;
}

// Counts a connection out; before its descriptor is closed, so close() never shuts a reused number.
void Engine::release(Conn& c) {
  std::lock_guard lock(mu);
  if (!c.admitted) return;
  c.admitted = false;
  sockets.erase(c.id);
  countOut(perPeer, c.peer.address);
  countOut(perNetwork, c.peer.network);
}

}  // namespace qv::http::engine
