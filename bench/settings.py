#!/usr/bin/python3
"""Settings file benchmark: start-up cost and the pulse during a save, for
TIKOVAR.INI files of 10 KB, 1 MB, 10 MB and 100 MB (filler lines in sections of
their own).

    PYTHONPATH=tests/e2e bench/settings.py BUILD_DIR [--sizes-mb 0.01,1,10,100]

First runs BUILD_DIR/bench/settings_startup (one reading and the start-up's
reads, peak memory). Then, for each size, the real program at P = 100 ms on an
emulated port: "Použít jako default" is clicked, and the longest half period of
DTR from the port's reopen until after the save is read from the serial
stand-in's log, under an Xvfb of its own. Prints figures; targets are stated,
not judged.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import desktop
from desktop import now_ns, wait_for
from soak import read_log as events, status_kib

P = 100
# "Použít jako default" inside the fixed window: its group box at (8, 8), the
# button at (88, 184), 113 x 25.
BUTTON2 = (8 + 88 + 56, 8 + 184 + 12)


def make_ini(path, size):
    filler = b"".join(b"key%d=some filler value of an ordinary length\n" % i for i in range(100))
    with open(path, "wb") as f:
        f.write(b"[setup]\nCOM_port=1\ninterval=%d\nwatching=1\nsnd_warning=1\n"
                b"hide_on_start=0\n" % P)
        written, section = f.tell(), 0
        while written < size:
            chunk = b"[filler%d]\n" % section + filler
            f.write(chunk)
            written += len(chunk)
            section += 1


def peak_kib(pid):
    return status_kib(pid, "VmHWM")


def save_gap(build, size):
    folder = tempfile.mkdtemp(prefix="tikovar-settings-bench-")
    try:
        ini = os.path.join(folder, "TIKOVAR.INI")
        make_ini(ini, size)
        env = dict(os.environ, QT_QPA_PLATFORM="xcb",
                   LD_PRELOAD=f"{build}/tests/e2e/libfakeserial.so:{build}/tests/e2e/libfakebell.so",
                   FAKESERIAL_DEVICES="/dev/ttyS0", FAKESERIAL_DIR=folder,
                   FAKEBELL_LOG=os.path.join(folder, "beeps.log"))
        started = time.monotonic()
        output = open(os.path.join(folder, "output.txt"), "w+")
        proc = subprocess.Popen([f"{build}/tikovar"], cwd=folder, env=env,
                                stdout=output, stderr=subprocess.STDOUT)
        try:
            def window():
                if proc.poll() is not None:
                    output.seek(0)
                    raise desktop.Failure(f"the program ended with status {proc.returncode}: "
                                          + output.read()[-500:])
                return desktop.program_window(proc.pid)

            try:
                win = wait_for("the window", window, 120)
                shown_s = time.monotonic() - started
                log = os.path.join(folder, "ttyS0.log")
                wait_for("ten DTR changes",
                         lambda: len([e for e in events(log) if e[1] in ("0", "1")]) >= 10, 10)
                before = os.stat(ini).st_ino
                clicked = now_ns()
                desktop.xdotool("mousemove", "--window", win, *BUTTON2, "click", "1")
                # Polled finely: the time to the save is one of the figures.
                wait_for("the save", lambda: os.stat(ini).st_ino != before, 120, interval=0.01)
            except desktop.Failure as e:
                return str(e)
            saved = now_ns()
            time.sleep(0.5)
            log_events = events(log)
            reopened = next((ns for ns, w in log_events if ns >= clicked and w == "open"), None)
            if reopened is None:
                return "the port was not reopened"
            flips = [ns for ns, w in log_events if w in ("0", "1") and ns > reopened]
            marks = [reopened] + [ns for ns in flips if ns <= saved + 300_000_000]
            marks += [ns for ns in flips if ns > saved + 300_000_000][:1]
            gaps = [(b - a) / 1e6 for a, b in zip(marks, marks[1:])]
            return (f"window after {shown_s:5.2f} s; save {(saved - clicked) / 1e6:8.1f} ms after "
                    f"the click; longest half period from the reopen {max(gaps):8.1f} ms; "
                    f"peak memory {peak_kib(proc.pid)} KiB")
        finally:
            desktop.end(proc, 30)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--sizes-mb", default="0.01,1,10,100")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    with desktop.x_server():
        run(build, args)
    return 0


def run(build, args):
    sys.stdout.flush()
    subprocess.run([f"{build}/bench/settings_startup"], check=True)
    print(f"\nsave of \"Použít jako default\" on the real program, P = {P} ms "
          f"(targets for 1 MB: start-up <= 0.1 s, no half period beyond {P + 20} ms)")
    for mb in (float(s) for s in args.sizes_mb.split(",")):
        size = int(mb * 1024 * 1024)
        print(f"{size / 1024:10.1f} KB  {save_gap(build, size)}", flush=True)


if __name__ == "__main__":
    sys.exit(main())
