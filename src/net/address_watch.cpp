#include "net/address_watch.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <utility>

namespace qv {

namespace {

// How often the thread looks at its stop request while nothing happens.
constexpr int kStopPollMs = 200;
// Changes come in bursts (an address, then its routes): they are read as one after this calm.
// At most kSettleRounds of them, so a link that never stops changing still gets read.
constexpr int kSettleMs = 150;
constexpr int kSettleRounds = 6;

// Reads whatever is queued without blocking; true when anything was.
bool drain(int fd) {
  std::array<char, 16 * 1024> buf;
  bool any = false;
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    // ENOBUFS: the kernel dropped messages; a refresh reads everything anyway.
    if (n > 0 || (n < 0 && errno == ENOBUFS)) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return any;
  }
}

}  // namespace

AddressWatch::AddressWatch(AddressBook& book, Changed changed) : book_(book), changed_(std::move(changed)) {}

AddressWatch::~AddressWatch() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

Status AddressWatch::start() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return Error::fromErrno("rtnetlink: socket", errno);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    return Error::fromErrno("rtnetlink: bind", errno);
  // What changed between the book's first read and the subscription is caught by this refresh.
  if (book_.refresh() && changed_) changed_();
  socket_ = std::move(fd);
  thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop), socket_.get()); });
  return {};
}

void AddressWatch::run(std::stop_token stop, int fd) {
  while (!stop.stop_requested()) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kStopPollMs);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    if (!drain(fd)) {
      // An error the socket keeps reporting would wake the poll at once, again and again.
      if ((p.revents & (POLLERR | POLLNVAL)) != 0) ::poll(nullptr, 0, kStopPollMs);
      continue;
    }
    // Let the rest of the burst arrive, then read the system once.
    pollfd settle{fd, POLLIN, 0};
    for (int i = 0; i < kSettleRounds && !stop.stop_requested() && ::poll(&settle, 1, kSettleMs) > 0; ++i) {
      drain(fd);
    }
    if (book_.refresh() && changed_) changed_();
  }
}

}  // namespace qv
