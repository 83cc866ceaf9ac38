// Announcing the HTTP service by mDNS beside the LAN service.
#include <chrono>

#include "app/app.hpp"
#include "net/local_address.hpp"

namespace qv {

void App::startMdns() {
  Result<std::unique_ptr<MdnsPublisher>> started =
      MdnsPublisher::start(log_, deviceName(), static_cast<std::uint16_t>(port_.load()),
                           [this](const std::string& url) { emit("mdnsChanged", Json::array({url})); });
  if (!started) {
    log_.printf("{}", started.error().message);
    return;
  }
  mdns_ = std::move(*started);
  // A running daemon answers in milliseconds; the start lines then carry the .local address.
  mdns_->waitFirstAnswer(std::chrono::seconds(1));
}

}  // namespace qv
