"""[notify] metrics_file: the service's metrics as the real node exporter
serves them from its textfile folder, and a folder that is not there."""

import contextlib
import os
import re
import subprocess
import time
import urllib.request

from alerting import EXPORTER, free_port, serving
from desktop import ALARM, OK, check, end, wait_for

from . import Skip, scenario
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
    # The pulse went on all along, and goes on.
    time.sleep(0.5)
    flips = svc.log().flips()
    gaps = [b - a for (a, _), (b, _) in zip(flips, flips[1:])]
    check(max(gaps) < 0.4, f"a gap of {max(gaps):.3f} s in the pulse")
    check(now() - flips[-1][0] < 0.4, f"no DTR change for {now() - flips[-1][0]:.2f} s")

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

