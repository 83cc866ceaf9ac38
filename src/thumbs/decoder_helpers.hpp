#pragma once
// The program's side of the decoder sandbox: a Thumbnailer that hands each job to a quorvane-decode
// helper (one kind for pictures, one for videos) and waits for its answer within a wall-clock
// limit. Helpers are kept warm between jobs, a few per kind; one that crashes, hits a limit or runs
// late is killed and reaped, and the job is a failed one. The program itself never decodes.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/unique_fd.hpp"
#include "thumbs/thumbnailer.hpp"

namespace qv {

class DecoderHelpers final : public Thumbnailer {
 public:
  struct Limits {
    std::chrono::milliseconds wallClock{15000};  // per job, from sending it to the whole answer
    std::size_t warmPerKind = 2;                 // idle helpers kept per kind
  };
  // `helperPath`: the quorvane-decode program.
  DecoderHelpers(std::string helperPath, Limits limits) : path_(std::move(helperPath)), limits_(limits) {}
  ~DecoderHelpers() override = default;
  DecoderHelpers(const DecoderHelpers&) = delete;
  DecoderHelpers& operator=(const DecoderHelpers&) = delete;

  Result<Thumbnail> make(int fd, int width, MediaKind kind) override;

 private:
  // A running helper: killed and reaped when it goes.
  class Helper {
   public:
    Helper(pid_t pid, UniqueFd socket) : pid_(pid), socket_(std::move(socket)) {}
    Helper(Helper&& other) noexcept;
    Helper& operator=(Helper&& other) noexcept;
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;
    ~Helper() { end(); }
    [[nodiscard]] int socket() const { return socket_.get(); }
    // Whether it ended or wrote while idle (it must do neither).
    [[nodiscard]] bool stillIdle() const;
    // Kills and reaps it: its wait status, or -1 when it was not running.
    int end();

   private:
    pid_t pid_ = -1;
    UniqueFd socket_;
  };

  Result<Helper> spawn(bool video) const;
  Result<Helper> take(bool video);
  void giveBack(bool video, Helper helper);

  const std::string path_;
  const Limits limits_;
  std::mutex mutex_;    // the idle helpers and broken_
  std::string broken_;  // why helpers cannot start; once set, no more are tried
  std::vector<Helper> idlePictures_;
  std::vector<Helper> idleVideos_;
};

}  // namespace qv
