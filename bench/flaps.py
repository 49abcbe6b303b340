#!/usr/bin/python3
"""A flapping cable under the service ("tikovar --service", no display), at
P = 100 ms, for ten minutes by default: short glitches (50 to 200 ms, too
short for the alarm's 5 x P) between pulls that last long enough for it. The
notify command writes down every event it is run for. Prints the alarms and
ok events of the log and of the command beside the pulls and glitches, and
the notify command's own log lines: every ok ends an alarm, so ok events
equal alarms, whatever the glitches.

    PYTHONPATH=tests/e2e bench/flaps.py BUILD_DIR [--minutes 10]
"""

import argparse
import os
import random
import sys
import time

import desktop
from scenarios.service import Service

P = 100
PULL_S = 1.5
GLITCH_S = (0.05, 0.2)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--minutes", type=float, default=10)
    args = parser.parse_args()
    build = desktop.Build.from_dir(args.build)
    events_path = os.path.join(os.path.abspath(args.build), f".flaps-{os.getpid()}.events")
    ini = (f"[setup]\nCOM_port=1\ninterval={P}\n\n[notify]\n"
           f"command=/bin/sh -c 'echo $TIKOVAR_EVENT >> {events_path}'\n")
    svc = Service(build, ini=ini, watchdog_us=0)
    rng = random.Random(30)
    pulls = glitches = 0
    try:
        svc.notify.wait_for(lambda m: m == "READY=1", 10, "READY=1")
        end = time.monotonic() + args.minutes * 60
        while time.monotonic() < end:
            if rng.random() < 0.1:
                pulls += 1
                hold = PULL_S
            else:
                glitches += 1
                hold = rng.uniform(*GLITCH_S)
            svc.wire("ttyS0", "low")
            time.sleep(hold)
            svc.wire("ttyS0", "looped")
            time.sleep(rng.uniform(0.6, 1.2))
        time.sleep(1)
        status = svc.stop()
        lines = svc.stderr_lines()
    finally:
        svc.close()
    try:
        with open(events_path) as f:
            ran = f.read().split()
        os.unlink(events_path)
    except FileNotFoundError:
        ran = []
    alarms = sum(": alarm: " in line for line in lines)
    oks = sum(line.endswith(": the echo is right again") for line in lines)
    said = [line for line in lines if "notify command" in line]
    print(f"{args.minutes:g} min at P = {P} ms: {pulls} pulls of {PULL_S} s, {glitches} glitches "
          f"of {GLITCH_S[0] * 1000:.0f} to {GLITCH_S[1] * 1000:.0f} ms; exit status {status}")
    print(f"  log: {alarms} alarm, {oks} ok (reference: ok = alarm = pulls, {pulls})")
    print(f"  notify command runs: {ran.count('alarm')} alarm, {ran.count('ok')} ok")
    print(f"  the notify command's log lines: {len(said)} (reference: 1 while it succeeds)")
    for line in said[:3]:
        print(f"    {line}")
    good = oks == alarms and ran.count("ok") == ran.count("alarm")
    print("  ok events equal alarms" if good else "  ok events DIFFER from alarms")
    sys.exit(0 if good else 1)


if __name__ == "__main__":
    main()
