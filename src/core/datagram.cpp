/*
 * Receives a datagram with its sender and the index of the interface it arrived on. The index
 * travels in control messages, so reportArrivalInterface() has to be called on the socket before
 * receiveDatagram() can find one.
 */
#include "core/datagram.hpp"

#include <netinet/in.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace qv {

Status reportArrivalInterface(int fd) {
  const int on = 1;
  // On an IPv6 socket this still reports for the IPv4 datagrams mapped into it.
  if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
    return Error::fromErrno("IP_PKTINFO", errno);
  sockaddr_storage self{};
  socklen_t len = sizeof self;
  // Only an IPv6 socket gets the second option; if its family cannot be read, the IPv4 setting
  // alone counts as success.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0 && self.ss_family == AF_INET6 &&
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0) {
    return Error::fromErrno("IPV6_RECVPKTINFO", errno);
  }
  return {};
}

ssize_t receiveDatagram(int fd, std::span<char> buf, int flags, Datagram& out) {
  // Room for one message of each family, aligned because the CMSG macros read headers in place.
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(in6_pktinfo))> control;
  iovec data{buf.data(), buf.size()};
  msghdr msg{};
  msg.msg_name = &out.from;
  msg.msg_namelen = sizeof out.from;
  msg.msg_iov = &data;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  const ssize_t n = ::recvmsg(fd, &msg, flags);
  out.fromLen = msg.msg_namelen;
  // Reset so that a reused Datagram does not keep the previous index.
  out.interfaceIndex = 0;
  if (n < 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      // Copied out because CMSG_DATA need not be aligned for the struct.
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      out.interfaceIndex = static_cast<unsigned>(info.ipi_ifindex);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      out.interfaceIndex = info.ipi6_ifindex;
    }
  }
  return n;
}

}  // namespace qv
