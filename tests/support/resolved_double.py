#!/usr/bin/python3
"""A stand-in for systemd-resolved on a private bus: owns org.freedesktop.resolve1, answers
GetLink for any interface index with a link object, and appends every call, with the
signature it arrived with and its arguments, as one JSON line to the record file.

    dbus-run-session -- /usr/bin/python3 resolved_double.py RECORD ADDRESS_FILE [FAIL_METHOD...]

Once the name is owned the bus address is written to ADDRESS_FILE. Methods named in
FAIL_METHOD answer with an error.
"""
import json
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

SERVICE = "org.freedesktop.resolve1"
MANAGER = "org.freedesktop.resolve1.Manager"
LINK = "org.freedesktop.resolve1.Link"

record_path, address_path = sys.argv[1], sys.argv[2]
failing = set(sys.argv[3:])


def plain(v):
    if isinstance(v, (dbus.Array, list)):
        if getattr(v, "signature", None) == "y":
            return [int(b) for b in v]
        return [plain(x) for x in v]
    if isinstance(v, dbus.Struct):
        return [plain(x) for x in v]
    if isinstance(v, dbus.Boolean):
        return bool(v)
    if isinstance(v, (dbus.Int32, dbus.UInt32, dbus.Byte, int)):
        return int(v)
    if isinstance(v, dbus.ObjectPath):
        return str(v)
    if isinstance(v, (dbus.String, str)):
        return str(v)
    return repr(v)


def record(msg, path):
    entry = {"member": msg.get_member(), "interface": msg.get_interface(), "path": path,
             "signature": msg.get_signature() or "", "args": [plain(a) for a in msg.get_args_list()]}
    with open(record_path, "a") as f:
        f.write(json.dumps(entry) + "\n")
    if msg.get_member() in failing:
        raise dbus.exceptions.DBusException("refused by test", name="org.freedesktop.DBus.Error.Failed")


class Manager(dbus.service.Object):
    @dbus.service.method(MANAGER, in_signature="i", out_signature="o", message_keyword="msg")
    def GetLink(self, ifindex, msg=None):
        record(msg, "/org/freedesktop/resolve1")
        return dbus.ObjectPath("/org/freedesktop/resolve1/link/_3%d" % int(ifindex))

    @dbus.service.method(MANAGER, in_signature="", out_signature="", message_keyword="msg")
    def FlushCaches(self, msg=None):
        record(msg, "/org/freedesktop/resolve1")


class Link(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.path = path

    @dbus.service.method(LINK, in_signature="a(iay)", message_keyword="msg")
    def SetDNS(self, servers, msg=None):
        record(msg, self.path)

    @dbus.service.method(LINK, in_signature="a(sb)", message_keyword="msg")
    def SetDomains(self, domains, msg=None):
        record(msg, self.path)

    @dbus.service.method(LINK, in_signature="b", message_keyword="msg")
    def SetDefaultRoute(self, on, msg=None):
        record(msg, self.path)

    @dbus.service.method(LINK, in_signature="s", message_keyword="msg")
    def SetDNSSEC(self, mode, msg=None):
        record(msg, self.path)

    @dbus.service.method(LINK, in_signature="s", message_keyword="msg")
    def SetDNSOverTLS(self, mode, msg=None):
        record(msg, self.path)


DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
name = dbus.service.BusName(SERVICE, bus)
Manager(bus, "/org/freedesktop/resolve1")
for i in range(1, 64):
    Link(bus, "/org/freedesktop/resolve1/link/_3%d" % i)
tmp = address_path + ".tmp"
with open(tmp, "w") as f:
    f.write(os.environ["DBUS_SESSION_BUS_ADDRESS"])
os.rename(tmp, address_path)
GLib.MainLoop().run()
