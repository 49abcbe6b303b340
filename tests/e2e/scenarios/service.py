"""The service, "tikovar --service", with the scenario in systemd's place (the
notify socket, the journal socket), and no desktop: no X server, no DISPLAY."""

import array
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

from desktop import ALARM, OK, Failure, can_unshare, check, check_pulse, wait_for

from . import Skip, scenario

# The alarm's MESSAGE_ID in monitor/EventLog.cpp.
ALARM_MESSAGE_ID = "6eaa778efd7544169d87827e8432f0a1"
PORT_OPENED_MESSAGE_ID = "695daee6db3f4b15b13136749cc1b20a"
# PulseMonitor's guard: a pulse that hears nothing from the main loop this long stops.
GUARD_S = 5.0
# ... counted from the loop's last answer to the pulse's ping, one a second.
PING_S = 1.0
ALARM_FACTOR = 5


def now():
    # CLOCK_MONOTONIC, as the stand-in's log.
    return time.monotonic_ns() / 1e9


def write_atomic(path, text):
    # Bytes that are not UTF-8 come as surrogate escapes, and go back as they were.
    with open(path + ".tmp", "w", encoding="utf-8", errors="surrogateescape") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


class DatagramListener:
    """A datagram socket at `path` read on a thread of its own: what heard()
    makes of each datagram is kept, in order, for all()."""

    def __init__(self, path, size, ancillary, credentials=False):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        if credentials:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        self.sock.settimeout(0.1)
        self.path = path
        self.size = size
        self.ancillary = ancillary
        self.items = []
        self.lock = threading.Lock()
        self.done = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done:
            try:
                data, anc, _, _ = self.sock.recvmsg(self.size, socket.CMSG_SPACE(self.ancillary))
            except socket.timeout:
                continue
            except OSError:
                return
            items = self.heard(data, anc)
            with self.lock:
                self.items.extend(items)

    def all(self):
        with self.lock:
            return list(self.items)

    def close(self):
        self.done = True
        self.thread.join()
        self.sock.close()


CREDS_SIZE = struct.calcsize("3i")


class Notifications(DatagramListener):
    """systemd's end of sd_notify: every line with its arrival time and sender,
    as (time, pid, line)."""

    def __init__(self, path):
        super().__init__(path, 4096, CREDS_SIZE, credentials=True)

    def heard(self, data, anc):
        t = now()
        pid = None
        for level, kind, payload in anc:
            if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                pid = struct.unpack("3i", payload[:CREDS_SIZE])[0]
        return [(t, pid, line) for line in data.decode("utf-8").split("\n") if line]

    def lines(self, prefix):
        return [(t, line[len(prefix):]) for t, _, line in self.all() if line.startswith(prefix)]

    def wait_for(self, predicate, timeout, what):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for m in self.all():
                if predicate(m[2]):
                    return m
            time.sleep(0.02)
        raise Failure(f"no {what} within {timeout} s; heard: {[m[2] for m in self.all()]}")

    def wait_status(self, text, timeout, after=0.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for t, status in self.lines("STATUS="):
                if t >= after and status.startswith(text):
                    return t, status
            time.sleep(0.02)
        raise Failure(f"no STATUS={text} within {timeout} s; statuses: {self.lines('STATUS=')}")


def parse_journal_entry(data):
    """The native journal protocol: KEY=value lines, or KEY, newline, a 64-bit
    little-endian length and that many bytes of value, newline."""
    fields = {}
    i = 0
    while i < len(data):
        nl = data.index(b"\n", i)
        line = data[i:nl]
        if b"=" in line:
            key, value = line.split(b"=", 1)
            i = nl + 1
        else:
            key = line
            (size,) = struct.unpack_from("<Q", data, nl + 1)
            start = nl + 1 + 8
            value = data[start:start + size]
            check(data[start + size:start + size + 1] == b"\n",
                  f"binary field {key!r} not closed by a newline")
            i = start + size + 1
        fields[key.decode()] = value.decode("utf-8")
    return fields


FD_SIZE = array.array("i").itemsize


class Journal(DatagramListener):
    """A journal socket: every entry as a dict, large ones from the memfd they come in."""

    def __init__(self, path):
        super().__init__(path, 1 << 17, FD_SIZE)

    def heard(self, data, anc):
        for level, kind, payload in anc:
            if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                fd = array.array("i", payload[:FD_SIZE])[0]
                with os.fdopen(fd, "rb") as f:
                    f.seek(0)
                    data = f.read()
        return [parse_journal_entry(data)]

    def wait_for(self, event, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for e in self.all():
                if e.get("TIKOVAR_EVENT") == event:
                    return e
            time.sleep(0.02)
        raise Failure(f"no journal entry {event} within {timeout} s; entries: {self.all()}")


class DtrLog:
    """The stand-in's log of one device: (time in s, event) pairs."""

    def __init__(self, path):
        self.path = path

    def events(self):
        try:
            with open(self.path, encoding="ascii") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        out = []
        for line in lines:
            ns, event = line.split(" ", 1)
            out.append((int(ns) / 1e9, event))
        return out

    def flips(self, since=0.0, until=float("inf")):
        return [(t, e) for t, e in self.events() if e in ("0", "1") and since <= t <= until]

    def wait_flips(self, count, timeout, since=0.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            f = self.flips(since)
            if len(f) >= count:
                return f
            time.sleep(0.02)
        raise Failure(f"{self.path}: {len(self.flips(since))} flips after {since:.2f} "
                      f"within {timeout} s, wanted {count}")


def mean_gap(flips):
    check(len(flips) >= 3, f"too few flips to measure: {flips}")
    times = [t for t, _ in flips]
    return (times[-1] - times[0]) / (len(times) - 1)


class Service:
    """One run of "tikovar --service" in a folder of its own (or in cwd, where
    its settings file is then); start it with service(run, ...), which ends
    it with the scenario."""

    def __init__(self, build, ini="[setup]\nCOM_port=1\ninterval=300\n", wiring=None,
                 watchdog_us=1000000, preload=(), extra_env=None, wrap=None, notify=True,
                 stderr=None, prepare=None, cwd=None):
        self.dir = tempfile.mkdtemp(prefix="tikovar-service-")
        self.cwd = cwd or self.dir
        write_atomic(os.path.join(self.cwd, "TIKOVAR.INI"), ini)
        for device, word in (wiring or {"ttyS0": "looped"}).items():
            self.wire(device, word)
        self.notify = Notifications(os.path.join(self.dir, "notify.sock")) if notify else None
        # The folder and file as the scenario wants them, before the start.
        if prepare:
            prepare(self.dir)
        env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "NOTIFY_SOCKET", "WATCHDOG_USEC",
                     "WATCHDOG_PID", "JOURNAL_STREAM", "LISTEN_FDS", "LISTEN_PID"):
            env.pop(name, None)
        # This machine's own system bus, if it has one, is no business of the
        # scenarios': those that want one make their own (desktop.system_bus).
        env.setdefault("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket")
        env.update(LC_ALL="C.UTF-8", FAKESERIAL_DEVICES="/dev/ttyS0:/dev/ttyS1",
                   FAKESERIAL_DIR=self.dir,
                   LD_PRELOAD=":".join([build.fakeserial, *preload]))
        if notify:
            env["NOTIFY_SOCKET"] = self.notify.path
        if watchdog_us:
            env["WATCHDOG_USEC"] = str(watchdog_us)
        env.update(extra_env or {})
        self.stderr_path = stderr.name if stderr else os.path.join(self.dir, "stderr.txt")
        self.stderr = open(self.stderr_path, "ab")
        command = [build.tikovar, "--service"]
        if wrap:
            command = wrap(command)
        self.started = now()
        self._tail = ""
        self.proc = subprocess.Popen(command, cwd=self.cwd, env=env, stdin=subprocess.DEVNULL,
                                     stdout=self.stderr, stderr=self.stderr)

    def wire(self, device, word):
        write_atomic(os.path.join(self.dir, device + ".wiring"), word + "\n")

    def log(self, device="ttyS0"):
        return DtrLog(os.path.join(self.dir, device + ".log"))

    def write_ini(self, text):
        write_atomic(os.path.join(self.cwd, "TIKOVAR.INI"), text)

    def signal(self, sig):
        check(self.proc.poll() is None, f"the program ended early with {self.proc.returncode}")
        self.proc.send_signal(sig)

    def stop(self, timeout=10):
        """SIGTERM, as systemd stops it; returns the exit status."""
        self.signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"still running {timeout} s after SIGTERM")

    def stderr_text(self):
        if not self.stderr.closed:
            self.stderr.flush()
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stderr_lines(self):
        return self.stderr_text().splitlines()

    def output_tail(self):
        try:
            return "\n".join(self.stderr_lines()[-20:])
        except OSError:
            return self._tail  # kept by close()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._tail = self.output_tail()
        self.stderr.close()
        if self.notify:
            self.notify.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def service(run, **options):
    """A Service (the options are its), ended with the scenario."""
    svc = Service(run.build, **options)
    return run.adopt(svc, svc.close)


def first_wrong_high(log, since):
    """The first DTR-high tick after `since` whose echo (DSR) was read low."""
    events = [(t, e) for t, e in log.events() if t >= since]
    for i, (t, e) in enumerate(events):
        if e == "1":
            for _, later in events[i + 1:]:
                if later.startswith("dsr="):
                    if later == "dsr=0":
                        return t
                    break
    return None


@scenario(desktop=False)
def service_notify(run):
    P = 300
    svc = service(run)
    n = svc.notify
    n.wait_for(lambda m: m == "READY=1", 10, "READY=1")
    n.wait_status(OK, 5)
    flips = svc.log().wait_flips(8, 10)
    gap = mean_gap(flips[2:])
    check(abs(gap - P / 1000) < 0.05, f"pulse every {gap:.3f} s, not {P} ms")

    # No echo: the alarm comes 5 pulse lengths after the first wrong one.
    wired_low = now()
    svc.wire("ttyS0", "low")
    t_alarm, _ = n.wait_status(ALARM, 10, after=wired_low)
    wrong = first_wrong_high(svc.log(), wired_low)
    check(wrong is not None, "no DTR-high tick read a low echo")
    delay = t_alarm - wrong
    print(f"alarm {delay:.3f} s after the first wrong echo")
    expected = ALARM_FACTOR * P / 1000
    # Never early; late by less than a pulse length is load, by one is a fault.
    check(expected - 0.002 <= delay < expected + P / 1000,
          f"alarm {delay:.3f} s after the first wrong echo, expected {expected} s")
    svc.wire("ttyS0", "looped")
    n.wait_status(OK, 5, after=t_alarm)

    # The watchdog: every WATCHDOG_USEC / 2, and not just once.
    time.sleep(1.5)
    beats = [t for t, _ in n.lines("WATCHDOG=1")]
    check(len(beats) >= 6, f"only {len(beats)} WATCHDOG=1 in {now() - svc.started:.1f} s")
    gaps = [b - a for a, b in zip(beats, beats[1:])]
    # systemd would end the service at a gap of WATCHDOG_USEC (1 s); a beat
    # made late by load brings the next one closer, so only the mean says
    # whether they come every half of it.
    check(max(gaps) < 1.0, f"watchdog gaps {[round(g, 3) for g in gaps]}")
    check(0.4 <= mean_gap([(b, None) for b in beats]) <= 0.6,
          f"watchdog gaps {[round(g, 3) for g in gaps]}")
    senders = {pid for _, pid, _ in n.all()}
    check(senders == {svc.proc.pid}, f"notifications from {senders}, not {svc.proc.pid}")

    # SIGHUP: the file's port and pulse length take over.
    svc.write_ini("[setup]\nCOM_port=2\ninterval=200\n")
    svc.wire("ttyS1", "looped")
    hup = now()
    svc.signal(signal.SIGHUP)
    moved = svc.log("ttyS1").wait_flips(8, 5, since=hup)
    gap = mean_gap(moved[2:])
    check(abs(gap - 0.2) < 0.04, f"pulse on ttyS1 every {gap:.3f} s, not 200 ms")
    events0 = svc.log("ttyS0").events()
    closes = [t for t, e in events0 if e == "close"]
    check(closes and closes[-1] >= hup, "ttyS0 was not closed after SIGHUP")
    check(not svc.log("ttyS0").flips(since=closes[-1]), "ttyS0 flips after its close")

    # SIGTERM: STOPPING=1, the port closed, nothing after.
    status = svc.stop()
    check(status == 0, f"exit status {status} after SIGTERM")
    n.wait_for(lambda m: m == "STOPPING=1", 2, "STOPPING=1")
    events1 = svc.log("ttyS1").events()
    check(events1 and events1[-1][1] == "close",
          f"ttyS1 log does not end with close: {events1[-3:]}")
    time.sleep(0.5)
    check(svc.log("ttyS1").events() == events1, "ttyS1 changed after the program ended")


@scenario(desktop=False)
def service_late_adapter(run):
    svc = service(run, wiring={"ttyS0": "absent"})
    n = svc.notify
    n.wait_for(lambda m: m == "READY=1", 10, "READY=1")
    # The reason: the device and the system's word for its absence.
    reason = os.strerror(2)
    n.wait_status("", 5)
    statuses = [s for _, s in n.lines("STATUS=")]
    check(any("/dev/ttyS0" in s and reason in s for s in statuses),
          f"no status names /dev/ttyS0 and {reason!r}: {statuses}")
    time.sleep(3)
    attempts = [e for _, e in svc.log().events() if e.startswith(("openfail=", "statfail="))]
    check(2 <= len(attempts) <= 6, f"{len(attempts)} open attempts in 3 s, not one a second")
    check(not svc.log().flips(), "DTR flips with no device")
    appeared = now()
    svc.wire("ttyS0", "looped")
    # The next attempt within a second, the first tick a pulse after it;
    # half a second more is load, a second more a missed attempt.
    flips = svc.log().wait_flips(1, 3, since=appeared)
    check(flips[0][0] - appeared < 1.0 + 0.3 + 0.5,
          f"flips started {flips[0][0] - appeared:.2f} s after the device came")
    svc.log().wait_flips(6, 5, since=appeared)
    n.wait_status(OK, 3, after=appeared)
    check(svc.proc.poll() is None, "the program ended")
    ready = n.lines("READY=1")
    check(len(ready) == 1, f"READY=1 {len(ready)} times: a restart?")
    senders = {pid for _, pid, _ in n.all()}
    check(senders == {svc.proc.pid}, f"notifications from {senders}, not {svc.proc.pid}")
    check(svc.stop() == 0, "exit status after SIGTERM")


@scenario(desktop=False)
def service_stalled_loop(run):
    P = 0.3
    stall = 8.0
    stallhook = os.path.join(os.path.dirname(run.build.fakeserial), "libstallhook.so")
    check(os.path.exists(stallhook), f"no {stallhook}")
    svc = service(run, preload=[stallhook],
                  extra_env={"STALLHOOK_MS": str(int(stall * 1000))})
    n = svc.notify
    n.wait_for(lambda m: m == "READY=1", 10, "READY=1")
    svc.log().wait_flips(6, 10)
    n.wait_for(lambda m: m == "WATCHDOG=1", 3, "WATCHDOG=1")
    asked = now()
    svc.signal(signal.SIGUSR2)
    resume_by = asked + stall + 3
    while now() < resume_by and not svc.log().flips(since=asked + stall):
        time.sleep(0.05)
    flips = svc.log().flips(since=asked)
    beats = [t for t, _ in n.lines("WATCHDOG=1") if t > asked]
    # The main loop is stuck: systemd hears nothing from it.
    silent = [t for t in beats if asked + 0.6 < t < asked + stall - 0.2]
    check(not silent, f"WATCHDOG=1 during the stall at {[round(t - asked, 2) for t in silent]}")
    # The pulse runs on its own thread, until the guard stops it.
    during = [t for t, _ in flips if t < asked + stall - 0.2]
    check(during, "no flips at all during the stall")
    last = during[-1] - asked
    print(f"last flip {last:.2f} s into the stall, first after it at "
          f"{svc.log().flips(since=asked + stall - 0.2)[0][0] - asked:.2f} s")
    check(last <= GUARD_S + P + 0.4, f"flips went on {last:.2f} s into the stall")
    check(last >= GUARD_S - PING_S - P - 0.4,
          f"flips stopped {last:.2f} s into the stall, before the guard")
    after = svc.log().wait_flips(4, 4, since=asked + stall - 0.2)
    check(after[0][0] - asked <= stall + 1.5, "flips resumed late")
    n.wait_for(lambda m: m == "WATCHDOG=1", 1, "WATCHDOG=1")
    later = [t for t, _ in n.lines("WATCHDOG=1") if t > asked + stall - 0.2]
    check(later, "WATCHDOG=1 did not come back after the stall")
    check(svc.stop() == 0, "exit status after SIGTERM")


RELOAD_HANG_S = 8.0


@scenario(desktop=False)
def service_reload_hanging_share(run):
    """The settings file on a share that stops answering (FUSE, slowfs.py): a
    SIGHUP's reading hangs there for 8 s while more SIGHUPs come; the pulse
    and the watchdog keep their pace, the reading applies once the share
    answers and the SIGHUPs meanwhile make one reading more. SIGTERM during a
    second hang stops the service at once."""
    from .settings import _hanging_share
    share = run.server(_hanging_share())
    watchdog_s = 2.0
    P = 300
    svc = service(run, cwd=share.folder, watchdog_us=int(watchdog_s * 1e6),
                  ini=f"[setup]\nCOM_port=1\ninterval={P}\n")
    svc.notify.wait_for(lambda m: m == "READY=1", 10, "READY=1")
    svc.log().wait_flips(4, 5)
    svc.write_ini("[setup]\nCOM_port=1\ninterval=200\n")
    share.hang(RELOAD_HANG_S, settings=True)
    svc.signal(signal.SIGHUP)
    wait_for("the reading to reach the share", lambda: share.moments("hung"), 5)
    hung = share.moments("hung")[0] / 1e9
    for _ in range(10):
        time.sleep(0.3)
        svc.signal(signal.SIGHUP)
    wait_for("the share to answer again", lambda: share.moments("answers"), RELOAD_HANG_S + 10)
    answered = share.moments("answers")[0] / 1e9
    check(answered - hung > RELOAD_HANG_S - 1, f"the share answered after {answered - hung:.1f} s")

    # From the last beat before the hang to the first after it.
    beats = [t for t, _ in svc.notify.lines("WATCHDOG=1")
             if hung - watchdog_s <= t <= answered + watchdog_s]
    check(len(beats) >= RELOAD_HANG_S / watchdog_s, f"{len(beats)} WATCHDOG=1 in the hang")
    gaps = [b - a for a, b in zip(beats, beats[1:])]
    flips = svc.log().flips(hung - 1, answered)
    check(len(flips) >= RELOAD_HANG_S * 1000 / P, f"{len(flips)} DTR changes in the hang")
    halves = [b - a for (a, _), (b, _) in zip(flips, flips[1:])]
    print(f"during the {RELOAD_HANG_S:.0f} s hang of the reading: longest watchdog gap "
          f"{max(gaps):.3f} s (WATCHDOG_USEC {watchdog_s} s), longest DTR half period "
          f"{max(halves) * 1000:.0f} ms (P {P} ms)")
    # systemd ends the service at a gap of WATCHDOG_USEC; the pulse's guard
    # stops DTR after 5 s of a silent loop.
    check(max(gaps) < watchdog_s, f"watchdog gaps {[round(g, 2) for g in gaps if g > 1.5]}")
    # Late by less than half a second is load; a pulse held up stops for longer.
    check(max(halves) < P / 1000 + 0.5, f"DTR held for {max(halves):.2f} s during the hang")
    check_pulse([(round(t * 1e9), v) for t, v in flips], P, "while the reading hung")
    reopened = [t for t, e in svc.log().events() if e == "open" and t > hung]
    check(not reopened or reopened[0] >= answered, "the port reopened before the share answered")

    # What the held reading read applies; the SIGHUPs meanwhile read once more.
    moved = svc.log().wait_flips(8, 5, since=answered)
    gap = mean_gap(moved[2:])
    check(abs(gap - 0.2) < 0.04, f"pulse every {gap:.3f} s after the hang, not 200 ms")
    running = "TIKOVAR.INI: the port and pulse length are those running"
    wait_for("the one reading more", lambda: any(running in line for line in svc.stderr_lines()),
             5)
    time.sleep(1)
    said = [line for line in svc.stderr_lines() if "TIKOVAR.INI" in line]
    check(said == [f"tikovar: {running}"], f"the log says {said}")

    # A reading that hangs at the end holds neither SIGTERM's stop nor the exit.
    share.hang(RELOAD_HANG_S, settings=True)
    svc.signal(signal.SIGHUP)
    wait_for("the second reading to reach the share", lambda: len(share.moments("hung")) == 2, 5)
    asked = now()
    svc.signal(signal.SIGTERM)
    stopping = svc.notify.wait_for(lambda m: m == "STOPPING=1", 2, "STOPPING=1")[0]
    wait_for("the port closed", lambda: svc.log().events()[-1][1] == "close", 2)
    closed = svc.log().events()[-1][0]
    check(not share.moments("answers")[1:], "the share answered before the stop")
    # A thread inside a request to the share ends only when the share answers.
    try:
        code = svc.proc.wait(RELOAD_HANG_S + 5)
    except subprocess.TimeoutExpired:
        raise Failure("still running after the share answered")
    ended = now()
    answers = share.moments("answers")
    end = (f"{ended - answers[1] / 1e9:+.2f} s from the share's answer" if len(answers) > 1
           else "before the share's answer was logged")
    print(f"after SIGTERM, with the reading hung: STOPPING=1 in {(stopping - asked) * 1000:.1f} ms, "
          f"the port closed in {(closed - asked) * 1000:.1f} ms; the process ended {end}")
    check(code == 0, f"exit status {code}")
    check(stopping - asked < 1 and closed - asked < 1, "the stop waited for the reading")


def with_run_systemd(journal_socket):
    """A command that runs in a mount namespace of its own, with a fresh tmpfs on
    /run/systemd that holds journal/socket bound to the test's socket, or nothing."""
    script = "set -e; mount -t tmpfs tmpfs /run/systemd; "
    if journal_socket:
        script += ("mkdir /run/systemd/journal; touch /run/systemd/journal/socket; "
                   'mount --bind "$0" /run/systemd/journal/socket; ')
    script += 'shift; exec "$@"'

    def wrap(command):
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                journal_socket or "-", "--", *command]

    return wrap


def journal(run):
    """A journal socket of the scenario's, closed with it."""
    sock_dir = tempfile.mkdtemp(prefix="tikovar-journal-")
    run.ending.callback(shutil.rmtree, sock_dir, ignore_errors=True)
    j = Journal(os.path.join(sock_dir, "socket"))
    run.ending.callback(j.close)
    return j


@scenario(desktop=False)
def service_journal(run):
    why = can_unshare()
    if why is not None:
        raise Skip(f"no mount namespace for a journal socket of the test: {why}")
    entries = journal(run)
    svc = service(run, wrap=with_run_systemd(entries.sock.getsockname()))
    svc.notify.wait_for(lambda m: m == "READY=1", 10, "READY=1")
    opened = entries.wait_for("port-opened", 5)
    check(opened.get("PRIORITY") == "6", f"port-opened priority: {opened}")
    check(opened.get("MESSAGE_ID") == PORT_OPENED_MESSAGE_ID, f"port-opened id: {opened}")
    check(opened.get("TIKOVAR_PORT") == "/dev/ttyS0", f"port-opened port: {opened}")
    svc.log().wait_flips(4, 5)
    svc.wire("ttyS0", "low")
    alarm = entries.wait_for("alarm", 10)
    expected = {
        "PRIORITY": "3",
        "TIKOVAR_EVENT": "alarm",
        "TIKOVAR_PORT": "/dev/ttyS0",
        "TIKOVAR_PULSE_MS": "300",
        "MESSAGE_ID": ALARM_MESSAGE_ID,
        "SYSLOG_IDENTIFIER": "tikovar",
        "TIKOVAR_STATUS": ALARM,
    }
    for key, value in expected.items():
        check(alarm.get(key) == value, f"alarm {key}={alarm.get(key)!r}, not {value!r}")
    check("alarm" in alarm.get("MESSAGE", ""), f"alarm message: {alarm.get('MESSAGE')!r}")
    check(svc.stop() == 0, "exit status after SIGTERM")
    time.sleep(0.3)
    all_entries = entries.all()
    check(all(e.get("SYSLOG_IDENTIFIER") == "tikovar" for e in all_entries),
          f"entries without SYSLOG_IDENTIFIER=tikovar: {all_entries}")
    check(all_entries[-1].get("TIKOVAR_EVENT") == "stop", f"last entry: {all_entries[-1]}")
    # The real-time and memory-lock entries come after the start-up, with its port.
    realtime = [e for e in all_entries if e.get("TIKOVAR_EVENT") == "realtime"]
    check(len(realtime) >= 2 and all(e.get("TIKOVAR_PORT") == "/dev/ttyS0" for e in realtime),
          f"real-time entries without the port: {realtime}")
    # Standard error is not the journal's stream here, so it carries the lines too.
    err = [line for line in svc.stderr_lines() if line.startswith("tikovar: ")]
    check(len(err) == len(all_entries),
          f"{len(all_entries)} journal entries, {len(err)} stderr lines")
    journal_stream(run)


def journal_stream(run):
    """Standard error that is the journal's stream (JOURNAL_STREAM names it)
    carries nothing: the journal has every line already."""
    entries = journal(run)
    # The stream's device and inode are those of the file stderr goes to.
    placeholder = tempfile.NamedTemporaryFile(prefix="tikovar-stream-")
    run.ending.callback(placeholder.close)
    st = os.fstat(placeholder.fileno())
    svc = service(run, wrap=with_run_systemd(entries.sock.getsockname()), stderr=placeholder,
                  extra_env={"JOURNAL_STREAM": f"{st.st_dev}:{st.st_ino}"})
    svc.notify.wait_for(lambda m: m == "READY=1", 10, "READY=1")
    entries.wait_for("port-opened", 5)
    check(svc.stop() == 0, "exit status after SIGTERM")
    time.sleep(0.3)
    check(entries.all() and entries.all()[-1].get("TIKOVAR_EVENT") == "stop",
          f"journal entries: {entries.all()}")
    err = svc.stderr_text()
    check(err == "", f"stderr repeats the journal: {err!r}")


@scenario(desktop=False)
def service_no_journal(run):
    wrap = None
    if os.path.exists("/run/systemd/journal/socket"):
        why = can_unshare()
        if why is not None:
            raise Skip(f"this machine's journal cannot be hidden: {why}")
        wrap = with_run_systemd(None)
    svc = service(run, wrap=wrap)
    svc.notify.wait_for(lambda m: m == "READY=1", 10, "READY=1")
    svc.log().wait_flips(4, 5)
    wired = now()
    svc.wire("ttyS0", "low")
    t_alarm, _ = svc.notify.wait_status(ALARM, 10, after=wired)
    svc.wire("ttyS0", "looped")
    svc.notify.wait_status(OK, 5, after=t_alarm)
    check(svc.stop() == 0, "exit status after SIGTERM")
    lines = svc.stderr_lines()
    check(lines and all(line.startswith("tikovar: ") for line in lines), f"stderr: {lines}")
    # One line for each event, in the order they happened.
    # With no system bus here, the bus's line comes before the real-time one.
    expected = ["started on /dev/ttyS0", "/dev/ttyS0: open", "not on the system bus",
                "real-time", "memory",
                "/dev/ttyS0: alarm", "/dev/ttyS0: the echo is right again",
                "stopped; the port is closed"]
    check(len(lines) == len(expected), f"{len(lines)} lines, not {len(expected)}: {lines}")
    for line, words in zip(lines, expected):
        check(words in line, f"{line!r} is not the event {words!r}; all: {lines}")
