// Placeholder until the QR code lands.
#include "app/app.hpp"

namespace qv {
void App::handleQRCode(http::Response&, http::Request&) {}
}  // namespace qv
