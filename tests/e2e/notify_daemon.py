#!/usr/bin/python3
"""A desktop notification service for tests: owns org.freedesktop.Notifications
on the session bus, as a notification daemon does, and writes every
notification it is sent to a file as one JSON line ({"summary", "body"}).
Prints "ready" once it owns the name; runs until terminated.

    notify_daemon.py OUTPUT
"""

import json
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
"""


def main():
    out = open(sys.argv[1], "a", encoding="utf-8")
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    counter = [0]

    def call(conn, sender, path, iface, method, params, invocation):
        if method == "Notify":
            _, _, _, summary, body, _, _, _ = params.unpack()
            out.write(json.dumps({"summary": summary, "body": body}, ensure_ascii=False) + "\n")
            out.flush()
            counter[0] += 1
            invocation.return_value(GLib.Variant("(u)", (counter[0],)))
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("e2e", "quobel", "1", "1.2")))
        else:
            invocation.return_value(None)

    def acquired(conn, name):
        print("ready", flush=True)

    def bus(conn, name):
        conn.register_object("/org/freedesktop/Notifications", node.interfaces[0], call)

    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications",
                     Gio.BusNameOwnerFlags.NONE, bus, acquired, lambda *a: sys.exit(1))
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
