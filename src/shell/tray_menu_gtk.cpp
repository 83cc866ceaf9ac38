// The tray's menu as a com.canonical.dbusmenu object: the panel asks for the layout and reports
// clicks; the program tells it when the pause entry changes its label.
#include <array>

#include "core/i18n.hpp"
#include "shell/tray_gtk.hpp"

namespace qv::shell {

namespace {

constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kMenuXml = R"xml(<node><interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
    <arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
    <arg type="as" name="propertyNames" direction="in"/>
    <arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
    <arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
    <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
    <arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/>
    <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
    <arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
    <arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
    <arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow">
    <arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
    <arg type="ai" name="ids" direction="in"/>
    <arg type="ai" name="updatesNeeded" direction="out"/><arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
    <arg type="a(ia{sv})" name="updatedProps"/><arg type="a(ias)" name="removedProps"/>
  </signal>
  <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
  <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
</interface></node>)xml";

// The entries in menu order, without the root. A new one also needs a text in label() and a number
// inside the range known() accepts.
constexpr std::array<int, 5> kEntries = {TrayMenu::kOpen, TrayMenu::kOpenFolder, TrayMenu::kPause,
                                         TrayMenu::kSeparator, TrayMenu::kQuit};

// Ids come from other programs, so they are checked here before use. The range test relies on
// kOpen to kQuit being numbered 1 to 5 without a gap.
bool known(int item) {
  return item == TrayMenu::kRoot || (item >= TrayMenu::kOpen && item <= TrayMenu::kQuit);
}

// An empty text stands for an item without a label; properties() then adds none of the standard
// entry's fields.
std::string label(int item, bool paused) {
  switch (item) {
    case TrayMenu::kOpen:
      return std::string(tr("打开 Quorvane"));
    case TrayMenu::kOpenFolder:
      return std::string(tr("打开保存目录"));
    case TrayMenu::kPause:
      return std::string(paused ? tr("继续接收") : tr("暂停接收"));
    case TrayMenu::kQuit:
      return std::string(tr("退出"));
    default:
      return {};
  }
}

// Whether `name` is among the names a caller asked for (none asked: all of them).
bool asked(GVariant* wanted, const char* name) {
  if (wanted == nullptr || g_variant_n_children(wanted) == 0) return true;
  GVariantIter it;
  g_variant_iter_init(&it, wanted);
  const char* each = nullptr;
  // "&s" borrows each string from `wanted`, so nothing has to be freed in the loop or on the early
  // return.
  while (g_variant_iter_next(&it, "&s", &each)) {
    if (g_strcmp0(each, name) == 0) return true;
  }
  return false;
}

void returnError(GDBusMethodInvocation* invocation, const char* message) {
  g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, message);
}

}  // namespace

// Method calls arrive through the main loop with `this` as their data, until the destructor
// unregisters the object. A failed export leaves registration_ at 0 and is only logged.
TrayMenu::TrayMenu(GDBusConnection* bus, std::string path, std::function<void(int item)> clicked)
    : bus_(bus), path_(std::move(path)), clicked_(std::move(clicked)) {
  info_ = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
  static const GDBusInterfaceVTable vtable = {&TrayMenu::onCall, &TrayMenu::onGetProperty, nullptr, {}};
  GError* err = nullptr;
  registration_ = g_dbus_connection_register_object(bus_, path_.c_str(), info_->interfaces[0], &vtable, this,
                                                    nullptr, &err);
  if (registration_ == 0) {
    g_warning("tray menu: %s", err != nullptr ? err->message : "not exported");
    g_clear_error(&err);
  }
}

TrayMenu::~TrayMenu() {
  if (registration_ != 0) g_dbus_connection_unregister_object(bus_, registration_);
  g_dbus_node_info_unref(info_);
}

// paused_ must change before properties() runs, since the label is made from it. A call with the
// same value sends no signal and keeps the revision.
void TrayMenu::setPaused(bool paused) {
  if (paused_ == paused) return;
  paused_ = paused;
  // The revision starts at 1, so the first pause makes it 2. GetLayout returns the same number,
  // which lets a host match a layout with the signal that announced it.
  ++revision_;
  // The one entry that changed, and a new revision for hosts that only read whole layouts.
  GVariantBuilder updated;
  g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
  // A null filter asks for all properties of the entry, though only the label differs.
  GVariant* props = properties(kPause, nullptr);
  g_variant_builder_add(&updated, "(i@a{sv})", static_cast<gint32>(kPause), props);
  // The second array lists removed properties; it is empty but must be there to match the signal's
  // type.
  g_dbus_connection_emit_signal(
      bus_, nullptr, path_.c_str(), kMenuInterface, "ItemsPropertiesUpdated",
      g_variant_new("(a(ia{sv})@a(ias))", &updated, g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0)),
      nullptr);
  // The parent named is the root, so the whole menu counts as changed.
  g_dbus_connection_emit_signal(bus_, nullptr, path_.c_str(), kMenuInterface, "LayoutUpdated",
                                g_variant_new("(ui)", revision_, static_cast<gint32>(kRoot)), nullptr);
}

// Builds the property dictionary of one item, limited to the names in `wanted`. The result is a
// floating reference: a caller either puts it into another variant, which takes it over, or sinks
// and releases it as GetProperty does. An unknown id would give an empty dictionary.
GVariant* TrayMenu::properties(int item, GVariant* wanted) const {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  const auto add = [&](const char* name, GVariant* value) {
    if (asked(wanted, name)) {
      g_variant_builder_add(&b, "{sv}", name, value);
    } else {
      // The value was made before the filter was consulted, and a fresh GVariant is floating;
      // taking the reference and dropping it frees the value.
      g_variant_unref(g_variant_ref_sink(value));
    }
  };
  if (item == kRoot) {
    add("children-display", g_variant_new_string("submenu"));
  } else if (item == kSeparator) {
    add("type", g_variant_new_string("separator"));
  } else if (const std::string text = label(item, paused_); !text.empty()) {
    add("type", g_variant_new_string("standard"));
    add("label", g_variant_new_string(text.c_str()));
    add("enabled", g_variant_new_boolean(TRUE));
    add("visible", g_variant_new_boolean(TRUE));
  }
  return g_variant_builder_end(&b);
}

// Returns the item with its children nested, each wrapped in a variant as the "av" type requires.
// Only the root has children, so any other id gives an empty list at every depth.
GVariant* TrayMenu::layout(int item, int depth, GVariant* wanted) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  // Depth -1: the whole tree; 0: the item alone.
  if (item == kRoot && depth != 0) {
    // A negative depth is passed on as -1, a positive one counts down: depth 1 from the root gives
    // each entry depth 0.
    for (const int entry : kEntries)
      g_variant_builder_add(&children, "v", layout(entry, depth < 0 ? -1 : depth - 1, wanted));
  }
  return g_variant_new("(i@a{sv}av)", static_cast<gint32>(item), properties(item, wanted), &children);
}

// Answers each call exactly once, on every path: GDBus hands the invocation over, and the reply or
// error uses it up. GDBus has checked the arguments against kMenuXml by then, so the
// g_variant_get() formats below must match the signatures there.
void TrayMenu::onCall(GDBusConnection*, const char*, const char*, const char*, const char* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<TrayMenu*>(data);
  const std::string_view m = method;
  if (m == "GetLayout") {
    gint32 parent = 0;
    gint32 depth = -1;
    GVariant* wanted = nullptr;
    g_variant_get(params, "(ii@as)", &parent, &depth, &wanted);
    if (!known(parent)) {
      g_variant_unref(wanted);
      returnError(invocation, "no such menu item");
      return;
    }
    GVariant* tree = self->layout(parent, depth, wanted);
    // Released only now, since layout() reads the filter for each item.
    g_variant_unref(wanted);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", self->revision_, tree));
  } else if (m == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* wanted = nullptr;
    g_variant_get(params, "(@ai@as)", &ids, &wanted);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    const std::size_t n = g_variant_n_children(ids);
    // No ids asked: every item.
    const auto one = [&](int item) {
      // Ids the menu does not have are left out of the answer without an error.
      if (known(item))
        g_variant_builder_add(&out, "(i@a{sv})", static_cast<gint32>(item), self->properties(item, wanted));
    };
    // The answer then holds six items: the root and the five entries.
    if (n == 0) {
      one(kRoot);
      for (const int entry : kEntries) one(entry);
    }
    for (std::size_t i = 0; i < n; ++i) {
      gint32 item = 0;
      g_variant_get_child(ids, i, "i", &item);
      one(item);
    }
    g_variant_unref(ids);
    g_variant_unref(wanted);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
  } else if (m == "GetProperty") {
    gint32 item = 0;
    const char* name = nullptr;
    g_variant_get(params, "(i&s)", &item, &name);
    // Read without a filter and then looked up by name, so an unknown id and a property the item
    // lacks, such as "label" on the separator, end in the same error.
    GVariant* props = known(item) ? self->properties(item, nullptr) : nullptr;
    GVariant* value = props != nullptr ? g_variant_lookup_value(props, name, nullptr) : nullptr;
    // The looked-up value has a reference of its own and outlives the dictionary.
    if (props != nullptr) g_variant_unref(g_variant_ref_sink(props));
    if (value == nullptr) {
      returnError(invocation, "no such property");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@v)", g_variant_new_variant(value)));
    g_variant_unref(value);
  } else if (m == "Event") {
    gint32 item = 0;
    const char* event = nullptr;
    g_variant_get(params, "(i&svu)", &item, &event, nullptr, nullptr);
    // Decided before the reply: `event` points into params, which belong to the invocation that
    // the reply gives up.
    const bool click = g_strcmp0(event, "clicked") == 0;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // After the answer: "退出" ends the loop, and the host should not wait on that.
    if (click && known(item) && self->clicked_) self->clicked_(item);
  } else if (m == "EventGroup") {
    // Events are sorted into unknown ids, which are reported back, and clicks, which run after the
    // reply for the same reason as in Event. Other event types on known ids are ignored.
    GVariant* events = g_variant_get_child_value(params, 0);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    std::vector<int> clicks;
    GVariantIter it;
    g_variant_iter_init(&it, events);
    gint32 item = 0;
    const char* event = nullptr;
    while (g_variant_iter_next(&it, "(i&svu)", &item, &event, nullptr, nullptr)) {
      if (!known(item)) {
        g_variant_builder_add(&errors, "i", item);
      } else if (g_strcmp0(event, "clicked") == 0) {
        clicks.push_back(item);
      }
    }
    g_variant_unref(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    for (const int click : clicks)
      if (self->clicked_) self->clicked_(click);
  } else if (m == "AboutToShow") {
    // No update is needed before showing, because setPaused() has already announced the change by
    // signal.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (m == "AboutToShowGroup") {
    GVariant* ids = g_variant_get_child_value(params, 0);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    for (std::size_t i = 0; i < g_variant_n_children(ids); ++i) {
      gint32 item = 0;
      g_variant_get_child(ids, i, "i", &item);
      // Unknown ids go back as errors; the list of menus needing an update stays empty.
      if (!known(item)) g_variant_builder_add(&errors, "i", item);
    }
    g_variant_unref(ids);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@aiai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), &errors));
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "%s",
                                          method);
  }
}

// Fixed values that do not depend on the menu's state, so the data pointer is left unnamed.
GVariant* TrayMenu::onGetProperty(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                  GError** error, gpointer) {
  const std::string_view n = name;
  if (n == "Version") return g_variant_new_uint32(3);
  if (n == "TextDirection") return g_variant_new_string("ltr");
  if (n == "Status") return g_variant_new_string("normal");
  if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "%s", name);
  return nullptr;
}

}  // namespace qv::shell
