// Server (http.hpp): its life and its close. How the engine works is told in engine.hpp.
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "http/engine.hpp"

namespace qv::http {

void engine::Engine::close() {
  std::lock_guard lock(mu);
  if (closed) return;
  closed = true;
  // shutdown(2) wakes every thread blocked on these sockets, handlers included; the descriptors
  // themselves are closed by their owners.
  if (listenFd >= 0) ::shutdown(listenFd, SHUT_RDWR);
  for (const auto& [id, fd] : sockets) ::shutdown(fd, SHUT_RDWR);
  io.stop();
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

Server::~Server() {
  impl_->close();
  impl_.reset();
}

std::uint16_t Server::port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

Status Server::serve() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return {};
    if (!s.acceptor) return Error{"http: server not listening", {}};
  }
  boost::asio::co_spawn(s.io, s.acceptLoop(), boost::asio::detached);
  s.io.run();
  if (s.isClosed()) return {};
  if (s.serveError) return Error::fromCode("accept tcp", s.serveError);
  return Error{"http: server stopped", {}};
}

void Server::close() {
  impl_->close();
}

}  // namespace qv::http
