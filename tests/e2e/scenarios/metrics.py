"""[notify] metrics_file: the service's metrics as the real node exporter
serves them from its textfile folder, and a folder that is not there."""

import contextlib
import os
import re
import stat
import subprocess
import threading
import time
import urllib.request

from alerting import EXPORTER, free_port, serving
from desktop import ALARM, OK, check, end, wait_for

from . import P, Skip, scenario
from .service import now, service

LABEL = '{port="/dev/ttyS0"}'
SAMPLE = re.compile(r"^([a-zA-Z_:][a-zA-Z0-9_:]*(?:\{[^}]*\})?) (\S+)$")


@contextlib.contextmanager
def node_exporter(folder):
    """The exporter with the textfile collector on folder and nothing else;
    yields its address."""
    port = free_port()
    log = open(os.path.join(folder, ".exporter.log"), "w")
    proc = subprocess.Popen([EXPORTER, "--collector.disable-defaults", "--collector.textfile",
                             f"--collector.textfile.directory={folder}",
                             f"--web.listen-address=127.0.0.1:{port}"],
                            stdout=log, stderr=subprocess.STDOUT)
    url = f"http://127.0.0.1:{port}/metrics"
    try:
        wait_for("the exporter", serving(proc, url), 10)
        yield url
    finally:
        end(proc)
        log.close()


def scrape(url):
    """Every sample the exporter serves, by name and labels."""
    with urllib.request.urlopen(url, timeout=5) as r:
        text = r.read().decode("utf-8")
    samples = {}
    for line in text.splitlines():
        m = SAMPLE.match(line)
        if m:
            samples[m.group(1)] = float(m.group(2))
    check(samples.get("node_textfile_scrape_error") == 0,
          f"node_textfile_scrape_error {samples.get('node_textfile_scrape_error')}")
    return samples


def tikovar(samples, name):
    value = samples.get(name + LABEL)
    check(value is not None, f"no {name}{LABEL} among {sorted(samples)}")
    return value


def wait_metric(url, name, value, timeout=3):
    return wait_for(f"{name} {value}",
                    lambda: (lambda s: s if tikovar(s, name) == value else None)(scrape(url)),
                    timeout)


@scenario(desktop=False)
def metrics(run):
    if not os.access(EXPORTER, os.X_OK):
        raise Skip(f"no {EXPORTER} (Debian's prometheus-node-exporter)")
    folder = run.folder()
    url = run.server(node_exporter(folder))
    svc = service(run, ini=("[setup]\nCOM_port=1\ninterval=300\n\n[notify]\n"
                            f"metrics_file={folder}/tikovar.prom\n"))
    svc.notify.wait_for(lambda m: m == "READY=1", 10, "READY=1")
    svc.log().wait_flips(4, 5)
    first = wait_metric(url, "tikovar_up", 1)
    for name, value in (("tikovar_alarm", 0), ("tikovar_monitoring", 1),
                        ("tikovar_alarms_total", 0), ("tikovar_port_reopens_total", 0),
                        ("tikovar_pulse_length_seconds", 0.3)):
        check(tikovar(first, name) == value, f"at the start, {name} {tikovar(first, name)}")

    pulled = time.time()
    svc.wire("ttyS0", "low")
    svc.notify.wait_status(ALARM, 5)
    alarm = wait_metric(url, "tikovar_alarm", 1)
    check(tikovar(alarm, "tikovar_alarms_total") == 1, "alarms_total during the alarm")
    # A line held low fails at every other tick: three of the five before the alarm.
    failures = tikovar(alarm, "tikovar_echo_failures_total")
    check(failures >= 3, f"{failures} echo failures before the alarm")
    changed = tikovar(alarm, "tikovar_last_change_timestamp_seconds")
    check(pulled <= changed <= time.time(), f"last change at {changed}, pulled at {pulled}")

    svc.wire("ttyS0", "looped")
    svc.notify.wait_status(OK, 5, after=now())
    back = wait_metric(url, "tikovar_alarm", 0)
    check(tikovar(back, "tikovar_alarms_total") == 1, "alarms_total after the alarm")
    pulses = [tikovar(s, "tikovar_pulses_total") for s in (first, alarm, back)]
    check(pulses[0] < pulses[1] < pulses[2], f"tikovar_pulses_total {pulses}")
    # Nothing happens now: the file is written anyway, every 15 s.
    wait_for("the pulses counted with no event",
             lambda: tikovar(scrape(url), "tikovar_pulses_total") > pulses[2], 17)

    check(svc.stop() == 0, "exit status after SIGTERM")
    down = scrape(url)
    check(tikovar(down, "tikovar_up") == 0, "tikovar_up after a clean exit")
    check(tikovar(down, "tikovar_monitoring") == 0, "tikovar_monitoring after a clean exit")
    left = sorted(os.listdir(folder))
    check(left == [".exporter.log", "tikovar.prom"], f"files in the folder: {left}")


@scenario(desktop=False)
def metrics_bad_folder(run):
    folder = os.path.join(run.folder(), "not yet")
    path = os.path.join(folder, "tikovar.prom")
    svc = service(run, ini=f"[setup]\nCOM_port=1\ninterval=300\n\n[notify]\nmetrics_file={path}\n")
    svc.notify.wait_for(lambda m: m == "READY=1", 10, "READY=1")
    svc.log().wait_flips(3, 5)
    for _ in range(2):
        svc.wire("ttyS0", "low")
        svc.notify.wait_status(ALARM, 5, after=now())
        svc.wire("ttyS0", "looped")
        svc.notify.wait_status(OK, 5, after=now())
    said = [line for line in svc.stderr_lines() if "metrics" in line]
    check(said == [f"tikovar: {path}: metrics not written: No such file or directory"],
          f"said {said}")
    # The pulse went on all along, and goes on: a half period longer than P by
    # less than half a second is load, a pulse held up by the failed writes
    # stops for longer.
    time.sleep(0.5)
    flips = svc.log().flips()
    gaps = [b - a for (a, _), (b, _) in zip(flips, flips[1:])]
    longest = P / 1000 + 0.5
    check(max(gaps) < longest, f"a gap of {max(gaps):.3f} s in the pulse")
    check(now() - flips[-1][0] < longest, f"no DTR change for {now() - flips[-1][0]:.2f} s")

    # Once the folder is there, the next change writes the file.
    os.mkdir(folder)
    svc.wire("ttyS0", "low")
    svc.notify.wait_status(ALARM, 5, after=now())
    wait_for("the metrics file", lambda: os.path.exists(path), 2)
    with open(path) as f:
        text = f.read()
    check(f"tikovar_alarm{LABEL} 1\n" in text, f"the file says:\n{text}")
    check(f"tikovar_alarms_total{LABEL} 3\n" in text, f"the file says:\n{text}")
    said = [line for line in svc.stderr_lines() if "metrics" in line]
    check(said[1:] == [f"tikovar: {path}: metrics written again"], f"said {said}")
    check(svc.stop() == 0, "exit status after SIGTERM")



HANG_S = 30


def metrics_text(path):
    """The file's text, or None while there is none (or not a plain file: a
    planted FIFO is not opened)."""
    try:
        if not os.path.isfile(path):
            return None
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


def says(path, line):
    return (metrics_text(path) or "").find(line + "\n") >= 0


@scenario(desktop=False)
def metrics_hanging_folder(run):
    """FIFOs at every name the metrics may use, then a folder (FUSE) that
    answers nothing for 30 s: the watchdog and the pulse keep their pace, and
    the metrics resume once it answers."""
    from .settings import _hanging_share
    share = run.server(_hanging_share())
    backing = os.path.join(os.path.dirname(share.folder), "backing")
    fifos = [os.path.join(backing, n) for n in ("tikovar.prom", ".tikovar.prom.tmp")]
    for fifo in fifos:
        os.mkfifo(fifo)
    watchdog_s = 2.0
    svc = service(run, watchdog_us=int(watchdog_s * 1e6),
                  ini=("[setup]\nCOM_port=1\ninterval=300\n\n[notify]\n"
                       f"metrics_file={share.folder}/tikovar.prom\n"))
    # The names this process's first writes would take.
    for n in range(50):
        with contextlib.suppress(FileExistsError):
            fifo = os.path.join(backing, f".tikovar.prom.{svc.proc.pid}.{n}.tmp")
            os.mkfifo(fifo)
            fifos.append(fifo)
    svc.notify.wait_for(lambda m: m == "READY=1", 10, "READY=1")
    path = os.path.join(backing, "tikovar.prom")
    wait_for("the metrics in place of the FIFO", lambda: says(path, f"tikovar_up{LABEL} 1"), 5)

    hung = now()
    share.hang(HANG_S)
    # A change to write: the write waits in the folder, the loop does not.
    svc.wire("ttyS0", "low")
    svc.notify.wait_status(ALARM, 5, after=hung)
    svc.wire("ttyS0", "looped")
    svc.notify.wait_status(OK, 5, after=hung)
    svc.wire("ttyS0", "low")
    alarm, _ = svc.notify.wait_status(ALARM, 5, after=hung + 2)
    wait_for("the folder to answer again", lambda: share.moment("answers"), HANG_S + 10)
    answered = share.moment("answers") / 1e9
    check(answered - hung > HANG_S - 1, f"the folder answered after {answered - hung:.1f} s")
    beats = [t for t, _ in svc.notify.lines("WATCHDOG=1") if hung - watchdog_s <= t <= answered]
    gaps = [b - a for a, b in zip(beats, beats[1:])]
    flips = [t for t, _ in svc.log().flips(hung - 1, answered)]
    halves = [b - a for a, b in zip(flips, flips[1:])]
    print(f"during the {HANG_S} s hang: longest watchdog gap {max(gaps):.3f} s "
          f"(WATCHDOG_USEC {watchdog_s} s), longest DTR half period {max(halves) * 1000:.0f} ms "
          f"(P 300 ms)")
    # systemd ends the service at a gap of WATCHDOG_USEC; the pulse's guard
    # stops DTR after 5 s of a silent loop.
    check(len(beats) >= HANG_S / watchdog_s, f"{len(beats)} WATCHDOG=1 in the hang")
    check(max(gaps) < watchdog_s, f"watchdog gaps {[round(g, 2) for g in gaps if g > 1.5]}")
    check(max(halves) < 2.5, f"DTR held for {max(halves):.2f} s during the hang")

    # What came during the hang is written once the folder answers.
    wait_for("the alarm in the metrics", lambda: says(path, f"tikovar_alarm{LABEL} 1")
             and says(path, f"tikovar_alarms_total{LABEL} 2"), 10)
    check(svc.stop() == 0, "exit status after SIGTERM")
    st = os.lstat(path)
    check(stat.S_ISREG(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o644,
          f"the metrics file's mode {oct(st.st_mode)}")
    left = sorted(set(os.listdir(backing)) - {os.path.basename(f) for f in fifos})
    check(left == [], f"left in the folder: {left}")


COPIES = 4


@scenario(desktop=False)
def metrics_shared_file(run):
    """Four services that share one metrics file, both flapping: a reader
    never finds it missing, empty or cut short (TIKOVAR_E2E_SHARED_S long,
    15 s unless told)."""
    seconds = float(os.environ.get("TIKOVAR_E2E_SHARED_S", "15"))
    folder = run.folder()
    path = os.path.join(folder, "tikovar.prom")
    ini = f"[setup]\nCOM_port=1\ninterval=100\n\n[notify]\nmetrics_file={path}\n"
    svcs = [service(run, ini=ini) for _ in range(COPIES)]
    for svc in svcs:
        svc.notify.wait_for(lambda m: m == "READY=1", 10, "READY=1")
    wait_for("the metrics file", lambda: os.path.exists(path), 5)
    seen = {"reads": 0, "missing": 0, "empty": 0, "cut": 0}
    done = threading.Event()

    def read():
        while not done.is_set():
            seen["reads"] += 1
            try:
                with open(path, "rb") as f:
                    text = f.read()
            except FileNotFoundError:
                seen["missing"] += 1
                continue
            if not text:
                seen["empty"] += 1
            elif not text.endswith(b"\n") or b"tikovar_last_change_timestamp_seconds" not in text:
                seen["cut"] += 1

    reader = threading.Thread(target=read)
    reader.start()
    try:
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            for word, hold in (("low", 0.55), ("looped", 0.15)):
                for svc in svcs:
                    svc.wire("ttyS0", word)
                time.sleep(hold)
    finally:
        done.set()
        reader.join()
    alarms = [len(svc.notify.lines("STATUS=" + ALARM)) for svc in svcs]
    print(f"{seen['reads']} reads in {seconds:.0f} s, alarms {alarms}: {seen['missing']} missing, "
          f"{seen['empty']} empty, {seen['cut']} cut short")
    check(min(alarms) >= seconds / 2, f"alarms {alarms}: the cable hardly flapped")
    check(seen["missing"] == seen["empty"] == seen["cut"] == 0, f"the reader saw {seen}")
    for svc in svcs:
        check(svc.stop() == 0, "exit status after SIGTERM")
    left = sorted(os.listdir(folder))
    check(left == ["tikovar.prom"], f"files in the folder: {left}")


# A port path whose bytes are not UTF-8 (surrogate escapes stand for them).
ODD_DEVICE = "/dev/tty\udcffx\udcc3"


@scenario(desktop=False)
def metrics_odd_port_path(run):
    """A [ports] path that is not UTF-8: the exporter reads the file
    (node_textfile_scrape_error 0) and serves the port's series."""
    if not os.access(EXPORTER, os.X_OK):
        raise Skip(f"no {EXPORTER} (Debian's prometheus-node-exporter)")
    folder = run.folder()
    url = run.server(node_exporter(folder))
    name = os.path.basename(ODD_DEVICE)
    svc = service(run, wiring={name: "looped"}, extra_env={"FAKESERIAL_DEVICES": ODD_DEVICE},
                  ini=(f"[setup]\nCOM_port=1\ninterval=300\n\n[ports]\nCOM1={ODD_DEVICE}\n\n"
                       f"[notify]\nmetrics_file={folder}/tikovar.prom\n"))
    svc.notify.wait_for(lambda m: m == "READY=1", 10, "READY=1")
    svc.log(name).wait_flips(4, 5)
    # The exporter serves the label as it read it: the text \xFF, escaped.
    label = '{port="/dev/tty\\\\xFFx\\\\xC3"}'
    samples = wait_for("the port's series", lambda: (
        lambda s: s if s.get("tikovar_up" + label) == 1 else None)(scrape(url)), 5)
    check(samples.get("tikovar_monitoring" + label) == 1, f"samples {sorted(samples)}")
    check(any(k.startswith("node_textfile_mtime_seconds") for k in samples),
          f"no node_textfile_mtime_seconds among {sorted(samples)}")
    check(svc.stop() == 0, "exit status after SIGTERM")
