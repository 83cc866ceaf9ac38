#pragma once
// The window module's tray: a StatusNotifierItem and its menu (com.canonical.dbusmenu) on the
// session bus, for the panels that host such items. Private to the module; window thread only.

#include <gio/gio.h>

#include <functional>
#include <optional>
#include <string>

namespace qv::shell {

// The menu object: four entries and a separator, the pause entry naming what a click does.
class TrayMenu {
 public:
  enum Item : int { kRoot = 0, kOpen = 1, kOpenFolder = 2, kPause = 3, kSeparator = 4, kQuit = 5 };

  // Exported at `path` on `bus` at once; `clicked` gets the entry a host reports clicked.
  TrayMenu(GDBusConnection* bus, std::string path, std::function<void(int item)> clicked);
  ~TrayMenu();
  TrayMenu(const TrayMenu&) = delete;
  TrayMenu& operator=(const TrayMenu&) = delete;

  void setPaused(bool paused);
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  static void onCall(GDBusConnection* bus, const char* sender, const char* path, const char* iface,
                     const char* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer data);
  static GVariant* onGetProperty(GDBusConnection* bus, const char* sender, const char* path,
                                 const char* iface, const char* name, GError** error, gpointer data);
  [[nodiscard]] GVariant* properties(int item, GVariant* wanted) const;
  [[nodiscard]] GVariant* layout(int item, int depth, GVariant* wanted) const;

  GDBusConnection* bus_;
  std::string path_;
  std::function<void(int)> clicked_;
  GDBusNodeInfo* info_ = nullptr;
  guint registration_ = 0;
  guint revision_ = 1;
  bool paused_ = false;
};

struct TrayActions {
  std::function<void()> open;                  // "打开 Quorvane", a click on the icon
  std::function<void()> openFolder;            // "打开保存目录"
  std::function<void(bool paused)> setPaused;  // "暂停接收", "继续接收"
  std::function<void()> quit;                  // "退出"
  std::function<std::string()> phoneAddress;   // the tooltip's text
  // A StatusNotifierWatcher appeared on the bus or left it; the first report says which at start.
  std::function<void(bool present)> watcherChanged;
};

class Tray {
 public:
  // Owns its item's name on `bus` and offers the item to every watcher that appears (a panel that
  // restarts brings a new one).
  Tray(GDBusConnection* bus, std::string iconName, TrayActions actions);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The icon's badge and the menu's pause entry.
  void setPaused(bool paused);
  // Whether a watcher is on the bus; empty until the bus answered.
  [[nodiscard]] std::optional<bool> watcher() const { return watcher_; }

 private:
  static void onCall(GDBusConnection* bus, const char* sender, const char* path, const char* iface,
                     const char* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer data);
  static GVariant* onGetProperty(GDBusConnection* bus, const char* sender, const char* path,
                                 const char* iface, const char* name, GError** error, gpointer data);
  static void onWatcherAppeared(GDBusConnection* bus, const char* name, const char* owner, gpointer data);
  static void onWatcherVanished(GDBusConnection* bus, const char* name, gpointer data);
  static void onNameAcquired(GDBusConnection* bus, const char* name, gpointer data);
  static void onRegistered(GObject* source, GAsyncResult* result, gpointer data);
  static gboolean onTooltipTick(gpointer data);
  void offer();
  void emit(const char* signal, GVariant* args = nullptr);
  void clicked(int item);
  [[nodiscard]] std::string tooltipText() const;

  GDBusConnection* bus_;
  std::string iconName_;
  TrayActions actions_;
  std::string busName_;
  TrayMenu menu_;
  GDBusNodeInfo* info_ = nullptr;
  GCancellable* cancel_ = nullptr;
  guint registration_ = 0;
  guint ownId_ = 0;
  guint watchId_ = 0;
  guint tooltipTimer_ = 0;
  bool named_ = false;
  std::optional<bool> watcher_;
  bool paused_ = false;
  std::string tooltip_;  // as last announced
};

}  // namespace qv::shell
