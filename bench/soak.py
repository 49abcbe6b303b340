#!/usr/bin/python3
"""Soak run of the real program: P = 100 ms, the cable pulled and put back every
few seconds, for ten minutes by default. Prints memory growth, CPU use, flips
counted against expected, and each alarm's delay against 5 x P.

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


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_s(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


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
    proc = subprocess.Popen([f"{build}/tikovar"], cwd=folder, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    log_path = os.path.join(folder, "ttyS0.log")

    def flips():
        return [(ns, int(w)) for ns, w in read_log(log_path) if w in ("0", "1")]

    time.sleep(2)  # past start-up
    rss0, cpu0, t0 = rss_kib(proc.pid), cpu_s(proc.pid), time.monotonic()
    pulls = []
    end = time.monotonic() + args.minutes * 60
    pulled = False
    while time.monotonic() < end:
        time.sleep(SWITCH_S)
        # Switch between ticks, clear of a tick's sampling 1 ms after its change.
        seen = len(flips())
        while len(flips()) == seen:
            time.sleep(0.005)
        time.sleep(0.03)
        pulled = not pulled
        if pulled:
            pulls.append(now_ns())
        wire(folder, "low" if pulled else "looped")
    wire(folder, "looped")
    time.sleep(1)
    rss1, cpu1, t1 = rss_kib(proc.pid), cpu_s(proc.pid), time.monotonic()
    proc.terminate()
    proc.wait(10)

    all_flips = flips()
    beeps = []
    with open(os.path.join(folder, "beeps.log")) as f:
        beeps = [int(line) for line in f]
    span_ms = (all_flips[-1][0] - all_flips[0][0]) / 1e6
    expected = round(span_ms / P) + 1
    gaps = [(b[0] - a[0]) / 1e6 for a, b in zip(all_flips, all_flips[1:])]
    alternating = all(a[1] != b[1] for a, b in zip(all_flips, all_flips[1:]))

    # The first wrong echo after each pull, as the DTR change that failed and as
    # the status read that found it wrong (1 ms later, after the settling wait).
    wrong_changes, wrong_reads = [], []
    dtr, last_change = 0, 0
    events = read_log(log_path)
    pending = list(pulls)
    for ns, what in events:
        if what in ("0", "1"):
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
    ok = (rss1 - rss0 < 1024 and len(all_flips) == expected and alternating
          and len(delays) == len(pulls) and delays and max(delays) <= 5 * P + 2)
    print("targets (RSS growth < 1 MB, no flip lost, every alarm within 5 x P + 2 ms): "
          + ("met" if ok else "NOT met"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
