#!/usr/bin/python3
"""End-to-end runs of the real tikovar binary.

Each scenario runs the program under an Xvfb of its own, inside the session bus
that its caller provides (dbus-run-session), on serial ports emulated by
libfakeserial.so and with beeps logged by libfakebell.so. What the window shows
is read through its accessibility tree (AT-SPI); input comes from xdotool.
Those of the service need no desktop: they run with no Xvfb and no DISPLAY.
The desktop is desktop.py; the scenarios are in scenarios/.

    e2e.py --list
    e2e.py SCENARIO --tikovar PATH --fakeserial PATH --fakebell PATH
"""

import argparse
import contextlib
import os
import sys

import desktop
import scenarios

SKIPPED = 77  # ctest's SKIP_RETURN_CODE


def main():
    known = scenarios.load()
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", action="store_true", help="print the scenarios' names")
    parser.add_argument("scenario", nargs="?", choices=known)
    parser.add_argument("--tikovar")
    parser.add_argument("--fakeserial")
    parser.add_argument("--fakebell")
    args = parser.parse_args()
    if args.list:
        print("\n".join(known))
        return 0
    if not (args.scenario and args.tikovar and args.fakeserial and args.fakebell):
        parser.error("a scenario, --tikovar, --fakeserial and --fakebell are needed")
    # The program runs in a folder of its own.
    build = desktop.Build(tikovar=os.path.abspath(args.tikovar),
                          fakeserial=os.path.abspath(args.fakeserial),
                          fakebell=os.path.abspath(args.fakebell))

    with contextlib.ExitStack() as servers:
        server = None
        if scenarios.needs_desktop(args.scenario):
            try:
                server = servers.enter_context(desktop.x_server())
                servers.enter_context(desktop.accessibility_bus())
            except desktop.Failure as e:
                print(f"FAILED {args.scenario}: {e}", file=sys.stderr)
                return 1
        else:
            # Whatever desktop ctest was started on stays out of reach.
            for key in ("DISPLAY", "WAYLAND_DISPLAY"):
                os.environ.pop(key, None)
        try:
            scenarios.run(args.scenario, build, server)
            desktop.check_own_display()
        except scenarios.Skip as e:
            print(f"skipped {args.scenario}: {e}")
            return SKIPPED
        except desktop.Failure as e:
            if server is None:
                print(f"FAILED {args.scenario}: {e}", file=sys.stderr)
                return 1
            server.log.seek(0)
            print(f"FAILED {args.scenario} on {os.environ['DISPLAY']}: {e}\n--- Xvfb:\n"
                  f"{server.log.read()[-2000:]}", file=sys.stderr)
            return 1
    print(f"passed {args.scenario}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
