#!/usr/bin/python3
"""The pulse while the rest of the program waits: the real program at P = 100
with the LEDs on, on an emulated port, under an X server of its own and with a
tray. Prints the longest half period and the flips counted against expected
while (1) the X server is stopped for 3 s, (2) for 30 s, (3) for 30 s with the
echo lost 10 s in, so that the alarm comes while nothing can be drawn, (4) a
50 MB settings file is saved, (5) the user-interface thread is blocked for 2 s
through a preloaded test hook.

    PYTHONPATH=tests/e2e dbus-run-session -- bench/stalls.py BUILD_DIR [--save-mb N]
"""

import argparse
import os
import shutil
import signal
import tempfile
import time

import desktop

P = 100


def figures(prog, t0, t1, reach_back=True):
    flips = prog.flips()
    within = [f for f in flips if t0 <= f[0] <= t1]
    # The half periods that reach into the span count whole: a pulse that
    # stopped within it shows as the gap up to its next flip, or to the end.
    # (Not back past a reopen, where the pulse starts anew.)
    before = [f for f in flips if f[0] < t0][-1:] if reach_back else []
    after = [f for f in flips if f[0] > t1][:1] or [(t1, None)]
    gaps = desktop.intervals_ms(before + within + after)
    expected = (t1 - t0) / 1e6 / P
    return len(within), expected, max(gaps) if gaps else float("nan")


def report(name, counted):
    n, expected, longest = counted
    verdict = "met" if longest <= P + 5 and abs(n - expected) <= 1.5 else "NOT met"
    print(f"{name:<34} longest half period {longest:7.1f} ms   flips {n} of {expected:.1f}   "
          f"(<= P + 5 ms, exact: {verdict})")


def around(prog, action, settle=1.0, from_reopen=False):
    time.sleep(0.5)
    t0 = desktop.now_ns()
    action()
    time.sleep(settle)
    if from_reopen:
        # "Použít jako default" applies first: the pulse starts anew at the reopen.
        t0 = next(ns for ns, what in prog.events() if ns >= t0 and what == "open")
    return figures(prog, t0, desktop.now_ns(), reach_back=not from_reopen)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--save-mb", type=int, default=50)
    opts = parser.parse_args()
    with desktop.x_server() as server, desktop.accessibility_bus(), desktop.tray():
        measure(server, desktop.Build.from_dir(opts.build, stallhook=True), opts.save_mb)


def measure(server, build, save_mb):
    filler = "".join(f"line{i:09d}=" + "x" * 40 + "\n" for i in range(save_mb * 20000))
    ini = "[setup]\nCOM_port=1\ninterval=100\nwatching=1\n[filler]\n" + filler
    # The stand-in logs every DTR change; on the disk being synced, its own
    # writes would stall the very pulse they time.
    lines = tempfile.mkdtemp(prefix="tikovar-lines-", dir="/dev/shm")
    prog = desktop.Program(build, ini=ini, lines_dir=lines)
    try:
        prog.start()
        prog.wait_status(desktop.OK, 60)
        print(f"pulse while the program waits, P = {P} ms, LEDs on")

        def stop_x(seconds, lose_echo_at=None):
            os.kill(server.pid, signal.SIGSTOP)
            try:
                if lose_echo_at is not None:
                    time.sleep(lose_echo_at)
                    prog.wire("/dev/ttyS0", "low")
                    seconds -= lose_echo_at
                time.sleep(seconds)
            finally:
                os.kill(server.pid, signal.SIGCONT)

        report("X server stopped for 3 s", around(prog, lambda: stop_x(3.0)))
        # Long enough for the LEDs of every tick to fill the X socket, had
        # they not been held back.
        report("X server stopped for 30 s", around(prog, lambda: stop_x(30.0)))
        report("X stopped 30 s, alarm 10 s in", around(prog, lambda: stop_x(30.0, 10.0)))
        prog.wait_status(desktop.ALARM, 10)
        prog.wire("/dev/ttyS0", "looped")
        prog.wait_status(desktop.OK, 10)

        def save():
            prog.click("push button", "Použít jako default")
            desktop.wait_for("the save", lambda: "watching=1" in open(
                os.path.join(prog.dir, "TIKOVAR.INI"), errors="replace").read(200), 60)

        size = os.path.getsize(os.path.join(prog.dir, "TIKOVAR.INI")) / 1e6
        report(f"save of a {size:.0f} MB settings file", around(prog, save, 2.0, True))

        def block_ui():
            os.kill(prog.proc.pid, signal.SIGUSR2)
            time.sleep(2.0)

        report("window thread blocked for 2 s", around(prog, block_ui))
    finally:
        prog.stop()
        shutil.rmtree(lines, ignore_errors=True)


if __name__ == "__main__":
    main()
