// Making the LocalSend receiver: its identity, its certificate, and its ports bound.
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
  auto receiver = std::make_unique<LocalSendReceiver>(std::move(ctx), *tls, log_, clients_);
  if (!receiver->bind()) return;  // logged

  localSend_ = std::move(receiver);
  localSendName_.store(alias);
  log_.printf("LocalSend 服务已启动，端口: {}，名称: {}，指纹: {}", localsend::kPort, alias,
              localSend_->device().fingerprint);
}

}  // namespace qv
