#include "receivers/lan/lan_service.hpp"

#include <string>

#include "core/text.hpp"

namespace qv {

http::ServerOptions lanServerOptions(Log& log) {
  http::ServerOptions options;
  // The engine's notes may quote what a peer sent: one line each, like every logged value.
  options.log = [&log](std::string_view note) { log.print(text::logValue(note)); };
  return options;
}

void serveLan(http::Server& server, std::int64_t port, std::string_view advertised, Log& log) {
  log.printf("HTTP server listening on :{}", port);
  log.printf("IP地址: {}", advertised);
  Status st = port > 0 && port <= 65535
                  ? server.listen("", static_cast<std::uint16_t>(port))
                  : Status(Error{"listen tcp :" + std::to_string(port) + ": invalid port", {}});
  if (st) st = server.serve();
  if (!st) log.printf("HTTP error: {}", st.error().message);
}

}  // namespace qv
