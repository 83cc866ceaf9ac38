# A stand-in for the desktop's notification server (org.freedesktop.Notifications) on the
# session bus named by DBUS_SESSION_BUS_ADDRESS. Prints one JSON line per event on standard output:
#   {"ready": true}                                   once it owns the name
#   {"id", "app_name", "replaces_id", "icon", "summary", "body", "actions", "hints"}   per Notify
# A line "invoke ID ACTION" on standard input emits ActionInvoked(ID, ACTION), as a click on the
# notification's button would.
import json
import sys

from gi.repository import Gio, GLib

INTERFACE = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
XML = f"""
<node><interface name="{INTERFACE}">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{{sv}}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
</interface></node>
"""

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
last_id = 0


def emit(record):
    sys.stdout.write(json.dumps(record, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def plain(value):
    # Hints as JSON: pictures (byte arrays, structures) are only noted.
    v = value.unpack()
    return v if isinstance(v, (str, int, float, bool)) else f"<{value.get_type_string()}>"


def on_call(connection, sender, path, interface, method, params, invocation):
    global last_id
    if method == "Notify":
        app_name, replaces_id, icon, summary, body, actions, hints, _timeout = params.unpack()
        last_id += 1
        emit({"id": last_id, "app_name": app_name, "replaces_id": replaces_id, "icon": icon,
              "summary": summary, "body": body, "actions": actions,
              "hints": {k: plain(params.get_child_value(6).lookup_value(k, None)) for k in hints}})
        invocation.return_value(GLib.Variant("(u)", (last_id,)))
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "quorvane-tests", "1", "1.2")))
    else:
        invocation.return_value(None)


def on_stdin(channel, _condition):
    line = channel.readline()
    if not line:
        loop.quit()
        return False
    parts = line.split()
    if len(parts) == 3 and parts[0] == "invoke":
        bus.emit_signal(None, PATH, INTERFACE, "ActionInvoked", GLib.Variant("(us)", (int(parts[1]), parts[2])))
    return True


node = Gio.DBusNodeInfo.new_for_xml(XML)
bus.register_object(PATH, node.interfaces[0], on_call, None, None)
Gio.bus_own_name_on_connection(bus, INTERFACE, Gio.BusNameOwnerFlags.NONE,
                               lambda *_: emit({"ready": True}), lambda *_: sys.exit("name taken"))
loop = GLib.MainLoop()
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                  GLib.IOCondition.IN | GLib.IOCondition.HUP, on_stdin)
loop.run()
