/*
 * Tries one IPv6 socket that also takes IPv4 and falls back to plain IPv4 only when the system
 * lacks the IPv6 address family. Either socket is then moved through the same bind step, which
 * hands it back or returns the bind error.
 */
#include "core/socket.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace qv {

namespace {

Result<UniqueFd> bindTo(UniqueFd fd, const sockaddr* addr, socklen_t len, bool reuseAddress) {
  // The option has to be set before bind, which is where the address conflict is checked.
  if (reuseAddress) {
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  if (::bind(fd.get(), addr, len) != 0) return Error::fromErrno("bind", errno);
  return fd;
}

}  // namespace

Result<UniqueFd> bindEveryAddress(int type, std::uint16_t port, bool reuseAddress) {
  UniqueFd fd(::socket(AF_INET6, type | SOCK_CLOEXEC, 0));
  if (fd) {
    const int off = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_any;
    return bindTo(std::move(fd), reinterpret_cast<const sockaddr*>(&a), sizeof a, reuseAddress);
  }
  // Another failure, such as running out of descriptors, is reported at once instead of being
  // hidden by an IPv4 attempt.
  if (errno != EAFNOSUPPORT) return Error::fromErrno("socket", errno);
  fd.reset(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (!fd) return Error::fromErrno("socket", errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  return bindTo(std::move(fd), reinterpret_cast<const sockaddr*>(&a), sizeof a, reuseAddress);
}

}  // namespace qv
