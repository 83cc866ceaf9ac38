#pragma once
// A connection's socket as the streams the engine reads and writes through on a handler's thread.
// Blocking calls wait with poll() and fail with timed_out once no byte moved for the stall time-out:
// Asio's own blocking operations on a socket in its internal non-blocking mode would wait for ever.
// Included by the engine's files only (engine.hpp).

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "http/wire.hpp"

namespace qv::http {

namespace detail {

// Fills `iov` with the non-empty buffers of `buffers` (at most 16); their number.
template <class Buffers>
int toIovec(const Buffers& buffers, iovec (&iov)[16]) {
  int count = 0;
  for (auto it = boost::asio::buffer_sequence_begin(buffers);
       it != boost::asio::buffer_sequence_end(buffers) && count < 16; ++it) {
    const auto b = *it;
    if (b.size() == 0) continue;
    iov[count++] = iovec{const_cast<void*>(static_cast<const void*>(b.data())), b.size()};
  }
  return count;
}

using Clock = std::chrono::steady_clock;

// How long a blocking call may wait now: `stall`, cut short by `deadline` (max: none).
inline std::chrono::milliseconds waitLimit(std::chrono::milliseconds stall, Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return stall;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return std::clamp(left, std::chrono::milliseconds::zero(), stall);
}

// One recvmsg or sendmsg that moves at least a byte, waiting up to `stall` for the socket, and not
// past `deadline`.
template <class Buffers>
std::size_t transferSome(int fd, const Buffers& buffers, bool reading, std::chrono::milliseconds stall,
                         boost::system::error_code& ec,
                         Clock::time_point deadline = Clock::time_point::max()) {
  iovec iov[16];
  const int count = toIovec(buffers, iov);
  ec = {};
  if (count == 0) return 0;
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<std::size_t>(count);
  for (;;) {
    const ssize_t n =
        reading ? ::recvmsg(fd, &msg, MSG_DONTWAIT) : ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0 && reading) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = boost::system::error_code(errno, boost::system::system_category());
      return 0;
    }
    // A socket shut down by close() wakes the wait and reports its state at the next call.
    if (!waitReady(fd, reading ? POLLIN : POLLOUT, waitLimit(stall, deadline))) {
      ec = boost::asio::error::timed_out;
      return 0;
    }
  }
}

}  // namespace detail

// A plain HTTP body of known length, read from the socket straight into the caller's buffer: no
// copy through the parser's buffer, and reads as large as the caller's. While it waits it sets
// SO_RCVLOWAT, so the kernel wakes it (and the reactor that watches the socket) once a good piece
// has arrived rather than for every segment. Stalls are still seen: the wait comes back every
// kSlice to take what is there, however little.
class PlainBodyReader {
 public:
  static constexpr int kWakeAfter = 256 * 1024;
  static constexpr std::chrono::milliseconds kSlice{250};

  // `length`: the body bytes still to come.
  PlainBodyReader(int fd, std::chrono::milliseconds stall, std::uint64_t length)
      : fd_(fd), stall_(stall), left_(length) {}
  PlainBodyReader(const PlainBodyReader&) = delete;
  PlainBodyReader& operator=(const PlainBodyReader&) = delete;
  ~PlainBodyReader() { lowWater(1); }

  [[nodiscard]] std::uint64_t left() const { return left_; }

  // Takes up to `n` body bytes from `from` (what the header read took ahead); the number taken.
  std::size_t takeBuffered(const char* from, std::size_t n, char* to, std::size_t room) {
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>({n, room, left_}));
    std::memcpy(to, from, k);
    advance(k);
    return k;
  }

  // At least one byte into `to` (0 once the body is complete); eof when the peer closed early,
  // timed_out after `stall` without a byte or once `deadline` passed.
  std::size_t read(char* to, std::size_t room, boost::system::error_code& ec,
                   detail::Clock::time_point deadline = detail::Clock::time_point::max()) {
    ec = {};
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room, left_));
    if (want == 0) return 0;
    auto waited = std::chrono::milliseconds::zero();
    for (;;) {
      const ssize_t n = ::recv(fd_, to, want, MSG_DONTWAIT);
      if (n > 0) {
        advance(static_cast<std::size_t>(n));
        return static_cast<std::size_t>(n);
      }
      if (n == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
      }
      const auto left = detail::waitLimit(stall_ - waited, deadline);
      if (left <= std::chrono::milliseconds::zero()) {
        ec = boost::asio::error::timed_out;
        return 0;
      }
      lowWater(static_cast<int>(std::min<std::size_t>(want, kWakeAfter)));
      const auto slice = std::min(kSlice, left);
      // A socket shut down by abort() wakes the wait and reads 0 next.
      if (!waitReady(fd_, POLLIN, slice)) waited += slice;
    }
  }

 private:
  void advance(std::size_t n) {
    left_ -= n;
    if (left_ == 0) lowWater(1);  // before the connection waits for its next request
  }
  void lowWater(int bytes) {
    if (bytes == lowWater_) return;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0) lowWater_ = bytes;
  }

  int fd_;
  std::chrono::milliseconds stall_;
  std::uint64_t left_;
  int lowWater_ = 1;
};

// The socket as a Beast SyncReadStream, for plain HTTP bodies.
class StallingReader {
 public:
  StallingReader(int fd, std::chrono::milliseconds stall) : fd_(fd), stall_(stall) {}

  // Reads that wait end at `at` (the body's pace), or after the stall time-out if that comes first.
  void setDeadline(detail::Clock::time_point at) { deadline_ = at; }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    return detail::transferSome(fd_, buffers, true, stall_, ec, deadline_);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);  // unused by Beast's error_code overloads
    return n;
  }

 private:
  int fd_;
  std::chrono::milliseconds stall_;
  detail::Clock::time_point deadline_ = detail::Clock::time_point::max();
};

// The layer under a server's TLS stream (asio::ssl::stream<TlsTransport>). Its asynchronous
// operations are the socket's own: the handshake, header reads and the closing run on the I/O
// thread. Its blocking ones serve bodies and replies on a handler's thread, with the stall
// deadline. The TLS stream asks for one record (17 KiB) at a time; blocking reads take up to
// kReadAhead from the socket at once and hand it out from there, so a large body costs a few
// large reads rather than one per record.
class TlsTransport {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using lowest_layer_type = socket_type::lowest_layer_type;

  static constexpr std::size_t kReadAhead = 64 * 1024;

  TlsTransport(socket_type& socket, std::chrono::milliseconds stall)
      : socket_(&socket), fd_(socket.native_handle()), stall_(stall) {}
  TlsTransport(TlsTransport&&) noexcept = default;

  executor_type get_executor() { return socket_->get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_->lowest_layer(); }
  [[nodiscard]] const lowest_layer_type& lowest_layer() const { return socket_->lowest_layer(); }

  // From now on asynchronous reads end at once with eof: closing sends close_notify without
  // waiting for (or decrypting anything up to) the peer's own.
  void endReads() { readsEnded_ = true; }
  // Blocking reads that wait end at `at` (the body's pace), or after the stall time-out if that comes
  // first. Handler thread only.
  void setReadDeadline(detail::Clock::time_point at) { readDeadline_ = at; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (!readsEnded_ && aheadBegin_ == aheadEnd_) {
            ahead_.reset();  // between requests an idle connection keeps no read-ahead memory
            socket_->async_read_some(b, std::move(handler));
            return;
          }
          // What a blocking read took ahead of the stream (the next request's first bytes), or eof.
          boost::system::error_code ec;
          std::size_t n = 0;
          if (readsEnded_) {
            ec = boost::asio::error::eof;
          } else {
            n = takeAhead(b);
          }
          auto ex = boost::asio::get_associated_executor(handler, socket_->get_executor());
          boost::asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token, buffers);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return socket_->async_write_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    if (aheadBegin_ == aheadEnd_) {
      if (boost::asio::buffer_size(buffers) == 0) return 0;
      if (!ahead_) ahead_ = std::make_unique<char[]>(kReadAhead);
      aheadBegin_ = aheadEnd_ = 0;
      aheadEnd_ = detail::transferSome(fd_, boost::asio::buffer(ahead_.get(), kReadAhead), true, stall_, ec,
                                       readDeadline_);
      if (ec) return 0;
    }
    return takeAhead(buffers);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    return detail::transferSome(fd_, buffers, false, stall_, ec);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  template <class Buffers>
  std::size_t takeAhead(const Buffers& buffers) {
    const std::size_t n = boost::asio::buffer_copy(
        buffers, boost::asio::buffer(ahead_.get() + aheadBegin_, aheadEnd_ - aheadBegin_));
    aheadBegin_ += n;
    return n;
  }

  socket_type* socket_;
  int fd_;
  std::chrono::milliseconds stall_;
  // Bytes read from the socket and not yet passed up: ahead_[aheadBegin_, aheadEnd_).
  std::unique_ptr<char[]> ahead_;
  std::size_t aheadBegin_ = 0;
  std::size_t aheadEnd_ = 0;
  bool readsEnded_ = false;  // I/O thread only
  detail::Clock::time_point readDeadline_ = detail::Clock::time_point::max();
};

}  // namespace qv::http
