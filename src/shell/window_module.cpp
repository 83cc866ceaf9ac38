/*
 * Loads a shared library, checks its version, and wraps the window its factory makes in an object
 * that owns the library too. openWindowModule returns that wrapper, so callers see a plain
 * NativeWindow whose calls are passed straight on. Library, host and window share one lifetime and
 * must end in the reverse of that order.
 */
#include "shell/window_module.hpp"

#include <utility>

#include "core/i18n.hpp"
#include "core/launch.hpp"
#include "core/module.hpp"

namespace qv::shell {

namespace {

// The module's window, which keeps the module (and the host it was given) alive as long as it is.
class ModuleWindow final : public NativeWindow {
 public:
  ModuleWindow(Module module, std::unique_ptr<WindowHost> host)
      : module_(std::move(module)), host_(std::move(host)) {}
  // The window's code lives in the module and it was handed a pointer to the host, so it must be
  // destroyed while both still exist.
  ~ModuleWindow() override { window_.reset(); }  // before the module and the host
  ModuleWindow(const ModuleWindow&) = delete;
  ModuleWindow& operator=(const ModuleWindow&) = delete;
  ModuleWindow(ModuleWindow&&) = delete;
  ModuleWindow& operator=(ModuleWindow&&) = delete;

  // Takes ownership of the window. The forwarding methods use window_ unchecked, so this has to
  // come before any of them; openWindowModule hands out the wrapper only afterwards.
  void attach(NativeWindow* window) { window_.reset(window); }
  [[nodiscard]] const WindowHost* host() const { return host_.get(); }

  Status run(const WindowOptions& options, WindowActions actions) override {
    return window_->run(options, std::move(actions));
  }
  Result<std::string> chooseFolder(std::string_view title, const std::string& startDir) override {
    return window_->chooseFolder(title, startDir);
  }
  void close() override { window_->close(); }
  void present() override { window_->present(); }
  void setBackground(bool background) override { window_->setBackground(background); }
  void setPaused(bool paused) override { window_->setPaused(paused); }
  void fileReceived(const ReceivedFile& file) override { window_->fileReceived(file); }

 private:
  // Declared first so that it is destroyed last, after the host and window.
  Module module_;
  std::unique_ptr<WindowHost> host_;
  std::unique_ptr<NativeWindow> window_;
};

}  // namespace

Result<std::unique_ptr<NativeWindow>> openWindowModule() {
  Result<Module> module = Module::load(kWindowModuleFile);
  if (!module) return module.error();
  Result<void*> version = module->symbol(kWindowModuleVersionSymbol);
  if (!version) return version.error();
  // The symbol is an int in the module's data. It is compared before the factory is looked up, so
  // a module with another version is never called.
  if (const int found = *static_cast<const int*>(*version); found != kWindowModuleVersion) {
    return Error{module->path() + ": version " + std::to_string(found) + ", this program needs " +
                     std::to_string(kWindowModuleVersion),
                 {}};
  }
  Result<WindowModuleFactory*> factory = module->function<WindowModuleFactory>(kWindowModuleFactorySymbol);
  if (!factory) return factory.error();

  auto host = std::make_unique<WindowHost>();
  host->openInBrowser = [](const std::string& url) { return openFileDefault(url); };
  host->languageTag = processLanguage().tag();
  host->languageJson = processLanguage().json();
  // Built before the factory runs, because the host passed to it must already have its lasting
  // owner.
  auto window = std::make_unique<ModuleWindow>(std::move(*module), std::move(host));
  NativeWindow* opened = (*factory)(window->host());
  if (opened == nullptr) return std::unique_ptr<NativeWindow>();  // no display
  window->attach(opened);
  return std::unique_ptr<NativeWindow>(std::move(window));
}

}  // namespace qv::shell
