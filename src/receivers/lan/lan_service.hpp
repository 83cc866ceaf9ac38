#pragma once
// The HTTP service on the LAN: the engine's options for it and its run.

#include <cstdint>
#include <string_view>

#include "core/log.hpp"
#include "http/http.hpp"

namespace qv {

// The engine's limits as they are, its notes going to `log` one line each.
http::ServerOptions lanServerOptions(Log& log);

// Listens on every address at `port` and serves until the server is closed (the HTTP worker);
// logs where it listens and any failure ("HTTP error: …").
void serveLan(http::Server& server, std::int64_t port, std::string_view advertised, Log& log);

}  // namespace qv
