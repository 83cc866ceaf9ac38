#pragma once
// The request body as a handler reads it: on the handler's thread, straight from the socket (or the
// TLS stream) through the parser, under the stall time-out and the minimum body rate.

#include <atomic>
#include <cstddef>
#include <optional>
#include <span>

#include "http/engine.hpp"

namespace qv::http::engine {

class SocketBody final : public BodyReader {
 public:
  SocketBody(Conn& c, bool expectContinue);
  ~SocketBody() override;
  SocketBody(const SocketBody&) = delete;
  SocketBody& operator=(const SocketBody&) = delete;

  Result<std::size_t> read(std::span<char> buf) override;
  [[nodiscard]] std::optional<std::uint64_t> length() const override;
  void abort() override;

  [[nodiscard]] bool done() const { return plain_ ? plain_->left() == 0 : c_.parser->is_done(); }
  [[nodiscard]] bool failed() const { return failed_.has_value() || aborted_.load(); }
  // The client waits for "100 Continue" that was never sent: its body may or may not follow.
  [[nodiscard]] bool continuePending() const { return expectContinue_ && !continueSent_; }

  // Reads and drops up to `limit` more body bytes; true when the body ended within them.
  bool drain(std::size_t limit);

 private:
  Result<std::size_t> fail(Error e);
  // A plain HTTP body of known length bypasses the parser: what the header read took ahead is
  // handed out first, then the socket is read straight into `buf`.
  Result<std::size_t> readPlain(std::span<char> buf);
  // A wait that ended at the pace's deadline rather than after the stall time-out says so.
  [[nodiscard]] Error readError(const error_code& ec) const;

  Conn& c_;
  bool expectContinue_;
  StallingReader stream_;
  BodyPace pace_;
  bool continueSent_ = false;
  bool reserved_ = false;
  std::optional<PlainBodyReader> plain_;
  std::optional<Error> failed_;
  std::atomic<bool> aborted_{false};
};

}  // namespace qv::http::engine
