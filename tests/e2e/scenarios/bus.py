"""The service on a private system bus, with polkit's stand-in: its state as
properties and signals, Apply and SaveAsDefault for those allowed, and
tikovar --status, in each state."""

import os
import subprocess
import sys
import threading
import time

from desktop import ALARM, OK, Failure, check, system_bus

from . import scenario
from .service import mean_gap, service

NAME = "org.tikovar.Tikovar1"
PATH = "/org/tikovar/Tikovar1"
INTERFACE = "org.tikovar.Tikovar1.Monitor"
ERROR = "org.tikovar.Tikovar1.Error."


class Watcher:
    """A client of the service: every PropertiesChanged, in order, with its
    arrival time, read on a thread of its own."""

    def __init__(self, address):
        import dbus
        import dbus.mainloop.glib
        from dbus.mainloop.glib import DBusGMainLoop
        from gi.repository import GLib
        self.dbus = dbus
        self.loop_context = GLib.MainContext.new()
        self.changes = []
        self.lock = threading.Lock()
        # The connection is dispatched on the loop's thread and called from
        # the scenario's: libdbus must lock.
        dbus.mainloop.glib.threads_init()
        DBusGMainLoop(set_as_default=True)
        self.bus = dbus.bus.BusConnection(address)
        self.bus.add_signal_receiver(self.changed, "PropertiesChanged",
                                     "org.freedesktop.DBus.Properties", NAME, PATH)
        self.done = False
        self.thread = threading.Thread(target=self.spin, daemon=True)
        self.loop = GLib.MainLoop()
        self.thread.start()

    def spin(self):
        self.loop.run()

    def changed(self, interface, values, invalidated):
        with self.lock:
            self.changes.append((time.monotonic(), {str(k): v for k, v in values.items()}))

    def seen(self):
        with self.lock:
            return list(self.changes)

    def wait_change(self, key, value, timeout, after=0.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for t, values in self.seen():
                if t >= after and values.get(key) == value:
                    return t, values
            time.sleep(0.02)
        raise Failure(f"no {key}={value!r} signal within {timeout} s; seen: {self.seen()}")

    def proxy(self):
        return self.bus.get_object(NAME, PATH, introspect=False)

    def get_all(self):
        return {str(k): v for k, v in
                self.proxy().GetAll(INTERFACE, dbus_interface="org.freedesktop.DBus.Properties",
                                    timeout=10).items()}

    def call(self, method, port, pulse):
        """(None, status text) or (error name, message)."""
        try:
            fn = self.proxy().get_dbus_method(method, INTERFACE)
            return None, str(fn(self.dbus.Int32(port), self.dbus.UInt32(pulse), timeout=30))
        except self.dbus.exceptions.DBusException as e:
            return e.get_dbus_name(), e.get_dbus_message()

    def close(self):
        self.loop.quit()
        self.thread.join(5)
        self.bus.close()


def status(run, *extra):
    done = subprocess.run([run.build.tikovar, "--status", *extra], capture_output=True,
                          text=True, timeout=30, env=dict(os.environ))
    return done.returncode, done.stdout.strip()


def wait_owner(watcher, timeout=10):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if watcher.bus.name_has_owner(NAME):
            return
        time.sleep(0.02)
    raise Failure(f"{NAME} not on the bus within {timeout} s")


@scenario(desktop=False)
def bus_service(run):
    sb = run.server(system_bus(allow=True))
    code, line = status(run)
    check(code == 3 and line.startswith("TIKOVAR UNKNOWN - "), f"no service: {code} {line}")

    svc = service(run, wiring={"ttyS0": "looped", "ttyS1": "looped"})
    svc.notify.wait_for(lambda m: m == "READY=1", 10, "READY=1")
    watcher = Watcher(sb.address)
    run.ending.callback(watcher.close)
    wait_owner(watcher)
    svc.notify.wait_status(OK, 5)
    props = watcher.get_all()
    check(props["State"] == "running" and props["StatusText"] == OK, f"at start: {props}")
    check(props["Port"] == 1 and props["Device"] == "/dev/ttyS0" and props["PulseLength"] == 300,
          f"port and pulse: {props}")
    check(props["PortFailure"] == "", f"a failure while open: {props}")
    code, line = status(run)
    check(code == 0 and line.startswith("TIKOVAR OK - OK ..."), f"running: {code} {line}")

    # The cable pulled: the alarm 5 P after the first wrong echo, as a signal.
    pulled = time.monotonic()
    svc.wire("ttyS0", "low")
    t_alarm, values = watcher.wait_change("State", "alarm", 10, after=pulled)
    check(values.get("StatusText") == ALARM, f"the alarm's signal: {values}")
    delay = t_alarm - pulled
    check(1.2 <= delay <= 1.5 + 1.0, f"alarm {delay:.3f} s after the cable was pulled")
    code, line = status(run)
    check(code == 2 and line.startswith("TIKOVAR CRITICAL - " + ALARM), f"alarm: {code} {line}")
    check(watcher.get_all()["AlarmsTotal"] == 1, "AlarmsTotal")
    back = time.monotonic()
    svc.wire("ttyS0", "looped")
    watcher.wait_change("State", "running", 10, after=back)

    # Apply for one allowed: the port and the pulse change at once.
    error, text = watcher.call("Apply", 2, 500)
    check(error is None and text == OK, f"Apply: {error} {text}")
    applied = time.monotonic()
    flips = svc.log("ttyS1").wait_flips(6, 10, since=applied)
    gap = mean_gap(flips[1:])
    check(abs(gap - 0.5) < 0.05, f"after Apply the pulse is every {gap:.3f} s, not 500 ms")
    props = watcher.get_all()
    check(props["Port"] == 2 and props["Device"] == "/dev/ttyS1" and props["PulseLength"] == 500,
          f"after Apply: {props}")
    asked = sb.questions()
    check(asked and asked[-1]["kind"] == "system-bus-name"
          and asked[-1]["action"] == "org.tikovar.Tikovar1.configure"
          and asked[-1]["fields"].get("name") == watcher.bus.get_unique_name(),
          f"polkit was asked: {asked}")

    # Out of range, or not allowed: nothing changes.
    error, _ = watcher.call("Apply", 5, 300)
    check(error == ERROR + "OutOfRange", f"port 5: {error}")
    error, _ = watcher.call("Apply", 1, 99)
    check(error == ERROR + "OutOfRange", f"99 ms: {error}")
    sb.allow(False)
    error, _ = watcher.call("Apply", 1, 300)
    check(error == ERROR + "NotAuthorized", f"refused by polkit: {error}")
    error, _ = watcher.call("SaveAsDefault", 1, 300)
    check(error == ERROR + "NotAuthorized", f"refused by polkit: {error}")
    props = watcher.get_all()
    check(props["Port"] == 2 and props["PulseLength"] == 500, f"after refusals: {props}")

    # SaveAsDefault for one allowed: applied, and in the service's file.
    sb.allow(True)
    error, text = watcher.call("SaveAsDefault", 2, 700)
    check(error is None, f"SaveAsDefault: {error} {text}")
    ini = os.path.join(svc.dir, "TIKOVAR.INI")
    end = time.monotonic() + 10
    while time.monotonic() < end:
        with open(ini, encoding="utf-8") as f:
            saved = f.read()
        if "interval=700" in saved:
            break
        time.sleep(0.05)
    check("COM_port=2" in saved and "interval=700" in saved, f"saved: {saved!r}")

    code, line = status(run, "--json")
    check(code == 0 and '"PulseLength":700' in line, f"--json: {code} {line}")
    check(svc.stop() == 0, "the service did not end cleanly")
    code, line = status(run)
    check(code == 3, f"after stop: {code} {line}")


def rss_kb(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def deaf_peer(address):
    """A connection that asks for every signal of the service and for the
    lines, and then never reads: the bus holds what it is sent."""
    import socket
    path = address.split("unix:path=", 1)[1]
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.sendall(b"\0AUTH EXTERNAL " + str(os.getuid()).encode().hex().encode() + b"\r\n")
    s.recv(4096)
    s.sendall(b"BEGIN\r\n")

    def message(serial, destination, path_, interface, member, signature=b"", body=b""):
        import struct

        def pad(buf, n):
            return buf + b"\0" * (-len(buf) % n)

        fields = b""
        for code, kind, value in ((1, b"o", path_), (2, b"s", interface), (3, b"s", member),
                                  (6, b"s", destination)):
            fields = pad(fields, 8)
            fields += struct.pack("<B", code) + b"\x01" + kind + b"\0"
            fields += struct.pack("<I", len(value)) + value + b"\0"
        if signature:
            fields = pad(fields, 8)
            fields += struct.pack("<B", 8) + b"\x01g\0" + struct.pack("<B", len(signature))
            fields += signature + b"\0"
        header = struct.pack("<cBBBII", b"l", 1, 0, 1, len(body), serial)
        header += struct.pack("<I", len(fields)) + fields
        return pad(header, 8) + body

    def string(text):
        import struct
        return struct.pack("<I", len(text)) + text + b"\0"

    s.sendall(message(1, b"org.freedesktop.DBus", b"/org/freedesktop/DBus",
                      b"org.freedesktop.DBus", b"Hello"))
    rule = b"type='signal',sender='" + NAME.encode() + b"'"
    s.sendall(message(2, b"org.freedesktop.DBus", b"/org/freedesktop/DBus",
                      b"org.freedesktop.DBus", b"AddMatch", b"s", string(rule)))
    s.sendall(message(3, NAME.encode(), PATH.encode(), INTERFACE.encode(), b"WatchLines", b"b",
                      b"\x01\0\0\0"))
    return s


@scenario(desktop=False)
def bus_hostile(run):
    """Callers that flood GetAll and a peer that never reads its signals:
    the pulse keeps its half period and the service's memory stays flat."""
    import dbus
    import dbus.mainloop
    sb = run.server(system_bus(allow=True))
    P = 100
    svc = service(run, ini=f"[setup]\nCOM_port=1\ninterval={P}\n")
    svc.notify.wait_for(lambda m: m == "READY=1", 10, "READY=1")
    # No main loop: this connection is only ever used from this thread.
    bus = dbus.bus.BusConnection(sb.address, mainloop=dbus.mainloop.NULL_MAIN_LOOP)
    run.ending.callback(bus.close)
    end = time.monotonic() + 10
    while not bus.name_has_owner(NAME):
        check(time.monotonic() < end, f"{NAME} not on the bus within 10 s")
        time.sleep(0.02)
    svc.log().wait_flips(10, 10)
    deaf = deaf_peer(sb.address)
    run.ending.callback(deaf.close)
    time.sleep(1)
    before = rss_kb(svc.proc.pid)

    # Each flooder a process of its own, so that no bus library is shared
    # between threads of this one.
    flood = (
        "import sys, time, dbus, dbus.mainloop\n"
        "bus = dbus.bus.BusConnection(sys.argv[1], mainloop=dbus.mainloop.NULL_MAIN_LOOP)\n"
        f"proxy = bus.get_object({NAME!r}, {PATH!r}, introspect=False)\n"
        "n = 0\n"
        "end = time.monotonic() + float(sys.argv[2])\n"
        "while time.monotonic() < end:\n"
        f"    proxy.GetAll({INTERFACE!r}, dbus_interface='org.freedesktop.DBus.Properties',\n"
        "                 timeout=10)\n"
        "    n += 1\n"
        "print(n)\n")
    started = time.monotonic()
    flooders = [subprocess.Popen([sys.executable, "-c", flood, sb.address, "10"],
                                 stdout=subprocess.PIPE, text=True) for _ in range(4)]
    counts = []
    for f in flooders:
        out, _ = f.communicate(timeout=120)
        check(f.returncode == 0, f"a flooder failed with {f.returncode}")
        counts.append(int(out.strip() or 0))
    ended = time.monotonic()
    after = rss_kb(svc.proc.pid)
    flips = svc.log().flips(started, ended)
    gaps = [b[0] - a[0] for a, b in zip(flips, flips[1:])]
    longest = max(gaps) if gaps else 0
    print(f"{sum(counts)} GetAll in {ended - started:.1f} s; longest half period "
          f"{longest * 1000:.1f} ms at P = {P} ms; VmRSS {before} kB -> {after} kB")
    check(len(flips) >= 0.5 * (ended - started) * 1000 / P, f"only {len(flips)} flips")
    # A fault is a pulse that waited for the bus: a half period of a second.
    check(longest < 0.5, f"a half period of {longest * 1000:.0f} ms during the flood")
    check(after - before < 8 * 1024, f"memory grew from {before} kB to {after} kB")
    check(svc.proc.poll() is None, "the service ended")
    proxy = bus.get_object(NAME, PATH, introspect=False)
    state = proxy.Get(INTERFACE, "State", dbus_interface="org.freedesktop.DBus.Properties",
                      timeout=10)
    check(state == "running", f"State is {state} after the flood")
