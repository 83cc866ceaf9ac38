// Placeholder until the upload endpoint lands.
#include "app/app.hpp"

namespace qv {
void App::handleUpload(http::Response&, http::Request&) {}
}  // namespace qv
