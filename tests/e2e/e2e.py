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
        # The stand-in's control and log files; a benchmark may move them off the
        # disk that the program saves to.
        self.lines_dir = self.dir
        self.devices = devices
        for device in devices:
            self.wire(device, "looped")
        if ini is not None:
            with open(os.path.join(self.cwd, "TIKOVAR.INI"), "wb") as f:
                f.write(ini.encode("utf-8"))
        self.proc = None
        self.platform = {"QT_QPA_PLATFORM": "xcb"}

    # -- the emulated world -------------------------------------------------

    def name(self, device):
        return os.path.basename(device)

    def wire(self, device, wiring):
        path = os.path.join(self.lines_dir, self.name(device) + ".wiring")
        with open(path + ".tmp", "w") as f:
            f.write(wiring + "\n")
        os.rename(path + ".tmp", path)

    def events(self, device="/dev/ttyS0"):
        """(ns, what) per line of the device's log: what is 'open', 'close', 0 or 1."""
        path = os.path.join(self.lines_dir, self.name(device) + ".log")
        if not os.path.exists(path):
            return []
        out = []
        with open(path) as f:
            for line in f:
                ns, what = line.split()
                out.append((int(ns), int(what) if what in ("0", "1") else what))
        return out

    def open_attempts(self, device="/dev/ttyS0", since=0, until=None):
        """Times of every open of the device, failed ones too."""
        return [ns for ns, v in self.events(device)
                if isinstance(v, str) and (v == "open" or v.startswith("openfail="))
                and ns >= since and (until is None or ns < until)]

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

    def start(self, stderr=subprocess.STDOUT, env_extra=None, wait_window=True):
        env = dict(os.environ)
        env.update(self.platform)
        env.update({
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "LD_PRELOAD": ":".join(p for p in (self.args.fakeserial, self.args.fakebell,
                                               getattr(self.args, "stallhook", None)) if p),
            "FAKESERIAL_DEVICES": ":".join(self.devices),
            "FAKESERIAL_DIR": self.lines_dir,
            "FAKEBELL_LOG": os.path.join(self.dir, "beeps.log"),
        })
        env.update(env_extra or {})
        self.output = open(os.path.join(self.dir, "output.txt"), "w")
        self.proc = subprocess.Popen([self.args.tikovar], cwd=self.cwd, env=env,
                                     stdout=self.output, stderr=stderr)
        if not wait_window:
            return self

        def window():
            if self.proc.poll() is not None:
                raise Failure(f"the program ended with status {self.proc.returncode}")
            if self.platform.get("QT_QPA_PLATFORM") != "xcb":
                return self.app() is not None  # no X window to look for
            return self.find_window()

        self.window = wait_for("the window", window)
        return self

    def output_text(self):
        with open(os.path.join(self.dir, "output.txt"), encoding="utf-8", errors="replace") as f:
            return f.read()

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

    def status_description(self):
        return self.find("status bar").getChildAtIndex(0).description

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

    def choose_next_port(self, name):
        """The entry below the chosen one in the port list, by the mouse and keys."""
        self.click("combo box", "Sériový port")
        time.sleep(0.3)
        xdotool("key", "Down", "Return")
        wait_for(f"{name} chosen", lambda: self.find("combo box").description == name, 3)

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


def pull_between_ticks(prog, wiring, device="/dev/ttyS0"):
    """Changes the wiring well clear of a tick's sampling 1 ms after its change;
    returns the last DTR change before it."""
    seen = len(prog.flips(device))
    wait_for("the next DTR change", lambda: len(prog.flips(device)) > seen)
    time.sleep(0.05)
    last = prog.flips(device)[-1]
    prog.wire(device, wiring)
    return last


def replug(args):
    with_program(args, Program(args), _replug)


def _replug(prog):
    prog.start()
    wait_for("three DTR changes", lambda: len(prog.flips()) >= 3)
    last_ns, last_level = pull_between_ticks(prog, "unplugged")
    pulled = now_ns()
    # Ticks keep their absolute deadlines; a dead line reads as low, so the first
    # wrong echo is the first tick after the pull that would raise DTR.
    first_wrong = last_ns + (2 if last_level == 1 else 1) * P * 1_000_000
    prog.wait_status(ALARM)
    check(prog.state() == "Alarm", f"state {prog.state()}")
    wait_for("two beeps", lambda: len(prog.beeps()) >= 2, 5)
    delay = (prog.beeps(since=pulled)[0] - first_wrong) / 1e6
    check(5 * P <= delay <= 5 * P + 20, f"alarm {delay:.1f} ms after the first wrong echo")
    time.sleep(2.0)

    back = now_ns()
    prog.wire("/dev/ttyS0", "looped")
    attempts = prog.open_attempts(since=pulled, until=back)
    rate = len(attempts) / ((back - pulled) / 1e9)
    check(attempts, "no attempt to open the device again while it was gone")
    check(rate <= 1000 / P + 0.5, f"{rate:.1f} open attempts per second while the device was gone")
    gaps = intervals_ms([(ns, 0) for ns in attempts])
    check(not gaps or min(gaps) >= P - 20, f"open attempts {min(gaps or [0]):.1f} ms apart")

    reopened = wait_for("the device reopened", lambda: next(
        (ns for ns, v in prog.events() if ns >= back and v == "open"), None), 3)
    prog.wait_status(OK, 3)
    check(prog.state() == "Running", f"state {prog.state()}")
    recovered = now_ns()
    wait_for("four DTR changes on the new descriptor",
             lambda: len(prog.flips(since=reopened)) >= 4, 3)
    check_pulse(prog.flips(since=reopened), P, "after the replug")
    time.sleep(1.0)
    check(not prog.beeps(since=recovered + 50_000_000), "beeps after the echo came back")
    events = prog.events()
    opens = sum(1 for _, v in events if v == "open")
    closes = sum(1 for _, v in events if v == "close")
    check(opens - closes == 1, f"{opens} opens against {closes} closes: a descriptor leaked")


def dead_stderr(args):
    with_program(args, Program(args), _dead_stderr)


def _dead_stderr(prog):
    # A launcher's log that has gone away: the reader closed before the first write.
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        prog.start(stderr=write_end, env_extra={"FAKEBELL_STDERR": "1"})
    finally:
        os.close(write_end)
    wait_for("two DTR changes", lambda: len(prog.flips()) >= 2)
    pull_between_ticks(prog, "low")
    prog.wait_status(ALARM)
    wait_for("four beeps", lambda: len(prog.beeps()) >= 4, 5)
    check(prog.proc.poll() is None, f"the program ended with status {prog.proc.returncode}")
    prog.wire("/dev/ttyS0", "looped")
    prog.wait_status(OK, 3)
    prog.proc.send_signal(signal.SIGTERM)
    check_closed(prog)


def denied(args):
    with_program(args, Program(args), _denied)


def _denied(prog):
    prog.wire("/dev/ttyS0", "denied")
    prog.start()
    prog.wait_status("Chyba při přístupu na defaultní COM!")
    # A port that never opened is not tried again behind the user's back.
    time.sleep(3 * P / 1000)
    attempts = prog.open_attempts()
    check(len(attempts) == 1, f"{len(attempts)} open attempts for a port refused at start-up")
    description = prog.status_description()
    check("/dev/ttyS0" in description and "sudo adduser $USER dialout" in description,
          f"status description {description!r}")
    wait_for("the reason on standard error", lambda: "dialout" in prog.output_text(), 3)
    lines = [line for line in prog.output_text().splitlines() if "/dev/ttyS0" in line]
    check(len(lines) == 1 and "dialout" in lines[0], f"standard error: {lines!r}")

    # Once the port can be opened, Apply clears the reason.
    prog.wire("/dev/ttyS0", "looped")
    xdotool("windowfocus", "--sync", prog.window)
    prog.click("push button", "Použít")
    prog.wait_status(OK, 3)
    check(not prog.status_description(), f"status description {prog.status_description()!r}")


CZECH_DEVICE = "/dev/serial/by-id/usb-Zařízení_Č-if00"


def czech_path(args):
    ini = f"[setup]\nCOM_port=1\ninterval={P}\n\n[ports]\nCOM1={CZECH_DEVICE}\n"
    with_program(args, Program(args, devices=(CZECH_DEVICE,), ini=ini), _czech_path)


def _czech_path(prog):
    prog.start()
    wait_for("four DTR changes", lambda: len(prog.flips(CZECH_DEVICE)) >= 4, 5)
    check(prog.events(CZECH_DEVICE)[0][1] == "open", "the device was not opened first")
    check(prog.status() == OK, f"status {prog.status()!r}")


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
    prog.choose_next_port("COM2")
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


def early_signals(args):
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        prog = Program(args)
        try:
            _early_signal(prog, sig)
        except Failure as e:
            raise Failure(f"{sig.name}: {e}\n--- the program's output:\n{prog.output_tail()}")
        finally:
            prog.stop()


def _early_signal(prog, sig):
    # The stand-in reads the wiring at the open: a FIFO there holds the start-up
    # inside the port's open, as a slow device would, before the window exists.
    wiring = os.path.join(prog.dir, "ttyS0.wiring")
    os.remove(wiring)
    os.mkfifo(wiring)
    prog.start(wait_window=False)

    def reader_waiting():
        check(prog.proc.poll() is None, f"the program ended with status {prog.proc.returncode}")
        try:
            return os.open(wiring, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            return None

    writer = wait_for("the program reading its settings", reader_waiting)
    try:
        prog.proc.send_signal(sig)
        code = prog.wait_exit()
    finally:
        os.close(writer)
    check(code == 0, f"exit status {code}")
    left = sorted(f for f in os.listdir(prog.dir) if f.startswith("TIKOVAR"))
    check(left == ["TIKOVAR.INI"], f"files left behind: {left}")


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

    prog.choose_next_port("COM2")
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
    with_tray(args, Program(args), _tray)


def with_tray(args, prog, body):
    """Runs body(prog, display) with an XEmbed tray (trayer) up and owning its selection."""
    from Xlib import display
    trayer = start_trayer()
    d = display.Display()
    tray_atom = d.intern_atom(f"_NET_SYSTEM_TRAY_S{d.get_default_screen()}")
    try:
        wait_for("the tray", lambda: d.get_selection_owner(tray_atom) != 0)
        with_program(args, prog, lambda p: body(p, d))
    finally:
        trayer.terminate()
        trayer.wait()


def _tray(prog, d):
    prog.start()
    toggle_by_double_clicks(prog, d, "the tray icon")
    time.sleep(0.4)

    # The menu grabs the keyboard; from no current item, Up takes the last one.
    xdotool("click", 3)
    time.sleep(0.5)
    xdotool("key", "Up", "Return")
    check_closed(prog)


def toggle_by_double_clicks(prog, d, what):
    """Waits for the docked icon's running picture, then hides and shows the
    window with two double clicks on it."""
    x, y, size = wait_for(what, lambda: embedded_icon(d, prog.proc.pid))
    wait_for("the running picture in the tray", lambda: icon_shows_green(x, y, size), 5)
    cx, cy = x + size // 2, y + size // 2
    # Only the first move waits: xdotool's --sync stalls when the pointer is already there.
    xdotool("mousemove", "--sync", cx, cy, "click", "--repeat", 2, "--delay", 80, 1)
    wait_for("the window hidden", lambda: not prog.visible(), 3)
    time.sleep(0.4)  # past the click window
    xdotool("click", "--repeat", 2, "--delay", 80, 1)
    wait_for("the window shown", prog.visible, 3)


def start_trayer():
    return subprocess.Popen(["trayer", "--edge", "top", "--align", "left", "--widthtype",
                             "request", "--height", "24", "--SetDockType", "false",
                             "--SetPartialStrut", "false", "--transparent", "false",
                             "--tint", "0xffffff"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def late_tray(args):
    from Xlib import display
    d = display.Display()
    trayers = []
    try:
        with_program(args, Program(args), lambda prog: _late_tray(prog, d, trayers))
    finally:
        for t in trayers:
            t.terminate()
            t.wait()


def _late_tray(prog, d, trayers):
    prog.start()
    time.sleep(2)
    trayers.append(start_trayer())
    toggle_by_double_clicks(prog, d, "the icon docked in the late tray")

    # A panel that restarts again and again ends with one icon.
    for _ in range(10):
        trayers[-1].kill()
        trayers[-1].wait()
        trayers.append(start_trayer())
        time.sleep(0.15)
    time.sleep(1.5)
    icons = embedded_icons(d, prog.proc.pid)
    check(len(icons) == 1, f"{len(icons)} icons after ten tray restarts")
    check(prog.proc.poll() is None, "the program ended")

    # The tray goes before a minimise: the window stays reachable.
    trayers[-1].terminate()
    trayers[-1].wait()
    time.sleep(0.5)
    xdotool("windowminimize", "--sync", prog.window)
    time.sleep(0.5)
    check(window_mapped_or_iconic(d, prog.window), "the window is gone with no tray to bring it back")


def window_mapped_or_iconic(d, window_id):
    """The window is there to be got back: mapped, or iconified by a window manager."""
    w = d.create_resource_object("window", int(window_id))
    if w.get_attributes().map_state != 0:  # viewable, or mapped under an unmapped parent
        return True
    state = w.get_full_property(d.intern_atom("WM_STATE"), 0)
    return state is not None and state.value[0] == 3  # iconic


def sni(args):
    with_sni_host(args, _sni)


def with_sni_host(args, body):
    log = tempfile.NamedTemporaryFile("w+", prefix="tikovar-sni-", suffix=".log")
    host = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), "snihost.py"),
                             log.name])
    try:
        import dbus
        bus = dbus.SessionBus()
        wait_for("the watcher", lambda: bus.name_has_owner("org.kde.StatusNotifierWatcher"))
        with_program(args, Program(args), lambda prog: body(prog, bus, log.name))
    finally:
        host.terminate()
        host.wait()


def _sni(prog, bus, log):
    import dbus
    prog.start()

    service, path = wait_for("the item registered", lambda: registered_item(log))
    item = bus.get_object(service, path)
    calls = dbus.Interface(item, "org.kde.StatusNotifierItem")
    props = dbus.Interface(item, "org.freedesktop.DBus.Properties")

    def tip():
        return str(props.Get("org.kde.StatusNotifierItem", "ToolTip")[2])

    wait_for("the tip OK", lambda: tip() == OK, 5)
    time.sleep(0.2)  # past the start-up tick
    calls.Activate(0, 0)
    time.sleep(0.08)
    calls.Activate(0, 0)
    wait_for("the window hidden", lambda: not prog.visible(), 3)
    time.sleep(0.4)
    calls.Activate(0, 0)
    time.sleep(0.08)
    calls.Activate(0, 0)
    wait_for("the window shown", prog.visible, 3)
    time.sleep(0.4)

    prog.wire("/dev/ttyS0", "low")
    wait_for("the tip to follow the alarm", lambda: tip() == ALARM, 5)


def sni_menu(args):
    with_sni_host(args, _sni_menu)


def _sni_menu(prog, bus, log):
    import dbus
    from Xlib import display
    prog.start()
    service, path = wait_for("the item registered", lambda: registered_item(log))
    calls = dbus.Interface(bus.get_object(service, path), "org.kde.StatusNotifierItem")
    wait_for("the window shown", prog.visible, 5)
    time.sleep(0.2)
    # Far off the screen: the menu still opens on it.
    calls.ContextMenu(-30000, 99999)
    d = display.Display()
    try:
        menus = wait_for("the pop-up menu", lambda: shown_menus(d, prog.proc.pid), 3)
        check(len(menus) == 1, f"menus {menus}")
        screen = d.screen()
        x, y, w, h = menus[0]
        check(x >= 0 and y >= 0 and x + w <= screen.width_in_pixels
              and y + h <= screen.height_in_pixels, f"menu at {menus[0]}")
    finally:
        d.close()
    # Qt leaves pop-ups out of the accessible tree; the keys show the items.
    # The window is up, so the first item that can be chosen is "Skrýt".
    xdotool("key", "Down", "Return")
    wait_for("the window hidden from the menu", lambda: not prog.visible(), 3)


def shown_menus(d, pid):
    """Root geometry of the program's mapped pop-ups (override-redirect windows)."""
    from Xlib import Xatom
    pid_atom = d.intern_atom("_NET_WM_PID")
    found = []
    for c in d.screen().root.query_tree().children:
        try:
            prop = c.get_full_property(pid_atom, Xatom.CARDINAL)
            attrs = c.get_attributes()
            g = c.get_geometry()
        except Exception:
            continue
        if prop and prop.value[0] == pid and attrs.map_state != 0 and attrs.override_redirect:
            found.append((g.x, g.y, g.width, g.height))
    return found or None


def registered_item(log):
    with open(log) as f:
        lines = f.read().split()
    return lines[:2] if len(lines) >= 2 else None


def wayland(args):
    runtime = tempfile.mkdtemp(prefix="tikovar-xdg-")
    os.chmod(runtime, 0o700)
    socket = "tikovar-e2e"
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
    weston = subprocess.Popen(["weston", "--backend=headless-backend.so", f"--socket={socket}",
                               "--idle-time=0"], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for("weston", lambda: os.path.exists(os.path.join(runtime, socket)), 10)
        prog = Program(args)
        prog.platform = {"QT_QPA_PLATFORM": "wayland", "WAYLAND_DISPLAY": socket,
                         "XDG_RUNTIME_DIR": runtime}
        with_program(args, prog, _wayland)
    finally:
        weston.terminate()
        weston.wait()
        shutil.rmtree(runtime, ignore_errors=True)


def _wayland(prog):
    prog.start()
    prog.wait_status(OK)
    check(prog.state() == "Running", f"state {prog.state()}")
    prog.wire("/dev/ttyS0", "low")
    prog.wait_status(ALARM, 5)
    check(prog.state() == "Alarm", f"state {prog.state()}")
    prog.wire("/dev/ttyS0", "looped")
    prog.wait_status(OK, 5)
    check(prog.state() == "Running", f"state {prog.state()}")


def embedded_icons(d, pid):
    """Every window of the program that lives inside another one."""
    root = d.screen().root
    pid_atom = d.intern_atom("_NET_WM_PID")
    found = []

    def walk(w, depth):
        try:
            children = w.query_tree().children
        except Exception:
            return
        for c in children:
            try:
                prop = c.get_full_property(pid_atom, 0)
                attrs = c.get_attributes()
            except Exception:
                continue
            if depth > 0 and prop and prop.value[0] == pid and attrs.map_state != 0:
                found.append(c.id)
            walk(c, depth + 1)

    walk(root, 0)
    return found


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


def command_line(args):
    # No display, and every serial device emulated: an open would show in a log.
    folder = tempfile.mkdtemp(prefix="tikovar-e2e-")
    try:
        ini = os.path.join(folder, "TIKOVAR.INI")
        with open(ini, "w") as f:
            f.write("[setup]\nCOM_port=1\ninterval=300\n")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update({
            "QT_QPA_PLATFORM": "xcb",
            "LD_PRELOAD": args.fakeserial,
            "FAKESERIAL_DEVICES": ":".join(f"/dev/ttyS{i}" for i in range(4)),
            "FAKESERIAL_DIR": folder,
        })
        cases = [(["--help"], "Usage: tikovar"), (["-h"], "Usage: tikovar"),
                 (["--version"], "tikovar "), (["-v"], "tikovar "),
                 (["--bogus", "--version", "--help"], "tikovar ")]
        for argv, start in cases:
            r = subprocess.run([args.tikovar, *argv], cwd=folder, env=env, capture_output=True,
                               text=True, timeout=30)
            check(r.returncode == 0, f"{argv}: status {r.returncode}, {r.stderr!r}")
            check(r.stdout.startswith(start), f"{argv}: printed {r.stdout!r}")
            check(r.stderr == "", f"{argv}: wrote to standard error: {r.stderr!r}")
        logs = [n for n in os.listdir(folder) if n.endswith(".log")]
        check(not logs, f"a port was touched: {logs}")
        with open(ini) as f:
            check(f.read() == "[setup]\nCOM_port=1\ninterval=300\n", "the settings file changed")
        check(sorted(os.listdir(folder)) == ["TIKOVAR.INI"], f"files made: {os.listdir(folder)}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def screen_reader(args):
    with_program(args, Program(args), _screen_reader)


def _screen_reader(prog):
    import pyatspi
    from gi.repository import GLib

    heard = []

    def listener(event):
        try:
            source = event.source
            if source.get_process_id() == prog.proc.pid:
                heard.append((event.type, event.detail1, source.getRoleName(), source.name))
        except Exception:
            pass

    pyatspi.Registry.registerEventListener(listener, "object:state-changed:showing")
    context = GLib.MainContext.default()

    def spoken(text):
        while context.pending():
            context.iteration(False)
        return ("object:state-changed:showing", 1, "notification", text) in heard

    try:
        prog.start()
        app = wait_for("the accessibility tree", prog.app)
        frame = app.getChildAtIndex(0)
        check(frame.getRoleName() == "frame", f"the window's role is {frame.getRoleName()!r}")
        for name in ("Kontrolka vstupu", "Kontrolka výstupu", "Sériový port"):
            check(pyatspi.findDescendant(app, lambda a, n=name: a.name == n) is not None,
                  f"nothing named {name!r}")
        settings = pyatspi.findAllDescendants(app, lambda a: "Nastavení" in (a.name or ""))
        check(len(settings) == 1, f"{len(settings)} nodes named after the group")
        wait_for("three DTR changes", lambda: len(prog.flips()) >= 3)

        prog.wire("/dev/ttyS0", "low")
        wait_for("the alarm spoken", lambda: spoken(ALARM))
        prog.wire("/dev/ttyS0", "looped")
        wait_for("the recovery spoken", lambda: spoken(OK))
    finally:
        pyatspi.Registry.deregisterEventListener(listener, "object:state-changed:showing")


def with_program(args, prog, body):
    try:
        body(prog)
    except Failure as e:
        raise Failure(f"{e}\n--- the program's output:\n{prog.output_tail()}")
    finally:
        prog.stop()


def x_stall(args):
    ini = "[setup]\nCOM_port=1\ninterval=100\nwatching=1\n"
    with_program(args, Program(args, ini=ini), _x_stall)


def _x_stall(prog):
    """The display server stops for 3 s with the LEDs on: the pulse does not."""
    prog.start()
    prog.wait_status(OK)
    wait_for("ten DTR changes", lambda: len(prog.flips()) >= 10)
    t0 = now_ns()
    os.kill(X_SERVER.pid, signal.SIGSTOP)
    try:
        time.sleep(0.5)
        prog.wire("/dev/ttyS0", "low")  # the alarm comes while nothing can be drawn
        time.sleep(2.5)
    finally:
        os.kill(X_SERVER.pid, signal.SIGCONT)
    time.sleep(1.0)
    t1 = now_ns()
    flips = [f for f in prog.flips(since=t0) if f[0] <= t1]
    expected = (t1 - t0) / 1e6 / 100
    check(abs(len(flips) - expected) <= 1.5,
          f"{len(flips)} DTR changes in {expected:.1f} pulse lengths")
    levels = [v for _, v in flips]
    check(all(a != b for a, b in zip(levels, levels[1:])), "DTR does not alternate")
    longest = max(intervals_ms(flips))
    check(longest <= 100 + 20, f"longest half period {longest:.1f} ms while X was stopped")
    prog.wait_status(ALARM)
    check(prog.state() == "Alarm", f"state {prog.state()}")


def leds(args):
    ini = "[setup]\nCOM_port=1\ninterval=1000\nwatching=1\n"
    with_tray(args, Program(args, ini=ini), _leds)


def screen_colour(x, y):
    from Xlib import X, display
    d = display.Display()
    try:
        raw = d.screen().root.get_image(x, y, 1, 1, X.ZPixmap, 0xFFFFFFFF).data
    finally:
        d.close()
    return raw[2], raw[1], raw[0]


def led_centre(prog, name):
    import pyatspi
    app = wait_for("the accessibility tree", prog.app)
    found = pyatspi.findDescendant(app, lambda a: a.name == name)
    check(found is not None, f"no {name!r} in the window")
    ext = found.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return ext.x + ext.width // 2, ext.y + ext.height // 2


def _leds(prog, d):
    """The LEDs on the screen follow the line at every tick, read back from the
    screen itself: the display server draws them. The window has been hidden to
    the tray and shown again first."""
    green, white = (0, 255, 0), (255, 255, 255)
    prog.start()
    prog.wait_status(OK)
    toggle_by_double_clicks(prog, d, "the tray icon")
    spots = {"in": led_centre(prog, "Kontrolka vstupu"),
             "out": led_centre(prog, "Kontrolka výstupu")}

    def after_next_flip():
        seen = len(prog.flips())
        wait_for("a DTR change", lambda: len(prog.flips()) > seen, 3)
        time.sleep(0.3)  # the window has drawn it; the next change is 0.7 s away
        level = prog.flips()[-1][1]
        return level, {name: screen_colour(*xy) for name, xy in spots.items()}

    for _ in range(3):
        level, shown = after_next_flip()
        colour = green if level else white
        check(shown == {"in": colour, "out": colour}, f"level {level}, the LEDs show {shown}")
    prog.wire("/dev/ttyS0", "low")
    level, shown = after_next_flip()
    if level == 0:
        level, shown = after_next_flip()
    check(shown == {"in": white, "out": green}, f"a lost echo at level 1 shows {shown}")

    prog.click("check box", "Sledování")
    time.sleep(0.3)
    resting = {name: screen_colour(*xy) for name, xy in spots.items()}
    check(green not in resting.values(), f"the LEDs still show the line: {resting}")
    for _ in range(2):
        _, shown = after_next_flip()
        check(shown == resting, f"unwatched LEDs changed to {shown}")


SCENARIOS = {f.__name__: f for f in (first_run, cable, apply, close, signals, early_signals, tray,
                                      x_stall, command_line, screen_reader, late_tray, sni,
                                      sni_menu, wayland, replug, dead_stderr, denied, czech_path,
                                      full_disk, leds)}
X_SERVER = None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario", choices=SCENARIOS)
    parser.add_argument("--tikovar", required=True)
    parser.add_argument("--fakeserial", required=True)
    parser.add_argument("--fakebell", required=True)
    args = parser.parse_args()
    global X_SERVER
    try:
        server = X_SERVER = start_x_server()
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
