#pragma once
// The two ways in to the endpoints: the LAN route table, and the window's fallback handler.

#include "http/http.hpp"
#include "http/origin.hpp"
#include "receivers/service_context.hpp"

namespace qv {

// Names under which a browser may reach the LAN listeners: an address, `localhost`, or this
// computer's own name (with or without ".local").
bool lanHostAllowed(const http::Authority& a);

// Every LAN endpoint behind the Host check and the CORS wrapper. /upload, /tus/, /health and
// /api/info note the client that called.
http::Handler lanRoutes(ServiceContext& ctx);

// What the window's UI origin serves besides its page: received files under "/files/" (the log
// included), their thumbnails under "/thumbs/" and the QR image; every other path is not found.
http::Handler windowFallbackHandler(ServiceContext& ctx);

}  // namespace qv
