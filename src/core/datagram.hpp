#pragma once
// Receiving a datagram together with the interface it came in on, so an answer can name the
// address of the network the sender is on.

#include <sys/socket.h>
#include <sys/types.h>

#include <span>

#include "core/result.hpp"

namespace qv {

struct Datagram {
  sockaddr_storage from{};
  socklen_t fromLen = 0;
  unsigned interfaceIndex = 0;  // 0: the system did not say
};

// Asks the system to report each datagram's arrival interface on `fd` (IPv4, or IPv6 with IPv4
// mapped in). Fails with "IP_PKTINFO: <reason>".
Status reportArrivalInterface(int fd);

// recvmsg(2) into `buf`, filling `out`; returns what recvmsg returns, errno as it left it.
ssize_t receiveDatagram(int fd, std::span<char> buf, int flags, Datagram& out);

}  // namespace qv
