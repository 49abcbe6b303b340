#!/usr/bin/python3
"""A notification server for end-to-end runs on a private session bus: it owns
org.freedesktop.Notifications and writes every Notify and CloseNotification,
with its arguments, as one JSON line to the file named on the command line.

    notifyd.py LOG [--silent]

--silent: Notify is never answered, as by a server that hangs; the caller's
own timeout is all it gets. CloseNotification is answered either way.

A click on a notification is played by calling Invoke(id, action) on the
interface org.tikovar.e2e: the server emits ActionInvoked as for a click."""

import argparse
import json
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
TEST = "org.tikovar.e2e"
# Not 1: an id that the program made up itself would not match by chance.
FIRST_ID = 41


def plain(value):
    """A D-Bus value as JSON, variants with their D-Bus type kept: the urgency
    must come as a byte."""
    if isinstance(value, dbus.Dictionary):
        return {str(k): [type(v).__name__, plain(v)] for k, v in value.items()}
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.String, str)):
        return str(value)
    if isinstance(value, dbus.Boolean):
        return bool(value)
    return int(value)


class Server(dbus.service.Object):
    def __init__(self, bus, log, silent):
        super().__init__(bus, PATH)
        self.log = log
        self.silent = silent
        self.next_id = FIRST_ID

    def write(self, record):
        record["ns"] = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
        with open(self.log, "a", encoding="utf-8") as f:
            f.write(json.dumps(record, ensure_ascii=False) + "\n")

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u",
                         async_callbacks=("reply", "error"))
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints,
               expire_timeout, reply, error):
        record = {"method": "Notify", "app_name": plain(app_name),
                  "replaces_id": plain(replaces_id), "app_icon": plain(app_icon),
                  "summary": plain(summary), "body": plain(body), "actions": plain(actions),
                  "hints": plain(hints), "expire_timeout": plain(expire_timeout)}
        if self.silent:
            self.write(record)
            return  # neither reply nor error: the call hangs until the caller gives up
        if replaces_id:
            record["id"] = int(replaces_id)
        else:
            record["id"] = self.next_id
            self.next_id += 1
        self.write(record)
        reply(dbus.UInt32(record["id"]))

    @dbus.service.method(NAME, in_signature="u")
    def CloseNotification(self, id_):
        self.write({"method": "CloseNotification", "id": int(id_)})

    @dbus.service.method(NAME, out_signature="as")
    def GetCapabilities(self):
        return ["body", "actions"]

    @dbus.service.signal(NAME, signature="us")
    def ActionInvoked(self, id_, action):
        pass

    @dbus.service.method(TEST, in_signature="us")
    def Invoke(self, id_, action):
        self.write({"method": "Invoke", "id": int(id_), "action": str(action)})
        self.ActionInvoked(id_, action)

    @dbus.service.method(NAME, out_signature="ssss")
    def GetServerInformation(self):
        return ["notifyd.py", "tikovar-e2e", "1", "1.2"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("log")
    parser.add_argument("--silent", action="store_true")
    args = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    # Both serve while they are referenced; the name is owned only once the
    # object is there to take calls.
    server = Server(bus, args.log, args.silent)
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
