#pragma once
// What the program and its decoder helper (quorvane-decode) say over their socket pair. A job is one
// message: the width, the kind the file's name gives, and the file's descriptor (SCM_RIGHTS); the
// answer is a fixed header and the picture's bytes, or an error's text. The helper never gets a path.

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/result.hpp"
#include "core/unique_fd.hpp"
#include "thumbs/thumbnailer.hpp"

namespace qv::decode_wire {

// Larger answers are taken for a broken helper.
inline constexpr std::uint32_t kMaxAnswerBytes = 32U << 20;

struct Job {
  UniqueFd file;
  int width = 0;
  MediaKind kind = MediaKind::jpeg;
};

struct Answer {
  Result<Thumbnail> thumbnail = Error{"no answer", {}};
  bool retiring = false;  // the helper ends after this answer: do not send it another job
};

// The program's side.
Status sendJob(int socket, int file, int width, MediaKind kind);
// Waits until `deadline` at most; an error when the helper ended, broke the format or ran late.
Result<Answer> receiveAnswer(int socket, std::chrono::steady_clock::time_point deadline);

// The helper's side. Nothing when the program closed its end.
Result<std::optional<Job>> receiveJob(int socket);
Status sendAnswer(int socket, const Result<Thumbnail>& thumbnail, bool retiring);

}  // namespace qv::decode_wire
