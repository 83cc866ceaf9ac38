#pragma once
// The one answer every way in gives to new uploads while the user has paused receiving
// (ServiceContext::paused). Reads, listings and uploads already under way are not affected.

#include <string_view>

#include "http/http.hpp"

namespace qv {

inline constexpr std::string_view kPausedMessage = "Quorvane 已暂停接收，请稍后再试";
// A pause is a person's choice, not a passing load: a minute is soon enough to try again.
inline constexpr int kPausedRetrySeconds = 60;

// `status` (503 unless the peer's protocol needs another) with kPausedMessage as the plain-text
// error reply; a 503 carries Retry-After. Written before any byte of the body is read: the engine
// then drains a short body or closes the connection after the reply.
void refusePaused(http::Response& w, int status = 503);

}  // namespace qv
