#!/usr/bin/env python3
"""The fleet path's delays: the real service on an emulated port, the real
node exporter, Prometheus (scrape and evaluation every second) with the
package's rules, Alertmanager (group_wait 0 s, group_interval 1 s) and a
webhook of our own, all on 127.0.0.1, as the end-to-end scenario fleet_alerts
sets them up. For each pulled cable it prints the delay from the pull to the
metrics file saying so, to Prometheus seeing it, to the alert active (pending),
firing, and at the webhook; the same for the cable put back (to the resolve);
and once for the program killed (to the stale file's alert).

    PYTHONPATH=tests/e2e bench/fleet.py build [--cycles N]

Prometheus and the file are polled every 20 ms, which each figure may be late by."""

import argparse
import calendar
import signal
import statistics
import sys
import time

import desktop
import scenarios
from scenarios.fleet import ALARM_RULE, STALE_RULE, fleet_setup

POLL_S = 0.02
P_MS = 300


def wall_to_monotonic(stamp):
    """Prometheus's RFC 3339 time (UTC) as CLOCK_MONOTONIC."""
    whole, _, rest = stamp.rstrip("Z").partition(".")
    seconds = calendar.timegm(time.strptime(whole, "%Y-%m-%dT%H:%M:%S"))
    fraction = float("0." + rest.split("+")[0]) if rest else 0.0
    return seconds + fraction - (time.time() - time.monotonic())


def until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return time.monotonic(), value
        time.sleep(POLL_S)
    raise desktop.Failure("timed out")


def file_says(path, text):
    try:
        with open(path) as f:
            return text in f.read()
    except OSError:
        return False


def measure_alert(prom, hook, rule, start, timeout, file_check=None, value_expr=None):
    """The moments, from start, of each step towards rule's alert at the webhook."""
    steps = {}
    if file_check:
        steps["file"] = until(file_check, timeout)[0] - start
    if value_expr:
        steps["Prometheus sees it"] = until(lambda: prom.query(value_expr), timeout)[0] - start
    _, alerts = until(lambda: prom.alerts(rule), timeout)
    steps["pending (activeAt)"] = wall_to_monotonic(alerts[0]["activeAt"]) - start
    steps["firing"] = until(lambda: [a for a in prom.alerts(rule) if a["state"] == "firing"],
                            timeout)[0] - start
    came, _ = until(lambda: hook.received(rule, "firing", start), timeout)
    steps["webhook"] = came - start
    return steps


def measure_resolve(prom, hook, rule, start, timeout, file_check=None, value_expr=None):
    steps = {"file": until(file_check, timeout)[0] - start,
             "Prometheus sees it": until(lambda: prom.query(value_expr), timeout)[0] - start,
             "alert gone": until(lambda: not prom.alerts(rule), timeout)[0] - start}
    came, _ = until(lambda: hook.received(rule, "resolved", start), timeout)
    steps["webhook (resolved)"] = came - start
    return steps


def show(title, runs, reference):
    print(f"\n{title} ({len(runs)} runs; {reference})")
    for step in runs[0]:
        values = [r[step] for r in runs]
        print(f"  {step:<22} median {statistics.median(values):6.2f} s"
              f"   min {min(values):6.2f}   max {max(values):6.2f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--cycles", type=int, default=3)
    args = parser.parse_args()
    run = scenarios.Run(desktop.Build.from_dir(args.build), None)
    with run.ending:
        svc, prom, hook, metrics = fleet_setup(run)
        label = '{port="/dev/ttyS0"}'
        pulls, backs = [], []
        for _ in range(args.cycles):
            for word, value, measure, runs in (("low", 1, measure_alert, pulls),
                                               ("looped", 0, measure_resolve, backs)):
                time.sleep(2)
                start = time.monotonic()
                svc.wire("ttyS0", word)
                text = f"tikovar_alarm{label} {value}\n"
                runs.append(measure(prom, hook, ALARM_RULE, start, 60,
                                    file_check=lambda: file_says(metrics, text),
                                    value_expr=f"tikovar_alarm == {value}"))
        show("cable pulled -> the alarm at the webhook", pulls,
             f"reference: the alarm 5 x P = {5 * P_MS / 1000:.1f} s after the first wrong "
             "echo, then up to 1 s scrape + 1 s evaluation, group_wait 0 s")
        show("cable back -> the resolve at the webhook", backs,
             "reference: the next good echo, then up to 1 s scrape + 1 s evaluation "
             "+ 1 s group_interval")
        start = time.monotonic()
        svc.proc.send_signal(signal.SIGKILL)
        svc.proc.wait()
        killed = measure_alert(prom, hook, STALE_RULE, start, 150)
        show("program killed -> the stale file's alert at the webhook", [killed],
             "reference: the file's last write + 60 s, then up to 1 s evaluation; "
             "the last write was up to 15 s before the kill")
    return 0


if __name__ == "__main__":
    sys.exit(main())
