// Placeholder until the discovery responder lands.
#include "app/app.hpp"

namespace qv {
void App::startDiscoverServer() {}
}  // namespace qv
