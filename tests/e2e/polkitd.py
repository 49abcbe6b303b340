#!/usr/bin/python3
"""polkit's authority for end-to-end runs on a private system bus: it owns
org.freedesktop.PolicyKit1 and answers CheckAuthorization with what the file
ANSWER holds ("yes" or "no", read at every call; "no" when it is missing).
Every question goes to LOG as one JSON line: the subject, the action, the
flags.

    polkitd.py ANSWER LOG"""

import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.PolicyKit1"
PATH = "/org/freedesktop/PolicyKit1/Authority"
INTERFACE = "org.freedesktop.PolicyKit1.Authority"


class Authority(dbus.service.Object):
    def __init__(self, bus, answer, log):
        super().__init__(bus, PATH)
        self.answer = answer
        self.log = log

    @dbus.service.method(INTERFACE, in_signature="(sa{sv})sa{ss}us", out_signature="(bba{ss})")
    def CheckAuthorization(self, subject, action, details, flags, cancellation):
        try:
            with open(self.answer, encoding="utf-8") as f:
                yes = f.read().strip() == "yes"
        except FileNotFoundError:
            yes = False
        kind, fields = subject
        with open(self.log, "a", encoding="utf-8") as f:
            f.write(json.dumps({"kind": str(kind),
                                "fields": {str(k): str(v) for k, v in fields.items()},
                                "action": str(action), "flags": int(flags),
                                "answer": yes}) + "\n")
        return (yes, False, {})


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    # The name is released when this object goes.
    name = dbus.service.BusName(NAME, bus)
    Authority(bus, sys.argv[1], sys.argv[2])
    GLib.MainLoop().run()
    del name


if __name__ == "__main__":
    main()
