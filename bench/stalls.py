#!/usr/bin/python3
"""The pulse while the rest of the program waits: the real program at P = 100
with the LEDs on, on an emulated port, under an X server of its own and with a
tray. Prints the longest half period and the flips counted against expected
while (1) the X server is stopped for 3 s, (2) a 50 MB settings file is saved,
(3) the user-interface thread is blocked for 2 s through a preloaded test hook.

    dbus-run-session -- bench/stalls.py BUILD_DIR [--save-mb N]
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import e2e  # noqa: E402

P = 100


def figures(prog, t0, t1):
    flips = [f for f in prog.flips(since=t0) if f[0] <= t1]
    gaps = e2e.intervals_ms(flips)
    expected = (t1 - t0) / 1e6 / P
    return len(flips), expected, max(gaps) if gaps else float("nan")


def report(name, counted):
    n, expected, longest = counted
    verdict = "met" if longest <= P + 5 and abs(n - expected) <= 1.5 else "NOT met"
    print(f"{name:<34} longest half period {longest:7.1f} ms   flips {n} of {expected:.1f}   "
          f"(<= P + 5 ms, exact: {verdict})")


def around(prog, action, settle=1.0, from_reopen=False):
    time.sleep(0.5)
    t0 = e2e.now_ns()
    action()
    time.sleep(settle)
    if from_reopen:
        # "Použít jako default" applies first: the pulse starts anew at the reopen.
        t0 = next(ns for ns, what in prog.events() if ns >= t0 and what == "open")
    return figures(prog, t0, e2e.now_ns())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--save-mb", type=int, default=50)
    opts = parser.parse_args()
    b = os.path.abspath(opts.build)
    args = argparse.Namespace(tikovar=f"{b}/tikovar",
                              fakeserial=f"{b}/tests/e2e/libfakeserial.so",
                              fakebell=f"{b}/tests/e2e/libfakebell.so",
                              stallhook=f"{b}/tests/e2e/libstallhook.so")
    server = e2e.start_x_server()
    bus = e2e.start_accessibility_bus()
    tray = subprocess.Popen(["trayer", "--expand", "false", "--width", "10"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    filler = "".join(f"line{i:09d}=" + "x" * 40 + "\n" for i in range(opts.save_mb * 20000))
    ini = "[setup]\nCOM_port=1\ninterval=100\nwatching=1\n[filler]\n" + filler
    prog = e2e.Program(args, ini=ini)
    # The stand-in logs every DTR change; on the disk being synced, its own
    # writes would stall the very pulse they time.
    prog.lines_dir = tempfile.mkdtemp(prefix="tikovar-lines-", dir="/dev/shm")
    prog.wire("/dev/ttyS0", "looped")
    try:
        prog.start()
        prog.wait_status(e2e.OK, 60)
        print(f"pulse while the program waits, P = {P} ms, LEDs on")

        def stop_x():
            os.kill(server.pid, signal.SIGSTOP)
            time.sleep(3.0)
            os.kill(server.pid, signal.SIGCONT)

        report("X server stopped for 3 s", around(prog, stop_x))

        def save():
            prog.click("push button", "Použít jako default")
            e2e.wait_for("the save", lambda: "watching=1" in open(
                os.path.join(prog.dir, "TIKOVAR.INI"), errors="replace").read(200), 60)

        size = os.path.getsize(os.path.join(prog.dir, "TIKOVAR.INI")) / 1e6
        report(f"save of a {size:.0f} MB settings file", around(prog, save, 2.0, True))

        def block_ui():
            os.kill(prog.proc.pid, signal.SIGUSR2)
            time.sleep(2.0)

        report("window thread blocked for 2 s", around(prog, block_ui))
    finally:
        prog.stop()
        shutil.rmtree(prog.lines_dir, ignore_errors=True)
        tray.terminate()
        bus.terminate()
        server.terminate()


if __name__ == "__main__":
    main()
