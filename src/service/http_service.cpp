// Placeholder until the HTTP service lands.
#include "app/app.hpp"

namespace qv {
void App::startHTTPServer() {}
http::Handler App::routes() { return {}; }
void App::handleFiles(http::Response&, http::Request&) {}
}  // namespace qv
