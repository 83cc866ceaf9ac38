/*
 * Refuses an upload while paused; Retry-After is set before httpError writes the reply.
 */
#include "receivers/paused.hpp"

#include <string>

#include "http/routing.hpp"

namespace qv {

void refusePaused(http::Response& w, int status) {
  if (status == 503) w.headers().set("Retry-After", std::to_string(kPausedRetrySeconds));
  http::httpError(w, kPausedMessage, status);
}

}  // namespace qv
