// Placeholder until the status page lands.
#include "app/app.hpp"

namespace qv {
void App::handleStatusPage(http::Response&, http::Request&) {}
}  // namespace qv
