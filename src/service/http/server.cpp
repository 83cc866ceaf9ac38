// Placeholder until the engine lands.
#include "service/http/http.hpp"

namespace qv::http {
struct Server::Impl {};
Server::Server(Handler, ServerOptions) {}
Server::~Server() = default;
// Fails at once, so App::startHTTPServer() skips serve() and logs this message after "HTTP error:
// ".
Status Server::listen(std::string_view, std::uint16_t) { return Error{"not built yet", {}}; }
std::uint16_t Server::port() const { return 0; }
Status Server::serve() { return Error{"not built yet", {}}; }
void Server::close() {}
}  // namespace qv::http
