# A stand-in for a panel's StatusNotifierWatcher (org.kde.StatusNotifierWatcher) on the session bus
# named by DBUS_SESSION_BUS_ADDRESS, which also plays the panel: it reads the items and drives their
# menus. Prints one JSON line per event on standard output:
#   {"ready": true}                                    once it owns the name
#   {"registered": SERVICE, "sender": UNIQUE}           per RegisterStatusNotifierItem
#   {"signal": NAME, "path": PATH, "args": [...]}        per signal of a registered item or its menu
# and answers the commands on standard input, each "N VERB [ARG]", with {"reply": N, ...}:
#   N item         {"item": {property: value}}           the last registered item's properties
#   N layout       {"revision", "items": [{"id", "type", "label"}]}   its menu's entries (GetLayout)
#   N click ID     {"ok": true}                          Event(ID, "clicked") on its menu
#   N activate     {"ok": true}                          Activate(0, 0) on the item
# A failed call answers {"reply": N, "error": MESSAGE}.
import json
import sys

from gi.repository import Gio, GLib

NAME = "org.kde.StatusNotifierWatcher"
PATH = "/StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
XML = f"""
<node><interface name="{NAME}">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>
"""

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
items = []  # (service, sender) in the order they registered


def emit(record):
    sys.stdout.write(json.dumps(record, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def on_call(connection, sender, path, interface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        (service,) = params.unpack()
        items.append((service, sender))
        invocation.return_value(None)
        emit({"registered": service, "sender": sender})
        bus.emit_signal(None, PATH, NAME, "StatusNotifierItemRegistered", GLib.Variant("(s)", (service,)))
    else:
        invocation.return_value(None)


def on_get(connection, sender, path, interface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", [s for s, _ in items])
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def on_signal(connection, sender, path, interface, signal, params):
    if any(sender == unique for _, unique in items):
        emit({"signal": signal, "path": path, "args": params.unpack()})


def call(dest, path, iface, method, args, reply_type):
    return bus.call_sync(dest, path, iface, method, args, GLib.VariantType(reply_type) if reply_type else None,
                         Gio.DBusCallFlags.NONE, 5000, None).unpack()


def menu_entries(layout):
    _id, _props, children = layout
    out = []
    for child in children:
        cid, props, _ = child
        out.append({"id": cid, "type": props.get("type", "standard"), "label": props.get("label")})
    return out


def on_command(line):
    parts = line.split()
    n, verb = int(parts[0]), parts[1]
    if not items:
        return {"error": "no item registered"}
    service = items[-1][0]
    if verb == "item":
        (props,) = call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                        GLib.Variant("(s)", (ITEM,)), "(a{sv})")
        return {"item": props}
    menu = call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                GLib.Variant("(ss)", (ITEM, "Menu")), "(v)")[0]
    if verb == "layout":
        revision, layout = call(service, menu, MENU, "GetLayout", GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        return {"revision": revision, "items": menu_entries(layout)}
    if verb == "click":
        call(service, menu, MENU, "Event",
             GLib.Variant("(isvu)", (int(parts[2]), "clicked", GLib.Variant("i", 0), 0)), None)
        return {"ok": True}
    if verb == "activate":
        call(service, "/StatusNotifierItem", ITEM, "Activate", GLib.Variant("(ii)", (0, 0)), None)
        return {"ok": True}
    return {"error": f"unknown command {verb}"}


def on_stdin(channel, _condition):
    line = channel.readline()
    if not line:
        loop.quit()
        return False
    n = int(line.split()[0])
    try:
        emit({"reply": n, **on_command(line)})
    except GLib.Error as e:
        emit({"reply": n, "error": e.message})
    return True


node = Gio.DBusNodeInfo.new_for_xml(XML)
bus.register_object(PATH, node.interfaces[0], on_call, on_get, None)
bus.signal_subscribe(None, ITEM, None, None, None, Gio.DBusSignalFlags.NONE, on_signal)
bus.signal_subscribe(None, MENU, None, None, None, Gio.DBusSignalFlags.NONE, on_signal)
Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.NONE,
                               lambda *_: emit({"ready": True}), lambda *_: sys.exit("name taken"))
loop = GLib.MainLoop()
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                  GLib.IOCondition.IN | GLib.IOCondition.HUP, on_stdin)
loop.run()
