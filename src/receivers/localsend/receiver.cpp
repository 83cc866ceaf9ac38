#include "receivers/localsend/receiver.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/beneath.hpp"
#include "core/platform.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "files/naming.hpp"
#include "http/body_buffer.hpp"
#include "http/multipart.hpp"
#include "http/routing.hpp"
#include "inbox/upload_file.hpp"
#include "receivers/client_registry.hpp"
#include "receivers/lan/endpoints.hpp"
#include "receivers/lan/lan_receiver.hpp"
#include "receivers/lan/routes.hpp"
#include "receivers/paused.hpp"
#include "receivers/upload_space.hpp"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kV1 = "/api/localsend/v1/";
constexpr std::string_view kV2 = "/api/localsend/v2/";
// register bodies are a device description; prepare bodies may carry a preview per file.
constexpr std::size_t kRegisterBodyLimit = 64 * 1024;
constexpr std::size_t kPrepareBodyLimit = 16 * 1024 * 1024;
// Offered files looked up among the received ones per prepare-upload (each lookup lists a folder).
constexpr std::size_t kSkipChecksPerRequest = 256;
constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();

void refuse(http::Response& w, const localsend::Refusal& r) {
  http::httpError(w, r.message, r.status);
}

// The whole body, or 413 when it is longer than `limit` (then nullopt, the reply written).
std::optional<std::string> readSmallBody(http::Request& r, http::Response& w, std::size_t limit) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    Result<std::size_t> n = r.body->read(buf);
    if (!n) {
      http::httpError(w, "invalid body", 400);
      return std::nullopt;
    }
    if (*n == 0) return out;
    if (out.size() + *n > limit) {
      http::httpError(w, "body too large", 413);
      return std::nullopt;
    }
    out.append(buf, *n);
  }
}

void answerJson(http::Response& w, const Json& value) {
  http::writeJSON(w, value);
}

// register (both versions): the caller's description is checked, and our own answered.
void registerPeer(LocalSendContext& ctx, http::Request& r, http::Response& w, bool v1) {
  const std::optional<std::string> body = readSmallBody(r, w, kRegisterBodyLimit);
  if (!body) return;
  if (!localsend::parseDevice(*body)) return http::httpError(w, "invalid body", 400);
  answerJson(w, v1 ? localsend::infoJsonV1(ctx.device) : localsend::infoJson(ctx.device));
}

void info(LocalSendContext& ctx, http::Request&, http::Response& w, bool v1) {
  answerJson(w, v1 ? localsend::infoJsonV1(ctx.device) : localsend::infoJson(ctx.device));
}

// prepare-upload (v2) / send-request (v1): every file offered is accepted, but those received
// before. While paused the offer is declined (the protocol's 403) before its body or PIN is looked
// at; sessions accepted before the pause finish their files.
void prepare(LocalSendContext& ctx, http::Request& r, http::Response& w, bool v1) {
  if (ctx.service.paused.load()) return refusePaused(w, 403);
  const auto now = Clock::now();
  const std::string sender = clientHost(r.remoteAddr);
  if (!ctx.pin.empty()) {
    if (ctx.pinAttempts.blocked(sender, now)) return http::httpError(w, "too many requests", 429);
    // v1 has no way to send a PIN.
    const std::string given = v1 ? std::string() : r.queryValue("pin").value_or("");
    if (given.empty()) return http::httpError(w, "PIN required", 401);
    if (given.size() != ctx.pin.size() || CRYPTO_memcmp(given.data(), ctx.pin.data(), given.size()) != 0) {
      ctx.pinAttempts.failed(sender, now);
      return http::httpError(w, "invalid PIN", 401);
    }
    ctx.pinAttempts.succeeded(sender);
  }
  const std::optional<std::string> body = readSmallBody(r, w, kPrepareBodyLimit);
  if (!body) return;
  Result<localsend::PrepareRequest> request = localsend::parsePrepare(*body);
  if (!request) return http::httpError(w, "invalid body", 400);

  // Files the sender gave a digest for and that its folder holds already get no token. Each check
  // lists the folder (digests are cached, so a file is read once at most); past the budget the
  // files are simply received.
  const std::string tag = sanitizeTag(request->alias);
  std::size_t checks = 0;
  std::vector<localsend::OfferedFile> wanted;
  for (localsend::OfferedFile& f : request->files) {
    if (isSha256Hex(f.sha256) && checks++ < kSkipChecksPerRequest &&
        receivedFileWith(ctx.service, tag, f.size, f.sha256))
      continue;
    wanted.push_back(std::move(f));
  }
  const std::size_t offered = request->files.size();
  // The files wanted must fit above the free-space floor together; the protocol's refusal is 403.
  std::int64_t wantedBytes = 0;
  for (const localsend::OfferedFile& f : wanted) {
    const std::int64_t size = std::max<std::int64_t>(0, f.size);
    wantedBytes =
        size > kNoLimit - wantedBytes ? kNoLimit : wantedBytes + size;  // a peer's sizes may overflow
  }
  if (!wanted.empty()) {
    const Result<UniqueFd> root = openUploadFolder(ctx.service.uploadDir.load());
    if (root && !ctx.service.inbox.spaceFloor().roomFor(root->get(), wantedBytes))
      return refuseNoSpace(ctx.service, w, sender, 403);
    // The alias names the tag folder: a sender renaming itself must not make folders without end.
    // The protocol's answer to a sender asking too often is 429.
    if (root && !ctx.service.inbox.admitTag(root->get(), tag, sender))
      return http::httpError(w, kTooManyNewTags, 429);
  }
  Result<localsend::Sessions::Started, localsend::Refusal> started =
      ctx.sessions.start(sender, request->alias, std::move(wanted), now);
  if (!started) return refuse(w, started.error());
  ctx.service.log.printf("LocalSend 请求: from={} alias={} files={} accepted={}", sender, request->alias,
                         offered, started->tokens.size());
  if (started->tokens.empty()) {
    w.writeHeader(204);
    return;
  }
  Json files = Json::object();
  for (const auto& [id, token] : started->tokens) files[id] = token;
  if (v1) return answerJson(w, files);
  Json reply = Json::object();
  reply["sessionId"] = started->sessionId;
  reply["files"] = std::move(files);
  answerJson(w, reply);
}

// The body streamed into a temporary file; nothing stays of a body that does not arrive whole.
void upload(LocalSendContext& ctx, http::Request& r, http::Response& w, bool v1) {
  const std::optional<std::string> sessionId =
      v1 ? std::optional<std::string>("") : r.queryValue("sessionId");
  const std::optional<std::string> fileId = r.queryValue("fileId");
  const std::optional<std::string> token = r.queryValue("token");
  if (!sessionId || !fileId || !token) return http::httpError(w, "missing parameters", 400);

  auto& sessions = ctx.sessions;
  Result<localsend::Sessions::Ticket, localsend::Refusal> ticket =
      sessions.claim(*sessionId, *fileId, *token, clientHost(r.remoteAddr), Clock::now());
  if (!ticket) return refuse(w, ticket.error());
  // Until the file is published or given up, the ticket holds the file's slot.
  bool settled = false;
  const auto giveUp = [&](std::string_view message, int status) {
    if (!settled) sessions.fail(*ticket);
    settled = true;
    http::httpError(w, message, status);
  };

  const std::string dir = ctx.service.uploadDir.load();
  const Result<UniqueFd> root = openUploadFolder(dir);
  const std::int64_t keepFree = ctx.service.inbox.minFreeBytes();
  Result<UploadFile> file =
      root ? UploadFile::create(root->get(), {.keepFree = keepFree}) : Result<UploadFile>(root.error());
  const auto noSpace = [&] {
    if (!settled) sessions.fail(*ticket);
    settled = true;
    refuseNoSpace(ctx.service, w, clientHost(r.remoteAddr), 500);
  };
  if (file && !ctx.service.inbox.spaceFloor().roomFor(root->get(), ticket->file.size)) return noSpace();
  if (!file) return isNoSpace(file.error()) ? noSpace() : giveUp("create failed", 500);

  const std::span<char> buf = http::bodyBuffer();
  std::size_t filled = 0;
  auto notedBytes = Clock::now();
  for (;;) {
    Result<std::size_t> n = r.body->read(buf.subspan(filled));
    if (!n) return giveUp("body cut", 400);
    filled += *n;
    // Bytes keep the session from idling out; once a second is often enough to say so.
    if (*n > 0) {
      if (const auto now = Clock::now(); now - notedBytes >= std::chrono::seconds(1)) {
        sessions.moved(*ticket, now);
        notedBytes = now;
      }
    }
    // More than announced is refused at once rather than written to the end.
    if (file->size() + static_cast<std::int64_t>(filled) > ticket->file.size)
      return giveUp("size does not match", 400);
    if (filled >= http::kBodyWriteAtLeast || (*n == 0 && filled > 0)) {
      if (Status wrote = file->write({buf.data(), filled}); !wrote)
        return isNoSpace(wrote.error()) ? noSpace() : giveUp("write failed", 500);
      filled = 0;
    }
    if (*n == 0) break;
  }
  if (file->size() != ticket->file.size) return giveUp("size does not match", 400);

  const std::string tag = sanitizeTag(ticket->alias);
  // A link where the tag folder should be is refused, not followed.
  const Result<UniqueFd> tagDir = makeDirsBeneath(root->get(), tag);
  if (!tagDir) return giveUp("mkdir failed", 500);
  // On disk before the session counts it received; publishing then syncs nothing more.
  if (Status synced = file->sync(); !synced)
    return isNoSpace(synced.error()) ? noSpace() : giveUp("write failed", 500);
  settled = true;
  if (!sessions.complete(*ticket, Clock::now())) return http::httpError(w, "session ended", 409);

  const std::string name = http::clientFileName(ticket->file.fileName);
  Result<FileRecord, UploadError> published = ctx.service.inbox.store(
      {*file, dir, root->get(), tagDir->get(), tag, name, "", clientHost(r.remoteAddr)});
  if (!published) {
    const UploadFault fault = published.error().fault;
    if (fault == UploadFault::space) return refuseNoSpace(ctx.service, w, clientHost(r.remoteAddr), 500);
    return http::httpError(w, fault == UploadFault::create ? "create failed" : "write failed", 500);
  }
  w.writeHeader(200);
}

void cancel(LocalSendContext& ctx, http::Request& r, http::Response& w, bool v1) {
  const std::optional<std::string> sessionId =
      v1 ? std::optional<std::string>("") : r.queryValue("sessionId");
  if (!sessionId) return http::httpError(w, "missing parameters", 400);
  Result<void, localsend::Refusal> done =
      ctx.sessions.cancel(*sessionId, clientHost(r.remoteAddr), Clock::now());
  if (!done) return refuse(w, done.error());
  ctx.service.log.printf("LocalSend 会话已取消: from={}", clientHost(r.remoteAddr));
  w.writeHeader(200);
}

}  // namespace

// ---- PinAttempts ----

PinAttempts::Clock::duration PinAttempts::wait(int failures) {
  if (failures < kFree) return Clock::duration::zero();
  const int doublings = std::min(failures - kFree, 16);
  return std::min<Clock::duration>(std::chrono::seconds(1) * (1 << doublings), kLongestWait);
}

PinAttempts::Record& PinAttempts::recordOf(const std::string& ip, Clock::time_point now) {
  if (const auto it = records_.find(ip); it != records_.end()) return it->second;
  if (records_.size() >= kAddresses) {
    // Addresses that paid their wait and stayed quiet since start again from nothing.
    std::erase_if(records_,
                  [&](const auto& e) { return now - e.second.last >= wait(e.second.failures) + kForget; });
    if (records_.size() >= kAddresses) return records_[std::string(kOverflow)];
  }
  return records_[ip];
}

bool PinAttempts::blocked(const std::string& ip, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = records_.find(ip);
  if (it == records_.end() && records_.size() >= kAddresses) it = records_.find(kOverflow);
  if (it == records_.end()) return false;
  return now - it->second.last < wait(it->second.failures);
}

void PinAttempts::failed(const std::string& ip, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Record& r = recordOf(ip, now);
  ++r.failures;
  r.last = now;
}

void PinAttempts::succeeded(const std::string& ip) {
  std::lock_guard lock(mu_);
  records_.erase(ip);
}

http::Handler localSendRoutes(LocalSendContext& ctx) {
  using Route = void (*)(LocalSendContext&, http::Request&, http::Response&, bool);
  auto mux = std::make_shared<http::Mux>();
  const auto add = [&](std::string_view prefix, std::string_view name, std::string_view method, Route route) {
    const bool v1 = prefix == kV1;
    mux->handle(std::string(prefix) + std::string(name), {std::string(method)},
                [&ctx, route, v1](http::Request& r, http::Response& w) { route(ctx, r, w, v1); });
  };
  for (std::string_view prefix : {kV1, kV2}) {
    add(prefix, "info", "GET", info);
    add(prefix, "register", "POST", registerPeer);
    add(prefix, "cancel", "POST", cancel);
  }
  add(kV2, "prepare-upload", "POST", prepare);
  add(kV2, "upload", "POST", upload);
  add(kV1, "send-request", "POST", prepare);
  add(kV1, "send", "POST", upload);
  mux->handle("/", [](http::Request&, http::Response& w) { http::notFound(w); });
  const auto noteClient = [&ctx](const http::Request& r) { ctx.service.clients.seen(r.remoteAddr); };
  return http::checkHost(lanHostAllowed, http::noting(noteClient, [mux](http::Request& r, http::Response& w) {
                           mux->serve(r, w);
                         }));
}

http::ServerOptions localSendServerOptions(Log& log, std::shared_ptr<http::TlsContext> tls) {
  http::ServerOptions options = lanServerOptions(log);
  options.maxPerPeer = 16;
  options.maxConnections = 128;
  options.quickThreads = 32;
  options.bodyThreads = 32;
  options.tls = std::move(tls);
  return options;
}

}  // namespace qv
