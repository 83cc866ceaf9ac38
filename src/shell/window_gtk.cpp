// The native window: GTK 4 with a WebKitGTK web view showing the UI origin, in a GtkApplication
// under the program's application id, which sends the notifications of received files. Built as
// the module quorvane-window.so, which the program opens only when it shows a window.
#define GDK_DISABLE_DEPRECATION_WARNINGS  // GtkFileChooserNative: the dialog that works without a portal
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <csignal>
#include <future>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "core/app_info.hpp"
#include "core/i18n.hpp"
#include "shell/native_window.hpp"
#include "shell/notice.hpp"
#include "shell/tray_gtk.hpp"

namespace qv::shell {

namespace {

// One folder dialog's answer, given exactly once (by the dialog or by the window closing).
struct DialogJob {
  std::string title;
  std::string startDir;
  std::promise<Result<std::string>> answer;
  bool answered = false;  // only touched on the window thread
  void give(Result<std::string> r) {
    if (answered) return;
    answered = true;
    answer.set_value(std::move(r));
  }
};

class GtkNativeWindow final : public NativeWindow {
 public:
  explicit GtkNativeWindow(const WindowHost* host) : host_(host) {}
  Status run(const WindowOptions& options, WindowActions actions) override;
  Result<std::string> chooseFolder(std::string_view title, const std::string& startDir) override;
  void close() override;
  void present() override;
  void setBackground(bool background) override { background_.store(background); }
  void setPaused(bool paused) override;
  void fileReceived(const ReceivedFile& file) override;

 private:
  struct Invocation {
    GtkNativeWindow* self;
    std::shared_ptr<DialogJob> job;
  };
  struct Arrival {
    GtkNativeWindow* self;
    ReceivedFile file;
  };
  static void onActiveChanged(GtkWindow* window, GParamSpec* pspec, gpointer data);
  static gboolean addToBurst(gpointer data);
  static gboolean sendBurst(gpointer data);
  static void onOpenFolder(GSimpleAction* action, GVariant* parameter, gpointer data);
  static void onActivate(GApplication* app, gpointer data);
  static gboolean onWindowClose(GtkWindow* window, gpointer data);
  static gboolean showPaused(gpointer data);
  void startTray();
  void hide();
  void quit();
  void watcherChanged(bool present);
  void sendBackgroundNotice();
  void startApplication();
  static gboolean showDialog(gpointer data);
  static void onResponse(GtkNativeDialog* dialog, int response, gpointer data);
  static gboolean onStopSignal(gpointer data);
  static gboolean onCloseRequest(gpointer data);
  static gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data);
  void finish(const std::shared_ptr<DialogJob>& job, Result<std::string> r);

  const WindowHost* host_;
  std::string origin_;  // "http://127.0.0.1:<port>/": pages outside it open in the desktop's browser
  GMainLoop* loop_ = nullptr;
  GtkApplication* app_ = nullptr;  // registered: it sends notifications
  GtkWidget* window_ = nullptr;    // window thread only
  WindowActions actions_;
  std::atomic<bool> background_{false};
  std::atomic<bool> paused_{false};
  std::unique_ptr<Tray> tray_;    // window thread only; none without a session bus
  bool quitting_ = false;         // "退出" or a signal: closing ends the loop whatever the setting
  bool noticeWhenKnown_ = false;  // hidden before the bus said whether a tray host is there
  // The files of the burst not yet announced, and its timer; window thread only.
  std::vector<ReceivedFile> burst_;
  gint64 burstStart_ = 0;  // monotonic, µs
  guint burstTimer_ = 0;
  // Whether the window has the focus, as of its last focus change: a file is judged by the focus
  // at the moment it arrived, not when the busy window thread gets to it.
  std::atomic<bool> active_{false};
  std::mutex mu_;
  bool open_ = false;                                // guarded by mu_
  std::vector<std::shared_ptr<DialogJob>> pending_;  // guarded by mu_
};

Result<std::string> GtkNativeWindow::chooseFolder(std::string_view title, const std::string& startDir) {
  auto job = std::make_shared<DialogJob>();
  job->title = std::string(title);
  job->startDir = startDir;
  std::future<Result<std::string>> answer = job->answer.get_future();
  {
    std::lock_guard lock(mu_);
    if (!open_) return Error{std::string(tr("窗口已关闭")), {}};
    pending_.push_back(job);
  }
  g_main_context_invoke(nullptr, &GtkNativeWindow::showDialog, new Invocation{this, job});
  // The user may take minutes; only this bridge call waits.
  return answer.get();
}

void GtkNativeWindow::finish(const std::shared_ptr<DialogJob>& job, Result<std::string> r) {
  {
    std::lock_guard lock(mu_);
    std::erase(pending_, job);
  }
  job->give(std::move(r));
}

gboolean GtkNativeWindow::showDialog(gpointer data) {
  auto* inv = static_cast<Invocation*>(data);
  GtkNativeWindow* self = inv->self;
  if (self->window_ == nullptr) {
    self->finish(inv->job, Error{std::string(tr("窗口已关闭")), {}});
    delete inv;
    return G_SOURCE_REMOVE;
  }
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      inv->job->title.c_str(), GTK_WINDOW(self->window_), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
      std::string(tr("选择")).c_str(), std::string(tr("取消")).c_str());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  if (!inv->job->startDir.empty()) {
    GFile* start = g_file_new_for_path(inv->job->startDir.c_str());
    GError* err = nullptr;
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start, &err);
    g_object_unref(start);
    if (err != nullptr) {
      std::string message = err->message;
      g_error_free(err);
      g_object_unref(dialog);
      self->finish(inv->job, Error{std::move(message), {}});
      delete inv;
      return G_SOURCE_REMOVE;
    }
  }
  // `inv` now belongs to the response handler.
  g_signal_connect(dialog, "response", G_CALLBACK(&GtkNativeWindow::onResponse), inv);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return G_SOURCE_REMOVE;
}

void GtkNativeWindow::onResponse(GtkNativeDialog* dialog, int response, gpointer data) {
  auto* inv = static_cast<Invocation*>(data);
  std::string chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
      if (char* path = g_file_get_path(file)) {
        chosen = path;
        g_free(path);
      }
      g_object_unref(file);
    }
  }
  inv->self->finish(inv->job, std::move(chosen));
  delete inv;
  g_object_unref(dialog);
}

gboolean GtkNativeWindow::onStopSignal(gpointer data) {
  // Ends the run even in the background: the shutdown hook still runs.
  static_cast<GtkNativeWindow*>(data)->quit();
  return G_SOURCE_CONTINUE;
}

void GtkNativeWindow::quit() {
  quitting_ = true;
  if (app_ != nullptr && g_application_get_is_registered(G_APPLICATION(app_)) &&
      g_application_get_dbus_connection(G_APPLICATION(app_)) != nullptr)
    g_application_withdraw_notification(G_APPLICATION(app_), "background");
  // The window's destroy handler ends the loop.
  if (window_ != nullptr) gtk_window_destroy(GTK_WINDOW(window_));
}

gboolean GtkNativeWindow::onWindowClose(GtkWindow*, gpointer data) {
  auto* self = static_cast<GtkNativeWindow*>(data);
  if (self->quitting_ || !self->background_.load()) return FALSE;  // destroyed: the loop ends
  self->hide();
  return TRUE;
}

void GtkNativeWindow::hide() {
  gtk_widget_set_visible(window_, FALSE);
  // A hidden window shows no toast: files are announced by notifications again.
  active_.store(false);
  if (!tray_) return;
  if (const std::optional<bool> watcher = tray_->watcher(); !watcher) {
    noticeWhenKnown_ = true;
  } else if (!*watcher) {
    sendBackgroundNotice();
  }
}

void GtkNativeWindow::watcherChanged(bool present) {
  if (!noticeWhenKnown_) return;
  noticeWhenKnown_ = false;
  if (!present && window_ != nullptr && !gtk_widget_get_visible(window_)) sendBackgroundNotice();
}

void GtkNativeWindow::sendBackgroundNotice() {
  // Without a tray host the hidden window would leave no trace: say where it went and how back.
  GNotification* note = g_notification_new(std::string(tr("Quorvane 仍在后台接收")).c_str());
  GIcon* icon = g_themed_icon_new(std::string(app_info::kAppId).c_str());
  g_notification_set_icon(note, icon);
  g_object_unref(icon);
  g_notification_set_default_action(note, "app.present");
  g_notification_add_button(note, std::string(tr("打开")).c_str(), "app.present");
  g_notification_add_button(note, std::string(tr("退出")).c_str(), "app.quit");
  // One id: hiding again replaces the notice rather than adding another.
  g_application_send_notification(G_APPLICATION(app_), "background", note);
  g_object_unref(note);
}

void GtkNativeWindow::setPaused(bool paused) {
  paused_.store(paused);
  {
    std::lock_guard lock(mu_);
    if (!open_) return;
  }
  g_idle_add(&GtkNativeWindow::showPaused, this);
}

gboolean GtkNativeWindow::showPaused(gpointer data) {
  auto* self = static_cast<GtkNativeWindow*>(data);
  if (self->tray_) self->tray_->setPaused(self->paused_.load());
  return G_SOURCE_REMOVE;
}

void GtkNativeWindow::startTray() {
  GDBusConnection* bus = g_application_get_is_registered(G_APPLICATION(app_))
                             ? g_application_get_dbus_connection(G_APPLICATION(app_))
                             : nullptr;
  if (bus == nullptr) return;  // no session bus: no panel to show an item either
  TrayActions actions;
  actions.open = [this] { onActivate(nullptr, this); };
  actions.openFolder = actions_.openFolder;
  actions.setPaused = actions_.setPaused;
  actions.quit = [this] { quit(); };
  actions.phoneAddress = actions_.phoneAddress;
  actions.watcherChanged = [this](bool present) { watcherChanged(present); };
  tray_ = std::make_unique<Tray>(bus, std::string(app_info::kAppId), std::move(actions));
  tray_->setPaused(paused_.load());
}

gboolean GtkNativeWindow::onCloseRequest(gpointer data) {
  onStopSignal(data);
  return G_SOURCE_REMOVE;
}

void GtkNativeWindow::close() {
  // Runs on the window thread once its loop gets to it (an idle source, as in present(): a start-up
  // that fails before the loop runs must not call GTK from its own thread).
  g_idle_add(&GtkNativeWindow::onCloseRequest, this);
}

gboolean GtkNativeWindow::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkNativeWindow*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri != nullptr ? uri : "";
  // The page's own blobs too: the viewer hands a PDF to the web view's PDF viewer as one.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (target.starts_with(self->origin_) || target.starts_with("blob:" + self->origin_)))
    return FALSE;
  // Links leaving the page (the About dialog's download address) go to the desktop's browser; only
  // web addresses are handed over, never local files.
  if ((target.starts_with("http://") || target.starts_with("https://")) && self->host_->openInBrowser)
    (void)self->host_->openInBrowser(target);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void GtkNativeWindow::fileReceived(const ReceivedFile& file) {
  // The user sent it from this very computer, or a focused window shows it (the page's toast):
  // nothing to tell.
  if (file.fromThisComputer || active_.load()) return;
  {
    std::lock_guard lock(mu_);
    if (!open_) return;
  }
  // An idle source always runs on the window thread (g_main_context_invoke would run it right here
  // when no loop owns the context yet).
  g_idle_add(&GtkNativeWindow::addToBurst, new Arrival{this, file});
}

gboolean GtkNativeWindow::addToBurst(gpointer data) {
  std::unique_ptr<Arrival> arrival(static_cast<Arrival*>(data));
  GtkNativeWindow* self = arrival->self;
  if (self->window_ == nullptr) return G_SOURCE_REMOVE;
  const gint64 now = g_get_monotonic_time();
  if (self->burst_.empty()) self->burstStart_ = now;
  self->burst_.push_back(std::move(arrival->file));
  // Announced once no file came for kBurstQuietMs, or kBurstLongestMs after the first at the latest.
  if (self->burstTimer_ != 0) g_source_remove(self->burstTimer_);
  const gint64 left = kBurstLongestMs - (now - self->burstStart_) / 1000;
  const gint64 delay = std::clamp<gint64>(left, 0, kBurstQuietMs);
  self->burstTimer_ = g_timeout_add(static_cast<guint>(delay), &GtkNativeWindow::sendBurst, self);
  return G_SOURCE_REMOVE;
}

void GtkNativeWindow::onActiveChanged(GtkWindow* window, GParamSpec*, gpointer data) {
  static_cast<GtkNativeWindow*>(data)->active_.store(gtk_window_is_active(window) != FALSE);
}

gboolean GtkNativeWindow::sendBurst(gpointer data) {
  auto* self = static_cast<GtkNativeWindow*>(data);
  self->burstTimer_ = 0;
  std::vector<ReceivedFile> files;
  files.swap(self->burst_);
  if (files.empty() || self->window_ == nullptr ||
      (gtk_widget_get_visible(self->window_) && gtk_window_is_active(GTK_WINDOW(self->window_))))
    return G_SOURCE_REMOVE;
  // Notifications travel over the session bus; without one there is nobody to tell.
  if (self->app_ == nullptr || !g_application_get_is_registered(G_APPLICATION(self->app_)) ||
      g_application_get_dbus_connection(G_APPLICATION(self->app_)) == nullptr)
    return G_SOURCE_REMOVE;

  const Notice notice = noticeFor(files);
  GNotification* note = g_notification_new(notice.title.c_str());
  g_notification_set_body(note, notice.body.c_str());
  GIcon* icon = g_themed_icon_new(std::string(app_info::kAppId).c_str());
  g_notification_set_icon(note, icon);
  g_object_unref(icon);
  g_notification_add_button(note, std::string(tr("打开文件夹")).c_str(), "app.open-folder");
  // No id: every burst has a notification of its own rather than replacing the last one.
  g_application_send_notification(G_APPLICATION(self->app_), nullptr, note);
  g_object_unref(note);
  return G_SOURCE_REMOVE;
}

void GtkNativeWindow::onOpenFolder(GSimpleAction*, GVariant*, gpointer data) {
  auto* self = static_cast<GtkNativeWindow*>(data);
  if (self->actions_.openFolder) self->actions_.openFolder();
}

void GtkNativeWindow::onActivate(GApplication*, gpointer data) {
  // A click on the notification itself: the window comes to the front.
  auto* self = static_cast<GtkNativeWindow*>(data);
  if (self->window_ != nullptr) gtk_window_present(GTK_WINDOW(self->window_));
}

void GtkNativeWindow::startApplication() {
  // Not unique: a second copy of the program runs beside the first, as it always has.
  app_ = gtk_application_new(std::string(app_info::kAppId).c_str(), G_APPLICATION_NON_UNIQUE);
  GSimpleAction* open = g_simple_action_new("open-folder", nullptr);
  g_signal_connect(open, "activate", G_CALLBACK(&GtkNativeWindow::onOpenFolder), this);
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(open));
  g_object_unref(open);
  g_signal_connect(app_, "activate", G_CALLBACK(&GtkNativeWindow::onActivate), this);
  // The background notice's two buttons.
  GSimpleAction* present = g_simple_action_new("present", nullptr);
  g_signal_connect_swapped(present, "activate",
                           G_CALLBACK(+[](GtkNativeWindow* self) { onActivate(nullptr, self); }), this);
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(present));
  g_object_unref(present);
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect_swapped(quit, "activate", G_CALLBACK(+[](GtkNativeWindow* self) { self->quit(); }), this);
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(quit));
  g_object_unref(quit);
  // Without a session bus the window still works; only the notifications are missing.
  GError* err = nullptr;
  if (!g_application_register(G_APPLICATION(app_), nullptr, &err)) {
    g_warning("no desktop notifications: %s", err != nullptr ? err->message : "registration failed");
    g_clear_error(&err);
  }
}

void GtkNativeWindow::present() {
  // An idle source, not g_main_context_invoke: asked before the loop runs (another launch while this
  // one starts), invoke would call GTK right here on the asking thread.
  g_idle_add(
      +[](gpointer data) -> gboolean {
        onActivate(nullptr, data);
        return G_SOURCE_REMOVE;
      },
      this);
}

Status GtkNativeWindow::run(const WindowOptions& options, WindowActions actions) {
  loop_ = g_main_loop_new(nullptr, FALSE);
  actions_ = std::move(actions);
  const std::string& url = options.url;
  startApplication();

  // An ephemeral session: the session cookie and the page's cache never reach the disk; the
  // loopback origin never goes through a proxy.
  WebKitNetworkSession* session = webkit_network_session_new_ephemeral();
  webkit_network_session_set_proxy_settings(session, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", session, nullptr));
  g_object_unref(session);

  const std::size_t pathStart = url.find('/', url.find("://") + 3);
  origin_ = pathStart == std::string::npos ? url + "/" : url.substr(0, pathStart + 1);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkNativeWindow::onDecidePolicy), this);

  window_ = gtk_window_new();
  if (g_application_get_is_registered(G_APPLICATION(app_)))
    gtk_window_set_application(GTK_WINDOW(window_), app_);
  gtk_window_set_title(GTK_WINDOW(window_), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), options.width, options.height);
  gtk_window_set_child(GTK_WINDOW(window_), view);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(&GtkNativeWindow::onActiveChanged), this);
  g_signal_connect(window_, "close-request", G_CALLBACK(&GtkNativeWindow::onWindowClose), this);
  g_signal_connect_swapped(window_, "destroy", G_CALLBACK(+[](GtkNativeWindow* self) {
                             self->window_ = nullptr;
                             g_main_loop_quit(self->loop_);
                           }),
                           this);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  startTray();
  if (options.hidden) {
    hide();
  } else {
    gtk_window_present(GTK_WINDOW(window_));
  }
  {
    std::lock_guard lock(mu_);
    open_ = true;
  }
  // SIGINT/SIGTERM close the window like the user would, so the shutdown hook still runs.
  const guint sigint = g_unix_signal_add(SIGINT, &GtkNativeWindow::onStopSignal, this);
  const guint sigterm = g_unix_signal_add(SIGTERM, &GtkNativeWindow::onStopSignal, this);

  if (actions_.created) actions_.created();
  g_main_loop_run(loop_);

  g_source_remove(sigint);
  g_source_remove(sigterm);
  std::vector<std::shared_ptr<DialogJob>> abandoned;
  {
    std::lock_guard lock(mu_);
    open_ = false;
    abandoned.swap(pending_);
  }
  for (const auto& job : abandoned) job->give(Error{std::string(tr("窗口已关闭")), {}});
  if (burstTimer_ != 0) g_source_remove(burstTimer_);
  burstTimer_ = 0;
  burst_.clear();
  tray_.reset();
  if (window_ != nullptr) gtk_window_destroy(GTK_WINDOW(window_));
  g_clear_object(&app_);
  g_main_loop_unref(loop_);
  loop_ = nullptr;
  return {};
}

}  // namespace

}  // namespace qv::shell

// The module's entry points (see native_window.hpp); everything else in it is hidden.
extern "C" {

__attribute__((visibility("default"))) extern const int qv_window_module_version;
const int qv_window_module_version = qv::shell::kWindowModuleVersion;

__attribute__((visibility("default"))) qv::shell::NativeWindow* qv_window_module_open(
    const qv::shell::WindowHost* host) {
  // Before GTK starts: the X11 window class (and the desktop entry's StartupWMClass) is the app id.
  g_set_prgname(std::string(qv::app_info::kAppId).c_str());
  g_set_application_name("Quorvane");
  // The module's copy of the program's language; the module is never unloaded, and the program
  // opens one window a run.
  static std::unique_ptr<qv::Language> language;
  if (!language) {
    language = std::make_unique<qv::Language>(
        qv::Language::fromJson(host->languageTag, host->languageJson).value_or(qv::sourceLanguage()));
    qv::setProcessLanguage(*language);
  }
  if (!gtk_init_check()) return nullptr;
  // GTK took every category from the environment; numbers are read and written the C way.
  std::setlocale(LC_NUMERIC, "C");  // NOLINT(concurrency-mt-unsafe): the window thread starts GTK alone
  return new qv::shell::GtkNativeWindow(host);  // NOLINT(cppcoreguidelines-owning-memory): the caller owns it
}

}  // extern "C"

static_assert(std::is_same_v<decltype(qv_window_module_open), qv::shell::WindowModuleFactory>);
