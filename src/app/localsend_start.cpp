// Starting the LocalSend receiver beside the LAN service.
#include "app/app.hpp"
#include "core/platform.hpp"
#include "http/tls_identity.hpp"
#include "net/local_address.hpp"

namespace qv {

void App::startLocalSend() {
  if (!settings_.localSend) {
    log_.printf("LocalSend 已关闭 (localSend: false)");
    return;
  }
  const std::string alias = deviceName();
  // Kept beside the settings file: peers remember this computer by the certificate's fingerprint.
  Result<TlsIdentity> identity = loadOrCreateTlsIdentity(platform::dirName(configFilePath()), alias);
  if (!identity) {
    log_.printf("LocalSend 不可用: {}", identity.error().message);
    return;
  }
  if (!identity->replaced.empty()) log_.printf("LocalSend 证书已更换: {}", identity->replaced);
  Result<std::shared_ptr<http::TlsContext>> tls =
      http::makeTlsContext(identity->certificatePem, identity->privateKeyPem);
  if (!tls) {
    log_.printf("LocalSend 不可用: {}", tls.error().message);
    return;
  }

  std::shared_ptr<ShellContext> shell = shell_.load();
  const std::string deviceType = shell && shell->headless() ? "headless" : "desktop";
  // Braces, not make_unique: clang 14 (the fuzz build) has no aggregate initialisation from parentheses.
  std::unique_ptr<LocalSendContext> ctx(new LocalSendContext{
      service_, localsend::ownDevice(alias, deviceType, identity->fingerprint), settings_.pin, {}, {}});
  auto server = std::make_unique<http::Server>(localSendRoutes(*ctx), localSendServerOptions(log_, *tls));
  auto discovery = std::make_unique<localsend::Discovery>(log_, clients_);
  Status bound = server->listen("", localsend::kPort);
  if (bound) bound = discovery->bind(localsend::kPort);
  if (!bound) {
    log_.printf("LocalSend 监听失败({}): {}", localsend::kPort, bound.error().message);
    return;
  }
  discovery->setDevice(ctx->device);

  localSend_ = std::move(ctx);
  localSendServer_ = std::move(server);
  localSendDiscovery_ = std::move(discovery);
  localSendName_.store(alias);
  log_.printf("LocalSend 服务已启动，端口: {}，名称: {}，指纹: {}", localsend::kPort, alias,
              localSend_->device.fingerprint);
  localSendHttpWorker_ = std::jthread([this] {
    if (Status served = localSendServer_->serve(); !served)
      log_.printf("LocalSend HTTP error: {}", served.error().message);
  });
  localSendDiscoveryWorker_ = std::jthread([this](std::stop_token stop) { localSendDiscovery_->run(stop); });
}

}  // namespace qv
