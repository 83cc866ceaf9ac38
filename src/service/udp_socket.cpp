/*
 * Shuts the socket down at most once; the destructor alone releases the descriptor.
 */
#include "service/udp_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace qv {

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

void UdpSocket::close() {
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace qv
