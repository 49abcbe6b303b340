#!/usr/bin/python3
"""The package's service in a QEMU guest with real systemd and real serial
drivers. One guest serves every scenario of a run:

    vm.py boot --state DIR --fakeserial LIB --deb PACKAGE
    vm.py run NAME --state DIR
    vm.py halt --state DIR
    vm.py --list

Each prints `passed`, `FAILED` with why, or `skipped` with why (status 77)."""

import argparse
import os
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import guest  # noqa: E402
from guest import Failure, Guest, Skip  # noqa: E402
from scenarios import SCENARIOS, UNIT, install  # noqa: E402


def service_log(g):
    """The end of the service's journal, for a failure's reader."""
    try:
        return g.sh(f"journalctl -u {UNIT} -n 25 --no-pager -o short-monotonic; true")
    except Failure as e:
        return f"(no journal: {e})"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", action="store_true")
    parser.add_argument("action", nargs="?")
    parser.add_argument("name", nargs="?")
    parser.add_argument("--state")
    parser.add_argument("--fakeserial")
    parser.add_argument("--deb")
    args = parser.parse_args()
    if args.list:
        print("\n".join(SCENARIOS))
        return 0
    try:
        if args.action == "boot":
            started = time.monotonic()
            g = guest.boot(args.state, args.fakeserial)
            install(g, args.deb)
            print(f"booted the guest ({g.info['kernel']}, {g.info['accel']}) in "
                  f"{g.info['boot_s']} s, package installed after "
                  f"{time.monotonic() - started:.1f} s")
        elif args.action == "halt":
            try:
                info = Guest(args.state).info
                print(f"the guest ran {time.time() - info['started']:.0f} s")
            except (OSError, KeyError, ValueError):
                pass
            guest.halt(args.state)
        elif args.action == "run":
            guest.check_host()
            if not os.path.exists(os.path.join(args.state, "guest.json")):
                raise Failure("no guest: vm.boot did not run or failed")
            g = Guest(args.state)
            if not g.alive():
                raise Failure("the guest is gone: " + g.console())
            started = time.monotonic()
            try:
                SCENARIOS[args.name](g)
            except Exception:
                print(service_log(g))
                raise
            finally:
                # An idle guest between scenarios: it shares the machine with other tests.
                if g.alive():
                    g.sh(f"systemctl stop {UNIT}; true")
            print(f"passed {args.name} ({time.monotonic() - started:.1f} s)")
        else:
            parser.error("boot, run NAME or halt")
    except Skip as e:
        print(f"skipped {args.name or args.action}: {e}")
        return 77
    except Failure as e:
        print(f"FAILED {args.name or args.action}: {e}")
        return 1
    except Exception:
        traceback.print_exc()
        print(f"FAILED {args.name or args.action}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
