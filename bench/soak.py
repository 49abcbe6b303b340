#!/usr/bin/python3
"""Soak run of the real program: P = 100 ms, the cable pulled and put back every
few seconds, and once a minute the USB adapter pulled out and plugged back in,
for ten minutes by default. Prints memory growth, CPU use, flips counted
against expected, each alarm's delay against 5 x P, the delay from each
plug-back to the first good echo on the reopened port, the open attempts per
second while the adapter was out, and the descriptor count at the end against
the count before the first replug.

    bench/soak.py BUILD_DIR [--minutes N]

Needs an X server (run it under xvfb-run -a).
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

P = 100
SWITCH_S = 3.0
REPLUG_EVERY_S = 60.0
# How long a plugged-back adapter may take to be opened before we call it lost.
REOPEN_WAIT_S = 5.0


def now_ns():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC)


def read_log(path):
    out = []
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                ns, what = line.split()
                out.append((int(ns), what))
    return out


def status_kib(pid, field):
    """A memory figure of /proc/PID/status, such as VmRSS or VmHWM."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def rss_kib(pid):
    return status_kib(pid, "VmRSS")


def cpu_s(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def fd_count(pid, folder):
    """The program's descriptors, without the stand-in's own brief opens of its
    wiring and log files."""
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue  # closed meanwhile
        if not target.startswith(folder + "/"):
            count += 1
    return count


def wire(folder, wiring):
    path = os.path.join(folder, "ttyS0.wiring")
    with open(path + ".tmp", "w") as f:
        f.write(wiring + "\n")
    os.rename(path + ".tmp", path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--minutes", type=float, default=10)
    args = parser.parse_args()
    build = os.path.abspath(args.build)

    folder = tempfile.mkdtemp(prefix="tikovar-soak-")
    with open(os.path.join(folder, "TIKOVAR.INI"), "w") as f:
        f.write(f"[setup]\nCOM_port=1\ninterval={P}\nsnd_warning=1\n")
    wire(folder, "looped")
    env = dict(os.environ, QT_QPA_PLATFORM="xcb",
               LD_PRELOAD=f"{build}/tests/e2e/libfakeserial.so:{build}/tests/e2e/libfakebell.so",
               FAKESERIAL_DEVICES="/dev/ttyS0", FAKESERIAL_DIR=folder,
               FAKEBELL_LOG=os.path.join(folder, "beeps.log"))
    output = open(os.path.join(folder, "output.txt"), "w")
    proc = subprocess.Popen([f"{build}/tikovar"], cwd=folder, env=env,
                            stdout=output, stderr=subprocess.STDOUT)
    log_path = os.path.join(folder, "ttyS0.log")

    def flips():
        return [(ns, int(w)) for ns, w in read_log(log_path) if w in ("0", "1")]

    def between_ticks():
        # Switch between ticks, clear of a tick's sampling 1 ms after its change.
        seen = len(flips())
        while len(flips()) == seen:
            if proc.poll() is not None:
                with open(os.path.join(folder, "output.txt")) as f:
                    sys.exit(f"soak: the program ended with status {proc.returncode}:\n{f.read()}")
            time.sleep(0.005)
        time.sleep(0.03)

    time.sleep(2)  # past start-up
    rss0, cpu0, t0 = rss_kib(proc.pid), cpu_s(proc.pid), time.monotonic()
    pulls = []
    replugs = []  # (unplugged ns, plugged back ns, reopened ns)
    reconnects = True
    last_replug = time.monotonic()
    end = time.monotonic() + args.minutes * 60
    pulled = False
    fds0 = None
    while time.monotonic() < end:
        time.sleep(SWITCH_S)
        if not pulled and time.monotonic() - last_replug >= REPLUG_EVERY_S:
            if fds0 is None:
                # Counted before the first replug, not at start-up: some helper
                # threads of the toolkit close their descriptors in the first
                # half minute, which would hide a leak.
                fds0 = fd_count(proc.pid, folder)
            between_ticks()
            out = now_ns()
            wire(folder, "unplugged")
            time.sleep(SWITCH_S)
            back = now_ns()
            wire(folder, "looped")
            last_replug = time.monotonic()
            reopened = None
            deadline = time.monotonic() + REOPEN_WAIT_S
            while reopened is None and time.monotonic() < deadline:
                time.sleep(0.01)
                reopened = next((ns for ns, w in read_log(log_path) if ns >= back and w == "open"),
                                None)
            replugs.append((out, back, reopened))
            if reopened is None:
                # The rest of the run would measure a port that is never used again.
                reconnects = False
                break
            continue
        between_ticks()
        pulled = not pulled
        if pulled:
            pulls.append(now_ns())
        wire(folder, "low" if pulled else "looped")
    if pulled:
        time.sleep(SWITCH_S)  # the last pull gets its alarm too
    wire(folder, "looped")
    time.sleep(1)
    rss1, cpu1, t1 = rss_kib(proc.pid), cpu_s(proc.pid), time.monotonic()
    fds1 = fd_count(proc.pid, folder)
    proc.terminate()
    proc.wait(10)

    # Flips are judged on the stretches where the adapter was in: none are
    # logged while it is out, and the reopened port starts low again.
    stretches, start = [], 0
    for out, _, reopened in replugs:
        stretches.append((start, out))
        start = reopened
    if start is not None:
        stretches.append((start, float("inf")))
    segments = [[f for f in flips() if a <= f[0] < b] for a, b in stretches]
    segments = [seg for seg in segments if len(seg) >= 2]
    all_flips = [f for seg in segments for f in seg]
    beeps = []
    with open(os.path.join(folder, "beeps.log")) as f:
        beeps = [int(line) for line in f]
    span_ms = sum((seg[-1][0] - seg[0][0]) / 1e6 for seg in segments)
    expected = sum(round((seg[-1][0] - seg[0][0]) / 1e6 / P) + 1 for seg in segments)
    gaps = [(b[0] - a[0]) / 1e6 for seg in segments for a, b in zip(seg, seg[1:])]
    alternating = all(a[1] != b[1] for seg in segments for a, b in zip(seg, seg[1:]))

    # The first wrong echo after each pull, as the DTR change that failed and as
    # the status read that found it wrong (1 ms later, after the settling wait).
    wrong_changes, wrong_reads = [], []
    dtr, last_change, open_fds = 0, 0, 0
    events = read_log(log_path)
    pending = list(pulls)
    for ns, what in events:
        if what == "open":
            # A first open starts the line low, without a log line of its own.
            if open_fds == 0:
                dtr = 0
            open_fds += 1
        elif what == "close":
            open_fds -= 1
        elif what in ("0", "1"):
            dtr, last_change = int(what), ns
        elif what.startswith("dsr=") and pending and ns > pending[0]:
            if int(what[4:]) != dtr:
                wrong_changes.append(last_change)
                wrong_reads.append(ns)
                pending.pop(0)

    def first_beep_after(t):
        return next((b for b in beeps if b > t), None)

    delays = [(first_beep_after(r) - r) / 1e6 for r in wrong_reads if first_beep_after(r)]
    delays_from_change = [(first_beep_after(c) - c) / 1e6 for c in wrong_changes
                          if first_beep_after(c)]

    minutes = (t1 - t0) / 60
    print(f"soak: P = {P} ms, {args.minutes:g} min, cable switched every {SWITCH_S:g} s")
    print(f"RSS {rss0} KiB -> {rss1} KiB, growth {rss1 - rss0} KiB")
    print(f"CPU {(cpu1 - cpu0) / minutes:.3f} s per minute")
    print(f"flips {len(all_flips)} counted, {expected} expected over {span_ms / 1000:.1f} s; "
          f"largest gap {max(gaps):.2f} ms; levels alternate: {alternating}")
    if delays:
        print(f"alarms {len(delays)} of {len(pulls)} pulls; delay after the read of the first "
              f"wrong echo: min {min(delays):.2f} ms, median {statistics.median(delays):.2f} ms, "
              f"max {max(delays):.2f} ms (5 x P = {5 * P} ms)")
        print(f"  the same from the DTR change that failed: "
              f"min {min(delays_from_change):.2f} ms, "
              f"median {statistics.median(delays_from_change):.2f} ms, "
              f"max {max(delays_from_change):.2f} ms")
    # Beeps of one alarm come every 500 ms; a longer gap starts the next alarm.
    beep_gaps = [(b - a) / 1e6 for a, b in zip(beeps, beeps[1:]) if (b - a) / 1e6 < 1000]
    if beep_gaps:
        print(f"beeps every {statistics.median(beep_gaps):.2f} ms (median), "
              f"min {min(beep_gaps):.2f} ms, max {max(beep_gaps):.2f} ms (target 500 +- 1 ms); "
              f"first beep after the wrong read at most {max(delays) - 5 * P:.2f} ms past 5 x P")
    # After each plug-back: the first status read on the reopened port that
    # matched DTR, and the open attempts made while the adapter was out.
    first_good, attempt_rates = [], []
    for out, back, reopened in replugs:
        attempts = [ns for ns, w in events
                    if out <= ns < back and (w == "open" or w.startswith(("openfail=", "statfail=")))]
        attempt_rates.append(len(attempts) / ((back - out) / 1e9))
        if reopened is None:
            continue
        level = None
        for ns, what in events:
            if ns < reopened:
                continue
            if what == "open":
                level = 0 if level is None else level
            elif what in ("0", "1"):
                level = int(what)
            elif what.startswith("dsr=") and level is not None and int(what[4:]) == level:
                first_good.append((ns - back) / 1e6)
                break
    if replugs:
        print(f"replugs {len(replugs)}, adapter out {SWITCH_S:g} s each; open attempts per "
              f"second while out: " + ", ".join(f"{r:.2f}" for r in attempt_rates)
              + f" (one per pulse = {1000 / P:g})")
        if not reconnects:
            print("no reconnect: the plugged-back adapter was not opened again within "
                  f"{REOPEN_WAIT_S:g} s; the run stopped there")
        if first_good:
            print(f"plug-back to the first good echo on the new descriptor: min "
                  f"{min(first_good):.2f} ms, median {statistics.median(first_good):.2f} ms, "
                  f"max {max(first_good):.2f} ms")
    if fds0 is None:
        print(f"descriptors {fds1} at the end; the run was too short for a replug")
    else:
        print(f"descriptors {fds0} before the first replug, {fds1} at the end")
    ok = (rss1 - rss0 < 1024 and len(all_flips) == expected and alternating
          and len(delays) == len(pulls) and delays and max(delays) <= 5 * P + 2
          and fds1 == (fds0 if fds0 is not None else fds1) and reconnects
          and all(rate <= 1000 / P + 0.5 for rate in attempt_rates))
    print("targets (RSS growth < 1 MB, no flip lost, every alarm within 5 x P + 2 ms, "
          "the adapter reopened after each replug with at most one attempt per pulse, "
          "no descriptor leaked): " + ("met" if ok else "NOT met"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
