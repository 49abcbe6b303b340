#!/usr/bin/python3
"""Closes at random moments: starts the real program again and again and sends
its window the window manager's close (WM_DELETE_WINDOW) at a random moment in
the first seconds, before the window is mapped too. Prints how many first
closes were ignored (the program still running after them) and whether a
second one ended it.

    PYTHONPATH=tests/e2e dbus-run-session -- bench/closes.py BUILD_DIR [--runs N]
        [--leds] [--hide] [--stress] [--spread SECONDS] [--seed N] [--wm [--ask-wm | --click]]

--wm runs openbox on the X server: the window is framed, and the close goes
to the client window as the window manager's close box sends it. With
--ask-wm the window manager itself is asked (_NET_CLOSE_WINDOW), as a task
bar does; with --click the pointer clicks the frame's close box. A window
that the window manager does not manage yet is waited for, and a close that
it could not pass on (the window hidden meanwhile) is counted apart.
"""

import argparse
import contextlib
import os
import random
import subprocess

import desktop


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--leds", action="store_true", help="the LEDs on, at P = 100")
    parser.add_argument("--hide", action="store_true", help="hide at start, with a tray")
    parser.add_argument("--stress", action="store_true", help="stress-ng --cpu 2 meanwhile")
    parser.add_argument("--spread", type=float, default=2.0,
                        help="the close comes up to this long after the start")
    parser.add_argument("--from-window", action="store_true",
                        help="count the moment from when the window exists, not from the start")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--wm", action="store_true", help="openbox manages the windows")
    parser.add_argument("--ask-wm", action="store_true",
                        help="ask the window manager to close (_NET_CLOSE_WINDOW)")
    parser.add_argument("--click", action="store_true",
                        help="click the close box of the window manager's frame")
    parser.add_argument("--tikovar", help="another build of the program (a sanitizer build: "
                        "its runtime is preloaded first)")
    opts = parser.parse_args()
    if (opts.ask_wm or opts.click) and not opts.wm:
        parser.error("--ask-wm and --click need --wm")
    via_wm = "ask" if opts.ask_wm else "click" if opts.click else None
    rng = random.Random(opts.seed)
    build = desktop.Build.from_dir(opts.build)
    if opts.tikovar:
        build.tikovar = os.path.abspath(opts.tikovar)
        runtime = subprocess.run(["gcc", "-print-file-name=libasan.so"], capture_output=True,
                                 text=True).stdout.strip()
        if "libasan" in subprocess.run(["ldd", build.tikovar], capture_output=True,
                                       text=True).stdout:
            build.fakeserial = f"{runtime}:{build.fakeserial}"
    ini = "[setup]\nCOM_port=1\n"
    ini += "interval=100\nwatching=1\n" if opts.leds else "interval=300\nwatching=0\n"
    ini += "hide_on_start=1\n" if opts.hide else ""
    with contextlib.ExitStack() as stack:
        stack.enter_context(desktop.x_server())
        stack.enter_context(desktop.accessibility_bus())
        if opts.wm:
            stack.enter_context(desktop.window_manager())
        if opts.hide:
            stack.enter_context(desktop.tray())
        if opts.stress:
            load = subprocess.Popen(["stress-ng", "--cpu", "2", "--quiet"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            stack.callback(desktop.end, load)
        counts = {}
        ignored = []
        unclean = 0
        waited = not_sent = unmanaged = 0
        for i in range(opts.runs):
            outcome = desktop.close_at_random(build, ini, rng.uniform(0, opts.spread),
                                             from_window=opts.from_window, via_wm=via_wm)
            waited += outcome.waited_for_wm
            if outcome.not_sent:
                not_sent += 1
                continue
            if outcome.unmanaged:
                # Hidden at start, the window is let go soon after in any case: an X event
                # that asks nothing ending the program would still show a close left
                # undelivered.
                unmanaged += 1
                after = ("an X event that asks nothing then ended the program"
                         if outcome.nudge_ended else
                         f"an X event that asks nothing did not end the program, a close "
                         f"straight to the client {'did' if outcome.second_ended else 'did NOT'}")
                print(f"run {i + 1}: the close at {outcome.after_ms:.0f} ms was not passed on: "
                      f"the window manager no longer managed the window; {after}", flush=True)
                continue
            counts[outcome.moment] = counts.get(outcome.moment, [0, 0])
            counts[outcome.moment][0] += 1
            if not outcome.ended:
                counts[outcome.moment][1] += 1
                ignored.append(outcome)
                if outcome.nudge_ended:
                    then = "an X event that asks nothing ended the program"
                else:
                    second = "ended" if outcome.second_ended else "did NOT end"
                    then = f"an X event that asks nothing did not; a second close {second} it"
                print(f"run {i + 1}: the close at {outcome.after_ms:.0f} ms "
                      f"({outcome.moment}) was ignored; {then}", flush=True)
            elif not outcome.clean:
                unclean += 1
                print(f"run {i + 1}: the program did not end cleanly", flush=True)
    total = sum(c[0] for c in counts.values())
    how = ("asking openbox" if opts.ask_wm else "clicking openbox's close box" if opts.click
           else "to the client, under openbox" if opts.wm else "to the client, no window manager")
    print(f"{len(ignored)} of {total} first closes ignored "
          f"({'LEDs on' if opts.leds else 'LEDs off'}, {'hide at start' if opts.hide else 'shown'}"
          f"{', under stress-ng --cpu 2' if opts.stress else ''}, {how}); "
          f"{unclean} ended without status 0 and the port released")
    if via_wm:
        print(f"  the harness's races, apart: {waited} closes waited for the window manager to "
              f"manage the window, {unmanaged} were not passed on (the window no longer "
              f"managed), {not_sent} not sent (never managed within 3 s)")
    for moment, (n, bad) in sorted(counts.items()):
        print(f"  {moment:<28} {bad} of {n}")


if __name__ == "__main__":
    main()
