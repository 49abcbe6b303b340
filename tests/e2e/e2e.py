#!/usr/bin/python3
"""End-to-end runs of the real tikovar binary.

Each scenario runs the program under an Xvfb of its own, inside the session bus
that its caller provides (dbus-run-session), on serial ports emulated by
libfakeserial.so and with beeps logged by libfakebell.so. What the window shows
is read through its accessibility tree (AT-SPI); input comes from xdotool.

    e2e.py SCENARIO --tikovar PATH --fakeserial PATH --fakebell PATH
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

OK = "OK ..."
ALARM = "Chybí sledovací HW!"
P = 300  # ms, the default pulse length


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def now_ns():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC)


def wait_for(what, predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(0.02)


def xdotool(*args):
    return subprocess.run(["xdotool", *map(str, args)], check=True, capture_output=True,
                          text=True).stdout


def start_x_server():
    """A private Xvfb on a display number it picks itself; sets DISPLAY."""
    read_end, write_end = os.pipe()
    log = tempfile.NamedTemporaryFile("w+", prefix="tikovar-xvfb-", suffix=".log")
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                               "1024x768x24", "-nolisten", "tcp"],
                              pass_fds=(write_end,), stdout=log, stderr=subprocess.STDOUT)
    server.log = log
    os.close(write_end)
    with os.fdopen(read_end) as f:
        number = f.readline().strip()  # written once the server accepts clients
    if not number:
        raise Failure("Xvfb did not start")
    os.environ["DISPLAY"] = ":" + number
    os.environ.pop("XAUTHORITY", None)

    def accepts_clients():
        from Xlib import display, error
        try:
            display.Display().close()
            return True
        except (error.DisplayError, OSError):
            return False

    wait_for("Xvfb to accept clients", accepts_clients, 5)
    return server


def start_accessibility_bus():
    # Qt looks for the accessibility bus once, at start-up: it must be there first.
    launcher = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def ready():
        r = subprocess.run(["dbus-send", "--session", "--dest=org.a11y.Bus", "--print-reply",
                            "/org/a11y/bus", "org.a11y.Bus.GetAddress"],
                           capture_output=True, text=True)
        return r.returncode == 0 and "unix:" in r.stdout

    wait_for("the accessibility bus", ready)
    return launcher


class Program:
    def __init__(self, args, devices=("/dev/ttyS0",), ini=None, cwd=None):
        self.args = args
        self.dir = tempfile.mkdtemp(prefix="tikovar-e2e-")
        # The program's working folder, where its settings file lives.
        self.cwd = cwd or self.dir
        self.devices = devices
        for device in devices:
            self.wire(device, "looped")
        if ini is not None:
            with open(os.path.join(self.cwd, "TIKOVAR.INI"), "w") as f:
                f.write(ini)
        self.proc = None

    # -- the emulated world -------------------------------------------------

    def name(self, device):
        return os.path.basename(device)

    def wire(self, device, wiring):
        path = os.path.join(self.dir, self.name(device) + ".wiring")
        with open(path + ".tmp", "w") as f:
            f.write(wiring + "\n")
        os.rename(path + ".tmp", path)

    def events(self, device="/dev/ttyS0"):
        """(ns, what) per line of the device's log: what is 'open', 'close', 0 or 1."""
        path = os.path.join(self.dir, self.name(device) + ".log")
        if not os.path.exists(path):
            return []
        out = []
        with open(path) as f:
            for line in f:
                ns, what = line.split()
                out.append((int(ns), int(what) if what in ("0", "1") else what))
        return out

    def flips(self, device="/dev/ttyS0", since=0):
        return [(ns, v) for ns, v in self.events(device) if v in (0, 1) and ns >= since]

    def beeps(self, since=0):
        path = os.path.join(self.dir, "beeps.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [int(line) for line in f if int(line) >= since]

    def ini(self):
        with open(os.path.join(self.cwd, "TIKOVAR.INI"), "rb") as f:
            return f.read().decode("ascii")

    # -- the process ------------------------------------------------------------

    def start(self):
        env = dict(os.environ)
        env.update({
            "QT_QPA_PLATFORM": "xcb",
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "LD_PRELOAD": f"{self.args.fakeserial}:{self.args.fakebell}",
            "FAKESERIAL_DEVICES": ":".join(self.devices),
            "FAKESERIAL_DIR": self.dir,
            "FAKEBELL_LOG": os.path.join(self.dir, "beeps.log"),
        })
        self.output = open(os.path.join(self.dir, "output.txt"), "w")
        self.proc = subprocess.Popen([self.args.tikovar], cwd=self.cwd, env=env,
                                     stdout=self.output, stderr=subprocess.STDOUT)

        def window():
            if self.proc.poll() is not None:
                raise Failure(f"the program ended with status {self.proc.returncode}")
            return self.find_window()

        self.window = wait_for("the window", window)
        return self

    def output_tail(self):
        try:
            with open(os.path.join(self.dir, "output.txt")) as f:
                return "".join(f.readlines()[-20:])
        except OSError:
            return ""

    def find_window(self):
        r = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(self.proc.pid),
                            "--name", "^Tikovar v1.1$"], capture_output=True, text=True)
        ids = r.stdout.split()
        return ids[0] if ids else None

    def visible(self):
        return self.find_window() is not None

    def wait_exit(self, timeout=10.0):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    # -- what the window shows (AT-SPI) ----------------------------------------

    def app(self):
        import pyatspi
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            try:
                if app is not None and app.get_process_id() == self.proc.pid:
                    return app
            except Exception:
                continue
        return None

    def find(self, role, name=None):
        import pyatspi

        def match(acc):
            try:
                return acc.getRoleName() == role and (name is None or acc.name == name)
            except Exception:
                return False

        app = wait_for("the accessibility tree", self.app)
        found = pyatspi.findDescendant(app, match)
        check(found is not None, f"no {role} {name!r} in the window")
        return found

    def status(self):
        return self.find("status bar").getChildAtIndex(0).name

    def state(self):
        """The state picture on display: only the one that is on has a name."""
        import pyatspi
        app = wait_for("the accessibility tree", self.app)
        names = {"Stav: OK": "Running", "Stav: zastaveno": "Stopped", "Stav: výstraha": "Alarm"}
        shown = pyatspi.findAllDescendants(app, lambda a: a.name in names)
        return names[shown[0].name] if len(shown) == 1 else None

    def centre(self, role, name):
        import pyatspi
        ext = self.find(role, name).queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return ext.x + ext.width // 2, ext.y + ext.height // 2

    def click(self, role, name):
        x, y = self.centre(role, name)
        xdotool("mousemove", "--sync", x, y, "click", 1)

    def wait_status(self, text, timeout=10.0):
        wait_for(f"the status {text!r}", lambda: self.status() == text, timeout)


def intervals_ms(flips):
    return [(b[0] - a[0]) / 1e6 for a, b in zip(flips, flips[1:])]


def check_pulse(flips, period_ms, what):
    check(len(flips) >= 4, f"{what}: too few DTR changes ({len(flips)})")
    levels = [v for _, v in flips]
    check(all(a != b for a, b in zip(levels, levels[1:])), f"{what}: DTR does not alternate")
    median = statistics.median(intervals_ms(flips))
    check(abs(median - period_ms) < 0.05 * period_ms,
          f"{what}: DTR changes every {median:.1f} ms, not {period_ms}")


# -- scenarios ----------------------------------------------------------------


def first_run(args):
    with_program(args, Program(args), _first_run)


def _first_run(prog):
    prog.start()
    wait_for("six DTR changes", lambda: len(prog.flips()) >= 6)
    events = prog.events()
    check(events[0][1] == "open", "the port was not opened first")
    flips = prog.flips()
    check(flips[0][1] == 1, "the first tick did not raise DTR")
    first_ms = (flips[0][0] - events[0][0]) / 1e6
    check(P - 5 <= first_ms <= P + 200, f"first tick {first_ms:.1f} ms after the open")
    check_pulse(flips, P, "first run")
    check(prog.ini() == "[setup]\nCOM_port=1\ninterval=300\n", f"settings file: {prog.ini()!r}")
    check(prog.status() == OK, f"status {prog.status()!r}")
    check(prog.state() == "Running", f"state {prog.state()}")


def cable(args):
    with_program(args, Program(args), _cable)


def _cable(prog):
    prog.start()
    wait_for("three DTR changes", lambda: len(prog.flips()) >= 3)
    # Pull between ticks, well clear of one's sampling 1 ms after its change.
    seen = len(prog.flips())
    wait_for("the next DTR change", lambda: len(prog.flips()) > seen)
    time.sleep(0.05)
    pulled = now_ns()
    prog.wire("/dev/ttyS0", "low")
    prog.wait_status(ALARM)
    check(prog.state() == "Alarm", f"state {prog.state()}")
    wait_for("three beeps", lambda: len(prog.beeps()) >= 3, 5)
    # The first tick that raises DTR after the pull is the first wrong echo.
    first_wrong = next(ns for ns, v in prog.flips(since=pulled) if v == 1)
    beeps = prog.beeps()
    delay = (beeps[0] - first_wrong) / 1e6
    check(5 * P <= delay <= 5 * P + 20, f"alarm {delay:.1f} ms after the first wrong echo")
    for gap in intervals_ms([(b, 0) for b in beeps]):
        check(480 <= gap <= 520, f"beeps {gap:.1f} ms apart")

    prog.wire("/dev/ttyS0", "looped")
    back = now_ns()
    prog.wait_status(OK, 3)
    check(prog.state() == "Running", f"state {prog.state()}")
    recovered = now_ns()
    time.sleep(1.2)
    late = [b for b in prog.beeps(since=recovered)]
    check(not late, f"{len(late)} beeps after the echo came back")
    good = prog.flips(since=back)
    check(len(good) >= 2, "the pulse stopped")


def apply(args):
    with_program(args, Program(args, devices=("/dev/ttyS0", "/dev/ttyS1")), _apply)


def _apply(prog):
    prog.start()
    wait_for("two DTR changes", lambda: len(prog.flips()) >= 2)
    xdotool("windowfocus", "--sync", prog.window)

    # A new pulse length, typed and applied with Enter.
    prog.click("text", "Délka impulzu")
    xdotool("key", "--clearmodifiers", "ctrl+a")
    xdotool("type", "--delay", 20, "500")
    applied = now_ns()
    xdotool("key", "Return")
    reopened = wait_for("the port reopened", lambda: next(
        (ns for ns, v in prog.events() if ns >= applied and v == "open"), None))
    # The emulated line starts low at the open, without a log line: count from there.
    wait_for("five DTR changes at 500 ms", lambda: len(prog.flips(since=reopened)) >= 5)
    check_pulse(prog.flips(since=reopened), 500, "after Apply")
    check(prog.status() == OK, f"status {prog.status()!r}")
    check(prog.ini() == "[setup]\nCOM_port=1\ninterval=300\n", "Apply wrote the settings file")

    # COM2 from the list, then "Použít jako default" with the mouse.
    prog.click("combo box", "COM1")
    time.sleep(0.3)
    xdotool("key", "Down", "Return")
    wait_for("COM2 chosen", lambda: prog.find("combo box").name == "COM2", 3)
    saved = now_ns()
    prog.click("push button", "Použít jako default")
    wait_for("COM2 pulsing", lambda: len(prog.flips("/dev/ttyS1", since=saved)) >= 4)
    check(prog.events()[-1][1] == "close", "COM1 was not released")
    check_pulse(prog.flips("/dev/ttyS1", since=saved), 500, "on COM2")
    check(prog.ini() == "[setup]\nCOM_port=2\ninterval=500\nwatching=0\nsnd_warning=1\n"
          "hide_on_start=0\n", f"settings file: {prog.ini()!r}")


def close(args):
    with_program(args, Program(args), _close)


def _close(prog):
    from Xlib import X, display, protocol
    prog.start()
    wait_for("two DTR changes", lambda: len(prog.flips()) >= 2)
    # What the close box does: the window manager's polite request.
    d = display.Display()
    window = d.create_resource_object("window", int(prog.window))
    protocols = d.intern_atom("WM_PROTOCOLS")
    delete = d.intern_atom("WM_DELETE_WINDOW")
    window.send_event(protocol.event.ClientMessage(
        window=window, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0])),
        event_mask=X.NoEventMask)
    d.flush()
    check_closed(prog)


def check_closed(prog):
    code = prog.wait_exit()
    check(code == 0, f"exit status {code}")
    events = prog.events()
    check(events[-1][1] == "close", "the port was not released")
    check(os.path.exists(os.path.join(prog.cwd, "TIKOVAR.INI")), "no settings file")


def signals(args):
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        prog = Program(args)
        try:
            prog.start()
            wait_for("two DTR changes", lambda: len(prog.flips()) >= 2)
            prog.proc.send_signal(sig)
            check_closed(prog)
        except Failure as e:
            raise Failure(f"{sig.name}: {e}\n--- the program's output:\n{prog.output_tail()}")
        finally:
            prog.stop()


SKIPPED = 77  # ctest's SKIP_RETURN_CODE
INI_WRITE_FAILED = "Chyba při zápisu do INI souboru!"


class Skip(Exception):
    pass


def full_disk(args):
    mount = tempfile.mkdtemp(prefix="tikovar-e2e-disk-")
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0755", "tikovar-e2e", mount],
                       capture_output=True, text=True)
    if r.returncode != 0:
        os.rmdir(mount)
        raise Skip("a small tmpfs cannot be mounted here (needs root or CAP_SYS_ADMIN): "
                   + (r.stderr.strip() or f"mount exited with {r.returncode}"))
    try:
        # Larger than one page, so that its replacement cannot fit in the last one.
        notes = "".join(f"note{i}={'n' * 60}\n" for i in range(100))
        ini = "[setup]\nCOM_port=1\ninterval=300\n[notes]\n" + notes
        with_program(args, Program(args, devices=("/dev/ttyS0", "/dev/ttyS1"), ini=ini,
                                   cwd=mount), _full_disk)
    finally:
        subprocess.run(["umount", mount], check=False)
        os.rmdir(mount)


def _full_disk(prog):
    import pyatspi
    prog.start()
    wait_for("two DTR changes", lambda: len(prog.flips()) >= 2)
    before = prog.ini()
    check(len(before) > 4096, "the settings file fits in one page")
    # Fill the disk up to its last page, after the start-up's own write.
    st = os.statvfs(prog.cwd)
    with open(os.path.join(prog.cwd, "filler"), "wb") as f:
        f.write(b"\0" * (st.f_bavail * st.f_frsize - st.f_frsize))
    st = os.statvfs(prog.cwd)
    check(st.f_bavail == 1, f"{st.f_bavail} pages free, not one")

    prog.click("combo box", "COM1")
    time.sleep(0.3)
    xdotool("key", "Down", "Return")
    wait_for("COM2 chosen", lambda: prog.find("combo box").name == "COM2", 3)
    saved = now_ns()
    prog.click("push button", "Použít jako default")
    prog.wait_status(INI_WRITE_FAILED, 5)
    check(prog.ini() == before, "the settings file changed")
    check(sorted(os.listdir(prog.cwd)) == ["TIKOVAR.INI", "filler"],
          f"left in the folder: {sorted(os.listdir(prog.cwd))}")
    button = prog.find("push button", "Použít jako default")
    check(not button.getState().contains(pyatspi.STATE_ENABLED), "saving still enabled")
    # Apply itself went through: COM2 pulses.
    wait_for("COM2 pulsing", lambda: len(prog.flips("/dev/ttyS1", since=saved)) >= 3)


def tray(args):
    from Xlib import display
    trayer = subprocess.Popen(["trayer", "--edge", "top", "--align", "left", "--widthtype",
                               "request", "--height", "24", "--SetDockType", "false",
                               "--SetPartialStrut", "false", "--transparent", "false",
                               "--tint", "0xffffff"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    d = display.Display()
    tray_atom = d.intern_atom(f"_NET_SYSTEM_TRAY_S{d.get_default_screen()}")
    try:
        wait_for("the tray", lambda: d.get_selection_owner(tray_atom) != 0)
        with_program(args, Program(args), lambda prog: _tray(prog, d))
    finally:
        trayer.terminate()
        trayer.wait()


def _tray(prog, d):
    prog.start()
    icon = wait_for("the tray icon", lambda: embedded_icon(d, prog.proc.pid))
    x, y, size = icon
    wait_for("the running picture in the tray", lambda: icon_shows_green(x, y, size), 5)

    cx, cy = x + size // 2, y + size // 2
    # Only the first move waits: xdotool's --sync stalls when the pointer is already there.
    xdotool("mousemove", "--sync", cx, cy, "click", "--repeat", 2, "--delay", 80, 1)
    wait_for("the window hidden", lambda: not prog.visible(), 3)
    time.sleep(0.4)  # past the click window
    xdotool("click", "--repeat", 2, "--delay", 80, 1)
    wait_for("the window shown", prog.visible, 3)
    time.sleep(0.4)

    # The menu grabs the keyboard; from no current item, Up takes the last one.
    xdotool("click", 3)
    time.sleep(0.5)
    xdotool("key", "Up", "Return")
    check_closed(prog)


def embedded_icon(d, pid):
    """Root position and size of the program's window inside the tray, if any."""
    root = d.screen().root
    pid_atom = d.intern_atom("_NET_WM_PID")

    def walk(w, depth):
        try:
            children = w.query_tree().children
        except Exception:
            return None
        for c in children:
            try:
                prop = c.get_full_property(pid_atom, 0)
                geometry = c.get_geometry()
            except Exception:
                continue
            # The program's only window that lives inside another one.
            if depth > 0 and prop and prop.value[0] == pid:
                pos = c.translate_coords(root, 0, 0)
                return -pos.x, -pos.y, geometry.width
            found = walk(c, depth + 1)
            if found:
                return found
        return None

    return walk(root, 0)


def icon_shows_green(x, y, size):
    out = subprocess.run(["import", "-window", "root", "-crop", f"{size}x{size}+{x}+{y}",
                          "-depth", "8", "txt:-"], capture_output=True, text=True).stdout
    for line in out.splitlines()[1:]:
        rgb = line.split("(")[1].split(")")[0].split(",")[:3]
        r, g, b = (float(v) for v in rgb)
        if g > 120 and r < 100 and b < 100:
            return True
    return False


def with_program(args, prog, body):
    try:
        body(prog)
    except Failure as e:
        raise Failure(f"{e}\n--- the program's output:\n{prog.output_tail()}")
    finally:
        prog.stop()


SCENARIOS = {f.__name__: f for f in (first_run, cable, apply, close, signals, tray, full_disk)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario", choices=SCENARIOS)
    parser.add_argument("--tikovar", required=True)
    parser.add_argument("--fakeserial", required=True)
    parser.add_argument("--fakebell", required=True)
    args = parser.parse_args()
    try:
        server = start_x_server()
        launcher = start_accessibility_bus()
    except Failure as e:
        print(f"FAILED {args.scenario}: {e}", file=sys.stderr)
        return 1
    try:
        SCENARIOS[args.scenario](args)
    except Skip as e:
        print(f"skipped {args.scenario}: {e}")
        return SKIPPED
    except Failure as e:
        server.log.seek(0)
        print(f"FAILED {args.scenario} on {os.environ['DISPLAY']}: {e}\n--- Xvfb:\n"
              f"{server.log.read()[-2000:]}", file=sys.stderr)
        return 1
    finally:
        launcher.terminate()
        server.terminate()
        server.wait()
    print(f"passed {args.scenario}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
