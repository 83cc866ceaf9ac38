#include "app/app.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "app/chores.hpp"
#include "app/settings.hpp"
#include "core/launch.hpp"
#include "core/platform.hpp"
#include "files/rescan.hpp"
#include "net/local_address.hpp"
#include "receivers/lan/endpoints.hpp"
#include "receivers/lan/routes.hpp"

namespace qv {

namespace {
// The folder given on the command line, made absolute so that it means the same folder to the
// file manager and in the log; as given when that fails.
std::string absoluteOrAsGiven(const std::string& dir) {
  Result<std::string> abs = platform::absolutePath(dir);
  return abs ? *abs : dir;
}
}  // namespace

App::App(StartOptions options)
    : options_(std::move(options)),
      clients_([this] { return service_.addresses.advertised(); }),
      service_{uploadDir_, port_, files_, clients_, log_, openPath} {
  // After the context's own observers: the page hears of a file once it is listed.
  service_.inbox.observe([this](StoredFile& stored) {
    if (stored.listed) emit("fileUploaded", Json::array({toJson(stored.record)}));
  });
  service_.inbox.observe([this](StoredFile& stored) { received(stored.record, stored.sender); });
}

App::~App() {
  stopWorkers();
  log_.close();
}

void App::emit(std::string_view name, const Json& values) {
  if (std::shared_ptr<ShellContext> shell = shell_.load()) shell->emitEvent(name, values);
}

void App::received(const FileRecord& record, std::string_view sender) {
  std::shared_ptr<ShellContext> shell = shell_.load();
  if (!shell) return;
  ReceivedFile file;
  file.name = record.originalName;
  file.size = record.size;
  file.time = record.uploadTime;
  file.sender = std::string(sender);
  file.fromThisComputer = isOwnAddress(sender);
  shell->fileReceived(file);
}

ServiceSummary App::summary() const {
  ServiceSummary out;
  const AdvertisedChoice choice = service_.addresses.choice();
  std::vector<AddressCandidate> shown = service_.addresses.ranked();
  if (choice.chosen) shown.insert(shown.begin(), *choice.chosen);
  std::vector<std::string> seen;
  for (const AddressCandidate& c : shown) {
    if (std::find(seen.begin(), seen.end(), c.address) != seen.end()) continue;
    seen.push_back(c.address);
    out.phoneUrls.push_back(serverUrl(c.address, port_.load()));
    out.phoneInterfaces.push_back(c.interface);
  }
  // As the QR code does: without a LAN address the loopback one stands in.
  if (out.phoneUrls.empty()) {
    out.phoneUrls.push_back(serverUrl("127.0.0.1", port_.load()));
    out.phoneInterfaces.emplace_back();
  }
  out.uploadDir = uploadDir_.load();
  if (mdns_) out.mdnsUrl = mdns_->url();
  return out;
}

Status App::openUploadDir() {
  return openPath(uploadDir_.load());
}

std::vector<Chore> App::chores() {
  std::vector<Chore> out;
  // Clients not seen for kClientTimeout leave the list, checked at that pace.
  out.push_back({[this] {
                   clients_.sweep(ClientRegistry::Clock::now());
                   return Chore::Clock::duration(kClientTimeout);
                 },
                 kClientTimeout});
  // Unfinished resumable uploads: found again at once, then expired hourly, or at the expiry's pace
  // when it is shorter (tests).
  out.push_back(
      {[this] {
         sweepTusUploads(service_);
         const auto every = std::min<std::chrono::seconds>(std::chrono::hours(1), service_.tus.expiry());
         return Chore::Clock::duration(std::max<std::chrono::seconds>(every, std::chrono::seconds(1)));
       },
       {}});
  return out;
}

Status App::startup(std::shared_ptr<ShellContext> shell) {
  setShell(std::move(shell));

  if (Result<appConfig> loaded = loadAppConfig(); loaded) settings_ = *loaded;
  uploadDir_.store(options_.uploadDir ? absoluteOrAsGiven(*options_.uploadDir) : uploadDirAtStart());
  if (Status made = platform::makeDirs(uploadDir_.load()); !made) {
    return Error{formatLogMessage("无法创建保存目录:{}", made.error().message), made.error().code};
  }

  log_.setup(uploadDir_.load());
  log_.printf("===== 应用启动 =====");
  log_.printf("保存目录: {}", uploadDir_.load());
  log_.printf("日志文件: {}", log_.path());

  // The port is claimed here and served later by the same socket; nothing answers before the
  // files are listed.
  lan_ = std::make_unique<LanReceiver>(service_, port_, options_.firstPort);
  if (Status bound = lan_->bind(); !bound) return bound.error();

  service_.inbox.setMinFreeBytes(settings_.minFreeMiB * kMiB);
  service_.inbox.setKeepNames(keepNamesForRun_ || keepNamesAtStart());
  if (service_.inbox.keepNames()) log_.printf("保留原文件名: 开启");
  background_.store(settings_.background);
  if (std::shared_ptr<ShellContext> told = shell_.load())
    told->backgroundChanged(backgroundForRun_ || background_.load());

  loadFilesFromDisk(files_, uploadDir_.load(), log_);
  // Before the LAN service answers, so whoever sees it up sees the LocalSend name too.
  startLocalSend();

  // Tests shorten the day an unfinished resumable upload is kept.
  if (const char* e =
          std::getenv("QV_TUS_EXPIRY_SECONDS")) {  // NOLINT(concurrency-mt-unsafe): before the workers
    if (const long s = std::strtol(e, nullptr, 10); s > 0) service_.tus.setExpiry(std::chrono::seconds(s));
  }
  startAddressWatch();
  choresWorker_ = std::jthread([this](std::stop_token stop) { runChores(chores(), stop); });
  receivers_.push_back(lan_.get());
  // Without its port the program still serves; the receiver logged why.
  if (discovery_.bind()) receivers_.push_back(&discovery_);
  if (localSend_) receivers_.push_back(localSend_.get());
  for (Receiver* receiver : receivers_) receiver->start();
  startMdns();
  return {};
}

void App::shutdown() {
  // Workers first, so a start line they were still writing never lands after the exit line.
  stopWorkers();
  log_.printf("===== 应用退出 =====");
  log_.close();
}

void App::stopWorkers() {
  addressWatch_.reset();  // joins its thread: no address note after this
  choresWorker_.request_stop();
  for (Receiver* receiver : receivers_) receiver->stop();
  service_.thumbs.stop();
  if (mdns_) mdns_->stop();  // withdraws the service before the exit line
  if (choresWorker_.joinable()) choresWorker_.join();
}

http::Handler App::fallbackHandler() {
  return windowFallbackHandler(service_);
}

}  // namespace qv
