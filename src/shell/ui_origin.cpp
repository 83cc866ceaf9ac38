#include "shell/ui_origin.hpp"

#include <cctype>

#include "core/embedded_files.hpp"
#include "core/page_text.hpp"
#include "core/text.hpp"
#include "http/routing.hpp"
#include "shell/bridge.hpp"

namespace qv::shell {

namespace {

constexpr std::string_view kCallPrefix = "/_bridge/call/";
constexpr std::string_view kEventsPath = "/_bridge/events";
constexpr std::size_t kCallBodyLimit = 1 << 20;
// Connections to the UI origin: the window's page keeps a few plus one event stream per open page;
// room for a few reloads.
constexpr std::size_t kUiConnections = 32;

std::size_t findIgnoreCase(std::string_view hay, std::string_view needle, std::size_t from = 0) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    if (text::equalsIgnoreAsciiCase(hay.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

void forbid(http::Response& w) {
  http::httpError(w, "forbidden", 403);
}

// A launch address that was used already, or never made: the one line tells how to get another.
void refuseLaunchAddress(http::Response& w) {
  http::httpError(w, "此链接只能打开一次。运行 quorvane --page 获取新链接。", 403);
}

bool isPageDocument(const http::Request& r) {
  return r.path.empty() || r.path.ends_with('/') || r.path.ends_with("/index.html");
}

}  // namespace

// Compiled in from frontend/bridge/bridge.js.
std::string_view bridgeScript() {
  return embeddedFile("frontend/bridge/bridge.js");
}

std::string injectBridge(std::string_view html) {
  std::size_t at = 0;
  // Right after "<head ...>"; else after a leading doctype (a script before it would switch the
  // page to quirks mode); else at the very start, where the parser opens the head itself.
  for (std::size_t pos = findIgnoreCase(html, "<head"); pos != std::string_view::npos;
       pos = findIgnoreCase(html, "<head", pos + 1)) {
    const char after = pos + 5 < html.size() ? html[pos + 5] : '\0';
    if (after == '>' || after == '/' || std::isspace(static_cast<unsigned char>(after))) {
      const std::size_t close = html.find('>', pos);
      if (close != std::string_view::npos) at = close + 1;
      break;
    }
  }
  if (at == 0) {
    std::size_t start = 0;
    if (html.starts_with("\xEF\xBB\xBF")) start = 3;
    while (start < html.size() && std::isspace(static_cast<unsigned char>(html[start]))) ++start;
    if (findIgnoreCase(html.substr(start, 9), "<!doctype") == 0) {
      const std::size_t close = html.find('>', start);
      if (close != std::string_view::npos) at = close + 1;
    }
  }
  std::string out;
  const std::string_view script = bridgeScript();
  out.reserve(html.size() + script.size() + 20);
  out.append(html.substr(0, at));
  out.append("<script>");
  out.append(script);
  out.append("</script>");
  out.append(html.substr(at));
  return out;
}

struct UiOrigin::State {
  UiOriginOptions opt;
  std::atomic<std::uint16_t> port{0};

  void serve(http::Request& r, http::Response& w);
  bool hostAllowed(const http::Request& r, std::uint16_t p) const;
  void openSession(http::Request& r, http::Response& w, std::uint16_t p);
  void serveAsset(http::Request& r, http::Response& w);
  void serveCall(http::Request& r, http::Response& w);
  void serveEvents(http::Request& r, http::Response& w);
};

bool UiOrigin::State::hostAllowed(const http::Request& r, std::uint16_t p) const {
  const auto host = r.headers.get("Host");
  if (!host || p == 0) return false;
  const std::string suffix = ":" + std::to_string(p);
  return *host == "127.0.0.1" + suffix || *host == "localhost" + suffix;
}

void UiOrigin::State::serve(http::Request& r, http::Response& w) {
  const std::uint16_t p = port.load();
  // DNS rebinding: a foreign name that resolves to 127.0.0.1 still carries its own Host.
  if (!hostAllowed(r, p)) return forbid(w);
  // A page of another origin may send requests here (the browser attaches no cookie to them with
  // SameSite=Strict, but refuse them outright).
  if (const auto origin = r.headers.get("Origin");
      origin && *origin != "http://" + std::string(*r.headers.get("Host"))) {
    return forbid(w);
  }
  if (r.path == "/" && r.queryValue("session")) return openSession(r, w, p);
  if (!opt.session.admits(r, p)) return forbid(w);

  if (r.path.starts_with("/_bridge/")) {
    if (r.path == kEventsPath) {
      if (r.method != "GET") return http::httpError(w, "method not allowed", 405);
      return serveEvents(r, w);
    }
    if (r.path.starts_with(kCallPrefix)) {
      if (r.method != "POST") return http::httpError(w, "method not allowed", 405);
      return serveCall(r, w);
    }
    return http::notFound(w);
  }
  if (r.method == "GET") return serveAsset(r, w);
  opt.fallback(r, w);
}

void UiOrigin::State::openSession(http::Request& r, http::Response& w, std::uint16_t p) {
  const std::optional<std::string> given = r.queryValue("session");
  const std::optional<std::string> cookie = given ? opt.session.redeem(*given) : std::nullopt;
  if (!cookie) return refuseLaunchAddress(w);
  w.headers().set("Set-Cookie",
                  Session::cookieName(p) + "=" + *cookie + "; Path=/; HttpOnly; SameSite=Strict");
  w.headers().set("Cache-Control", "no-store");
  w.headers().set("Referrer-Policy", "no-referrer");
  http::redirect(w, "/", 303);
}

void UiOrigin::State::serveAsset(http::Request& r, http::Response& w) {
  Result<std::string_view> data = opt.assets.lookup(r.path);
  if (!data) {
    if (data.error().code == std::errc::no_such_file_or_directory) return opt.fallback(r, w);
    return http::httpError(w, data.error().message, 500);
  }
  const std::string name = AssetTree::resolve(r.path);
  std::string type = http::mimeTypeByExtension(name);
  if (type.empty()) type = http::sniffContentType(data->substr(0, 512));
  w.headers().set("Content-Type", type);
  w.headers().set("Cache-Control", "no-cache");
  if (isPageDocument(r)) {
    w.write(injectBridge(localizeHtml(*data, processLanguage())));
  } else {
    w.write(*data);
  }
}

void UiOrigin::State::serveCall(http::Request& r, http::Response& w) {
  const std::string method = r.path.substr(kCallPrefix.size());
  std::string body;
  char buf[16 * 1024];
  for (;;) {
    Result<std::size_t> n = r.body->read(buf);
    if (!n) return http::httpError(w, n.error().message, 400);
    if (*n == 0) break;
    body.append(buf, *n);
    if (body.size() > kCallBodyLimit) return http::httpError(w, "call arguments too large", 413);
  }
  BridgeReply reply = callBound(opt.bridge, method, body);
  Json out = Json::object();
  if (reply.result) {
    out["ok"] = std::move(*reply.result);
  } else {
    out["error"] = reply.result.error().message;
  }
  w.headers().set("Cache-Control", "no-store");
  if (!reply.reachedMethod) w.writeHeader(400);
  http::writeJSON(w, out);
}

void UiOrigin::State::serveEvents(http::Request&, http::Response& w) {
  std::unique_ptr<EventHub::Subscription> sub = opt.hub->subscribe();
  w.headers().set("Content-Type", "text/event-stream");
  w.headers().set("Cache-Control", "no-store");
  http::StreamWriter& out = w.startStream();
  if (!out.write("retry: 2000\n: connected\n\n")) return;
  for (;;) {
    std::optional<std::string> event = sub->next(opt.keepAlive);
    if (!event) return;
    // On an idle stream a comment line: a page that went away makes the write fail, which ends
    // this stream instead of leaving it waiting for ever.
    if (!out.write(event->empty() ? std::string_view(": keep-alive\n\n") : std::string_view(*event))) return;
  }
}

UiOrigin::UiOrigin(UiOriginOptions options) : state_(std::make_shared<State>()) {
  state_->opt = std::move(options);
}

UiOrigin::~UiOrigin() {
  close();
}

http::Handler UiOrigin::handler() const {
  return [state = state_](http::Request& r, http::Response& w) { state->serve(r, w); };
}

void UiOrigin::setPort(std::uint16_t port) {
  state_->port.store(port);
}

std::uint16_t UiOrigin::port() const {
  return state_->port.load();
}

std::string UiOrigin::sessionUrl() const {
  return "http://127.0.0.1:" + std::to_string(port()) + "/?session=" + state_->opt.session.launchToken();
}

Result<std::string> UiOrigin::freshSessionUrl() const {
  Result<std::string> token = state_->opt.session.mintLaunchToken();
  if (!token) return token.error();
  return "http://127.0.0.1:" + std::to_string(port()) + "/?session=" + *token;
}

Status UiOrigin::start() {
  http::ServerOptions limits;
  // Only the window connects, a few connections at a time; the cap keeps the descriptors a local
  // program could take here small.
  limits.maxConnections = kUiConnections;
  limits.maxPerPeer = kUiConnections;
  // A thread for every connection: an open event stream, which keeps its thread for as long as the
  // page lives, can never make a page request wait.
  limits.quickThreads = kUiConnections;
  limits.bodyThreads = kUiConnections;
  server_ = std::make_unique<http::Server>(handler(), std::move(limits));
  if (Status s = server_->listen("127.0.0.1", 0); !s) return s;
  setPort(server_->port());
  serveThread_ = std::thread([server = server_.get()] { (void)server->serve(); });
  return {};
}

void UiOrigin::close() {
  if (state_->opt.hub) state_->opt.hub->close();
  if (server_) server_->close();
  if (serveThread_.joinable()) serveThread_.join();
}

}  // namespace qv::shell
