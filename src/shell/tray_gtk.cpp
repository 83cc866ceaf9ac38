// The tray's item as an org.kde.StatusNotifierItem: a name of its own on the session bus, the item
// and its menu exported under it, offered to the StatusNotifierWatcher whenever one is there.
#include <unistd.h>

#include <string_view>

#include "core/i18n.hpp"
#include "shell/tray_gtk.hpp"

namespace qv::shell {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/StatusNotifierItem/Menu";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kPausedIcon = "media-playback-pause";
// How often the tooltip's address is looked at again (a new network, a new advertised address).
constexpr guint kTooltipSeconds = 3;

constexpr const char* kItemXml = R"xml(<node><interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg type="i" name="x" direction="in"/><arg type="i" name="y" direction="in"/></method>
  <method name="Activate"><arg type="i" name="x" direction="in"/><arg type="i" name="y" direction="in"/></method>
  <method name="SecondaryActivate">
    <arg type="i" name="x" direction="in"/><arg type="i" name="y" direction="in"/>
  </method>
  <method name="Scroll">
    <arg type="i" name="delta" direction="in"/><arg type="s" name="orientation" direction="in"/>
  </method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg type="s" name="status"/></signal>
</interface></node>)xml";

// An empty array of the declared type: the item supplies no image data, only icon names.
GVariant* noPixmaps() {
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

// The item's name: the form watchers expect, unique per process and per item.
std::string itemBusName() {
  // The counter keeps a second tray in this process from asking for the first one's name: process
  // 4120 makes "org.kde.StatusNotifierItem-4120-1", then the same ending in "-2".
  static int made = 0;
  return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
}

}  // namespace

// Exports the menu and the item, then asks for the bus name and starts looking for a watcher. Both
// results arrive later through the main loop, in either order, and offer() acts once both are in.
// `this` is handed out as callback data, so the object must stay at one address.
Tray::Tray(GDBusConnection* bus, std::string iconName, TrayActions actions)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      iconName_(std::move(iconName)),
      actions_(std::move(actions)),
      busName_(itemBusName()),
      menu_(bus, kMenuPath, [this](int item) { clicked(item); }) {
  cancel_ = g_cancellable_new();
  info_ = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  static const GDBusInterfaceVTable vtable = {&Tray::onCall, &Tray::onGetProperty, nullptr, {}};
  GError* err = nullptr;
  // An id of 0 means the export failed; that is logged and the constructor goes on, and the
  // destructor checks the id before unregistering.
  registration_ =
      g_dbus_connection_register_object(bus_, kItemPath, info_->interfaces[0], &vtable, this, nullptr, &err);
  if (registration_ == 0) {
    g_warning("tray: %s", err != nullptr ? err->message : "not exported");
    g_clear_error(&err);
  }
  // The starting point for onTooltipTick(), so the first tick announces nothing unless the text
  // has changed since.
  tooltip_ = tooltipText();
  // The objects exist before the name does: a watcher that sees the name finds them.
  ownId_ = g_bus_own_name_on_connection(bus_, busName_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                        &Tray::onNameAcquired, nullptr, this, nullptr);
  // GDBus reports the present state as well as later changes, so watcher_ gets its first value
  // even when no watcher is running.
  watchId_ =
      g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                     &Tray::onWatcherAppeared, &Tray::onWatcherVanished, this, nullptr);
  tooltipTimer_ = g_timeout_add_seconds(kTooltipSeconds, &Tray::onTooltipTick, this);
}

// Ends the timer, the watch, the name and the exported object, whose callbacks carry `this`,
// before the members go.
Tray::~Tray() {
  g_source_remove(tooltipTimer_);
  // A registration call may still be waiting. Cancelling makes it finish with an error, and
  // onRegistered() ignores its data pointer, so it does not touch the destroyed tray.
  g_cancellable_cancel(cancel_);
  g_bus_unwatch_name(watchId_);
  g_bus_unown_name(ownId_);
  if (registration_ != 0) g_dbus_connection_unregister_object(bus_, registration_);
  g_dbus_node_info_unref(info_);
  g_object_unref(cancel_);
  g_object_unref(bus_);
}

// The state is stored before anything is emitted: apart from NewStatus these signals carry no
// value, so a host has to read the properties again, and onGetProperty() answers from paused_. A
// repeated call with the same value emits nothing.
void Tray::setPaused(bool paused) {
  if (paused_ == paused) return;
  paused_ = paused;
  menu_.setPaused(paused);
  emit("NewStatus", g_variant_new("(s)", paused ? "NeedsAttention" : "Active"));
  emit("NewOverlayIcon");
  emit("NewAttentionIcon");
  emit("NewIcon");
  // Updated here so the next tick does not announce the same change a second time.
  tooltip_ = tooltipText();
  emit("NewToolTip");
}

// Paused with an address gives two lines, the paused text and then the address; paused without one
// gives the paused text alone, with no trailing line break.
std::string Tray::tooltipText() const {
  std::string address = actions_.phoneAddress ? actions_.phoneAddress() : std::string();
  if (!paused_) return address;
  const std::string paused(tr("已暂停接收"));
  return address.empty() ? paused : paused + "\n" + address;
}

// Sent to every listener on the bus, as no destination is named. A floating `args` is taken over
// by the call, and nullptr means a signal without arguments.
void Tray::emit(const char* signal, GVariant* args) {
  g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, signal, args, nullptr);
}

// Builds the text anew and sends a signal only when it differs from the last one recorded, so a
// steady address causes no bus traffic.
gboolean Tray::onTooltipTick(gpointer data) {
  auto* self = static_cast<Tray*>(data);
  if (std::string now = self->tooltipText(); now != self->tooltip_) {
    self->tooltip_ = std::move(now);
    self->emit("NewToolTip");
  }
  return G_SOURCE_CONTINUE;
}

// Runs the action for a menu entry. An action left unset is skipped, and the root and the
// separator do nothing.
void Tray::clicked(int item) {
  switch (item) {
    case TrayMenu::kOpen:
      if (actions_.open) actions_.open();
      break;
    case TrayMenu::kOpenFolder:
      if (actions_.openFolder) actions_.openFolder();
      break;
    // paused_ is not touched here; the icon and the label follow when setPaused() is called.
    case TrayMenu::kPause:
      // Whatever paused it (the page, another launch): the entry does what its label says.
      if (actions_.setPaused) actions_.setPaused(!paused_);
      break;
    case TrayMenu::kQuit:
      if (actions_.quit) actions_.quit();
      break;
    default:
      break;
  }
}

// Called from both onNameAcquired() and onWatcherAppeared(), as either can come first; the later
// one gets past the check. named_ stays true afterwards, so a watcher that returns is offered the
// item again at once. An empty watcher_ counts as no watcher.
void Tray::offer() {
  if (!named_ || watcher_ != true) return;
  g_dbus_connection_call(bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", busName_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancel_,
                         &Tray::onRegistered, this);
}

void Tray::onRegistered(GObject* source, GAsyncResult* result, gpointer) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
  if (reply != nullptr) g_variant_unref(reply);
  // Cancelled: the tray is gone. Refused: the panel shows no item; the window still works.
  if (err != nullptr && !g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    g_message("tray: the panel did not take the item: %s", err->message);
  g_clear_error(&err);
}

void Tray::onNameAcquired(GDBusConnection*, const char*, gpointer data) {
  auto* self = static_cast<Tray*>(data);
  self->named_ = true;
  self->offer();
}

void Tray::onWatcherAppeared(GDBusConnection*, const char*, const char*, gpointer data) {
  auto* self = static_cast<Tray*>(data);
  self->watcher_ = true;
  self->offer();
  if (self->actions_.watcherChanged) self->actions_.watcherChanged(true);
}

// Also runs at the start when no watcher is on the bus. There is nothing to withdraw: offer()
// registers afresh with the next one.
void Tray::onWatcherVanished(GDBusConnection*, const char*, gpointer data) {
  auto* self = static_cast<Tray*>(data);
  self->watcher_ = false;
  if (self->actions_.watcherChanged) self->actions_.watcherChanged(false);
}

void Tray::onCall(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
                  GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<Tray*>(data);
  const std::string_view m = method;
  // None of the interface's methods returns a value, so one empty reply serves them all,
  // ContextMenu and Scroll included. It goes out before the action, so the caller does not wait
  // for the window to open.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // A click on the icon opens the window; the menu holds everything else.
  if ((m == "Activate" || m == "SecondaryActivate") && self->actions_.open) self->actions_.open();
}

GVariant* Tray::onGetProperty(GDBusConnection*, const char*, const char*, const char*, const char* name,
                              GError** error, gpointer data) {
  auto* self = static_cast<Tray*>(data);
  const std::string_view n = name;
  const char* icon = self->iconName_.c_str();
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string(icon);
  if (n == "Title") return g_variant_new_string("Quorvane");
  if (n == "Status") return g_variant_new_string(self->paused_ ? "NeedsAttention" : "Active");
  if (n == "WindowId") return g_variant_new_int32(0);
  if (n == "IconName") return g_variant_new_string(icon);
  if (n == "IconThemePath" || n == "AttentionMovieName") return g_variant_new_string("");
  // The badge is named only while paused; the empty name otherwise means no overlay.
  if (n == "OverlayIconName") return g_variant_new_string(self->paused_ ? kPausedIcon : "");
  if (n == "AttentionIconName") return g_variant_new_string(kPausedIcon);
  if (n == "IconPixmap" || n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return noPixmaps();
  if (n == "ToolTip") {
    // Recorded as announced, because the host now gets this text; the next tick compares with it.
    self->tooltip_ = self->tooltipText();
    return g_variant_new("(s@a(iiay)ss)", icon, noPixmaps(), "Quorvane", self->tooltip_.c_str());
  }
  if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (n == "Menu") return g_variant_new_object_path(self->menu_.path().c_str());
  // GDBus takes nullptr together with a set error as a failed read.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "%s", name);
  return nullptr;
}

}  // namespace qv::shell
