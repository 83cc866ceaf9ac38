/*
 * Carries decode jobs and their results over a socket as fixed headers copied straight from
 * memory. sendJob and receiveJob exchange one header with a file descriptor attached; sendAnswer
 * and receiveAnswer exchange a header followed by as many bytes as it announces. Answers carry no
 * job number, so each must be read in full before the next one on that socket.
 */
#include "thumbs/decode_wire.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace qv::decode_wire {

namespace {

// Sent as raw memory, so both ends need the same layout: 4 + 1 + 3 bytes make 8 with no padding.
struct JobHeader {
  std::int32_t width;
  std::uint8_t kind;
  std::array<std::uint8_t, 3> unused;
};

struct AnswerHeader {
  std::uint8_t ok;
  std::uint8_t webp;
  std::uint8_t retiring;
  std::uint8_t unused;
  std::int32_t width;
  std::int32_t height;
  std::uint32_t length;
};

// The highest kind byte receiveJob accepts, checked before the byte is cast back to MediaKind.
constexpr auto kLastKind = static_cast<std::uint8_t>(MediaKind::asf);

// A stream socket may take only part of the data, so this loops until all is sent. MSG_NOSIGNAL
// turns a closed peer into an error instead of a SIGPIPE that would end the process.
Status sendAll(int socket, const void* data, std::size_t size) {
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(socket, at, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error::fromErrno("decoder socket", n < 0 ? errno : EPIPE);
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// The deadline is a fixed point in time and the remainder is worked out anew each round, so a peer
// sending one byte at a time cannot stretch the wait. A size of zero succeeds at once, even past
// the deadline.
Status receiveAll(int socket, void* data, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  auto* at = static_cast<char*>(data);
  while (size > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Milliseconds are cut off, not rounded: 0.9 ms left counts as 0 and ends the wait.
    if (left.count() <= 0) return Error{"the decoder ran out of time", {}};
    pollfd p{socket, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Error::fromErrno("decoder socket", errno);
    if (ready == 0) continue;
    const ssize_t n = ::recv(socket, at, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno("decoder socket", errno);
    if (n == 0) return Error{"the decoder ended", {}};
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// One job header with room for one passed descriptor: what sendJob writes and receiveJob reads.
struct JobMessage {
  // The message points at the caller's header and at this object's own members, so the header must
  // outlive it and copying is disabled.
  explicit JobMessage(JobHeader& job) : part{&job, sizeof job} {
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
  }
  JobMessage(const JobMessage&) = delete;
  JobMessage& operator=(const JobMessage&) = delete;

  iovec part;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  msghdr message{};
};

}  // namespace

Status sendJob(int socket, int file, int width, MediaKind kind) {
  JobHeader job{width, static_cast<std::uint8_t>(kind), {}};
  JobMessage wire(job);
  msghdr& message = wire.message;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &file, sizeof file);
  for (;;) {
    const ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    // The header and its descriptor must go out in one call; a short send is reported as an error,
    // not continued.
    if (n == static_cast<ssize_t>(sizeof job)) return {};
    if (n < 0 && errno == EINTR) continue;
    return Error::fromErrno("decoder socket", n < 0 ? errno : EPIPE);
  }
}

Result<Answer> receiveAnswer(int socket, std::chrono::steady_clock::time_point deadline) {
  AnswerHeader header{};
  if (Status got = receiveAll(socket, &header, sizeof header, deadline); !got) return got.error();
  // Checked before the buffer is allocated, so a bad length cannot claim up to 4 GiB.
  if (header.length > kMaxAnswerBytes) return Error{"the decoder's answer is too long", {}};
  std::string bytes(header.length, '\0');
  if (Status got = receiveAll(socket, bytes.data(), bytes.size(), deadline); !got) return got.error();
  Answer answer;
  answer.retiring = header.retiring != 0;
  // A failed decode is still a successful receive: the text goes into answer.thumbnail, and the
  // caller still learns whether the helper is retiring.
  if (header.ok == 0) {
    answer.thumbnail = Error{std::move(bytes), {}};
    return answer;
  }
  Thumbnail thumb;
  thumb.bytes = std::move(bytes);
  thumb.width = header.width;
  thumb.height = header.height;
  thumb.contentType = header.webp != 0 ? "image/webp" : "image/jpeg";
  thumb.extension = header.webp != 0 ? ".webp" : ".jpg";
  answer.thumbnail = std::move(thumb);
  return answer;
}

Result<std::optional<Job>> receiveJob(int socket) {
  JobHeader job{};
  JobMessage wire(job);
  msghdr& message = wire.message;
  ssize_t n = 0;
  while ((n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (n == 0) return std::optional<Job>();
  if (n < 0) return Error::fromErrno("job socket", errno);
  Job out;
  // The descriptor is taken into out before the job is checked, so the error return below releases
  // it as well.
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
      out.file.reset(fd);
    }
  }
  if (n != static_cast<ssize_t>(sizeof job) || !out.file || job.kind > kLastKind)
    return Error{"a malformed job", {}};
  out.width = job.width;
  out.kind = static_cast<MediaKind>(job.kind);
  return std::optional<Job>(std::move(out));
}

Status sendAnswer(int socket, const Result<Thumbnail>& thumbnail, bool retiring) {
  AnswerHeader header{};
  header.retiring = retiring ? 1 : 0;
  const std::string& bytes = thumbnail ? thumbnail->bytes : thumbnail.error().message;
  // An error text over the limit is cut to 32 MiB (33,554,432 bytes); a picture cannot be cut, so
  // an error replaces it below.
  header.length = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), kMaxAnswerBytes));
  if (thumbnail) {
    // Recurses once at most, since the call passes an error and skips this branch.
    if (bytes.size() > kMaxAnswerBytes) return sendAnswer(socket, Error{"thumbnail too large", {}}, retiring);
    header.ok = 1;
    // Only this flag travels; receiveAnswer rebuilds both the extension and the content type from
    // it.
    header.webp = thumbnail->extension == ".webp" ? 1 : 0;
    header.width = thumbnail->width;
    header.height = thumbnail->height;
  }
  if (Status sent = sendAll(socket, &header, sizeof header); !sent) return sent;
  return sendAll(socket, bytes.data(), header.length);
}

}  // namespace qv::decode_wire
