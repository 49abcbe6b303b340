#!/usr/bin/python3
"""Whole-program cost of tikovar at P = 100 ms, measured from outside beside
two floors, all in one run under a private Xvfb with a tray (trayer):

- the real tikovar on an emulated port (tests/e2e/libfakeserial.so);
- bare_loop: clock_nanosleep toggling a second emulated port, the same line
  work per tick and nothing else;
- bare_window: a Qt 6 window with a tray icon and an open sound context;
- bare_window --controls: the same with Qt's own controls and texts in it and
  nothing of the program, for reference: what drawing text costs by itself.

One pass with the LEDs on ("Sledování" checked) and one with them off. Prints
CPU s per minute, voluntary context switches per second, peak RSS and the
half-period error (p50, p99, max) from the stand-in's logs. Figures, not tests.

    PYTHONPATH=tests/e2e bench/whole_program.py BUILD_DIR [--seconds 60] [--tikovar PATH]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import desktop

P = 100  # ms
WARM_UP_S = 3.0  # past start-up, the first paint and the start-up hide
CPU_SLACK = {"on": 0.1, "off": 0.05}  # s per minute above the bare loop


def read_status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            out[key] = value.split()
    return out


def cpu_s(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def switches(pid):
    """Voluntary context switches by thread id; the main thread's id is the pid."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        out[int(tid)] = int(line.split()[1])
        except FileNotFoundError:
            pass  # the thread has just ended
    return out


def switch_rates(pid, before, after, elapsed):
    """Per second: the main thread's, and all threads' that lived to the end."""
    main = (after.get(pid, 0) - before.get(pid, 0)) / elapsed
    total = sum(n - before.get(tid, 0) for tid, n in after.items()) / elapsed
    return main, total


def peak_rss_kib(pid):
    return int(read_status(pid)["VmHWM"][0])


def flips(path, start_ns, end_ns):
    out = []
    with open(path) as f:
        for line in f:
            ns, what = line.split()
            if what in ("0", "1") and start_ns <= int(ns) <= end_ns:
                out.append(int(ns))
    return out


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def errors_ms(stamps):
    return [abs((b - a) / 1e6 - P) for a, b in zip(stamps, stamps[1:])]


def run_pass(build, tikovar, leds, seconds):
    folder = tempfile.mkdtemp(prefix=f"tikovar-bench-{leds}-")
    with open(os.path.join(folder, "TIKOVAR.INI"), "w") as f:
        f.write(f"[setup]\nCOM_port=1\ninterval={P}\nwatching={int(leds == 'on')}\n"
                "snd_warning=0\nhide_on_start=0\n")
    for name in ("ttyS0", "ttyS1"):
        with open(os.path.join(folder, name + ".wiring"), "w") as f:
            f.write("looped\n")
    env = dict(os.environ, QT_QPA_PLATFORM="xcb",
               LD_PRELOAD=os.path.join(build, "tests/e2e/libfakeserial.so"),
               FAKESERIAL_DEVICES="/dev/ttyS0:/dev/ttyS1", FAKESERIAL_DIR=folder)
    quiet = dict(cwd=folder, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs = {
        "tikovar": subprocess.Popen([tikovar], **quiet),
        "bare loop": subprocess.Popen([os.path.join(build, "bench/bare_loop"), "/dev/ttyS1",
                                       str(P)], **quiet),
        "bare window": subprocess.Popen([os.path.join(build, "bench/bare_window")], **quiet),
        "+ controls": subprocess.Popen([os.path.join(build, "bench/bare_window"), "--controls"],
                                       **quiet),
    }
    try:
        time.sleep(WARM_UP_S)
        for name, proc in procs.items():
            if proc.poll() is not None:
                sys.exit(f"{name} ended early with {proc.returncode}")
        t0 = time.monotonic()
        start_ns = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
        before = {n: (cpu_s(p.pid), switches(p.pid)) for n, p in procs.items()}
        time.sleep(seconds)
        after = {n: (cpu_s(p.pid), switches(p.pid)) for n, p in procs.items()}
        end_ns = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
        elapsed = time.monotonic() - t0
        peaks = {n: peak_rss_kib(p.pid) for n, p in procs.items()}
    finally:
        for proc in procs.values():
            proc.terminate()
        for proc in procs.values():
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    ticks_per_s = 1000 / P
    result = {"folder": folder, "peak": peaks}
    for name in procs:
        cpu = (after[name][0] - before[name][0]) / elapsed * 60
        main, total = switch_rates(procs[name].pid, before[name][1], after[name][1], elapsed)
        result[name] = {"cpu": cpu, "main": main, "total": total}
    for name, device in (("tikovar", "ttyS0"), ("bare loop", "ttyS1")):
        stamps = flips(os.path.join(folder, device + ".log"), start_ns, end_ns)
        errs = errors_ms(stamps)
        result[name]["errors"] = errs
        result[name]["flips"] = len(stamps)

    print(f"\nLEDs {leds}: {elapsed:.1f} s measured at P = {P} ms ({ticks_per_s:g} ticks/s)")
    print(f"  {'':12} {'CPU s/min':>10} {'vcsw/s main':>12} {'vcsw/s all':>11} "
          f"{'peak RSS':>10} {'p50 ms':>8} {'p99 ms':>8} {'max ms':>8} {'flips':>6}")
    for name in procs:
        r = result[name]
        line = (f"  {name:12} {r['cpu']:10.3f} {r['main']:12.1f} {r['total']:11.1f} "
                f"{peaks[name] / 1024:8.1f}MB")
        if "errors" in r and r["errors"]:
            e = r["errors"]
            line += (f" {percentile(e, 0.5):8.3f} {percentile(e, 0.99):8.3f} {max(e):8.3f} "
                     f"{r['flips']:6d}")
        print(line)

    t, loop, win = result["tikovar"], result["bare loop"], result["bare window"]
    # The pulse thread's wake-ups are the timer's own (the bare loop has as
    # many); every one of the window's event loop counts beyond them.
    loop_wakes = t["main"] / ticks_per_s
    extra_wakes = (t["total"] - loop["total"]) / ticks_per_s
    targets = [
        (f"CPU <= bare loop + {CPU_SLACK[leds]} s/min",
         f"{t['cpu']:.3f} vs {loop['cpu'] + CPU_SLACK[leds]:.3f}",
         t["cpu"] <= loop["cpu"] + CPU_SLACK[leds]),
        ("event-loop wake-ups <= 1 per tick (window thread)",
         f"{loop_wakes:.2f} per tick; all threads {extra_wakes:.2f} beyond the bare loop's",
         loop_wakes <= 1.02),  # a stray X or D-Bus event now and then is no tick's
        ("peak RSS <= 1.1 x bare window",
         f"{peaks['tikovar'] / peaks['bare window']:.3f} x",
         peaks["tikovar"] <= 1.1 * peaks["bare window"]),
    ]
    print(f"  (for reference: Qt's controls alone are {peaks['+ controls'] / peaks['bare window']:.3f} x "
          f"the bare window; tikovar is {peaks['tikovar'] / peaks['+ controls']:.3f} x that)")
    if t["errors"] and loop["errors"]:
        p50, p99 = percentile(t["errors"], 0.5), percentile(t["errors"], 0.99)
        loop99 = percentile(loop["errors"], 0.99)
        targets.append(("half-period p50 <= 0.1 ms", f"{p50:.3f} ms", p50 <= 0.1))
        targets.append(("half-period p99 <= 2 x bare loop's",
                        f"{p99:.3f} vs {2 * loop99:.3f} ms", p99 <= 2 * loop99))
    for what, figure, met in targets:
        print(f"  {'met    ' if met else 'NOT met'} {what}: {figure}")
    shutil.rmtree(folder, ignore_errors=True)
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", help="build folder with tikovar, bench/ and tests/e2e/")
    parser.add_argument("--seconds", type=float, default=60, help="per pass (60 by default)")
    parser.add_argument("--tikovar", help="another tikovar binary to measure (an older build)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    tikovar = os.path.abspath(args.tikovar) if args.tikovar else os.path.join(build, "tikovar")

    with desktop.x_server(), desktop.tray():
        print(f"whole program: {tikovar}, P = {P} ms, {args.seconds:g} s per pass, "
              f"{os.cpu_count()} CPUs")
        for leds in ("on", "off"):
            run_pass(build, tikovar, leds, args.seconds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
