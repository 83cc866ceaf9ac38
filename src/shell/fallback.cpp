// Placeholder until the window shell lands.
#include "app/app.hpp"

namespace qv {
http::Handler App::assetFallbackHandler() { return {}; }
}  // namespace qv
