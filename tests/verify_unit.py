#!/usr/bin/env python3
"""systemd-analyze verify on the service's unit file, against the programs of this
build: verify insists that ExecStart= names an executable, and nothing is
installed here. verify_unit.py UNIT --bindir DIR. Exit 77 when there is no unit."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("unit")
    parser.add_argument("--bindir", required=True)
    args = parser.parse_args()
    if not os.path.exists(args.unit):
        print(f"SKIP: no {args.unit} in this tree")
        return SKIP
    if not shutil.which("systemd-analyze"):
        print("SKIP: no systemd-analyze")
        return SKIP

    with open(args.unit, encoding="utf-8") as f:
        text = f.read()

    def local(match):
        program = match.group(3)
        built = os.path.join(os.path.abspath(args.bindir), os.path.basename(program))
        return match.group(1) + match.group(2) + (built if os.path.exists(built) else program)

    # Exec*= lines may start with the prefixes -@:+! before the program's path.
    text = re.sub(r"^(Exec\w+=)([-@:+!]*)(/\S+)", local, text, flags=re.M)
    with tempfile.TemporaryDirectory() as folder:
        unit = os.path.join(folder, os.path.basename(args.unit))
        with open(unit, "w", encoding="utf-8") as f:
            f.write(text)
        r = subprocess.run(["systemd-analyze", "verify", unit], capture_output=True, text=True)
    output = (r.stdout + r.stderr).strip()
    if output:
        print(output)
    # A warning is a fault of the unit too: systemd ignores what it cannot parse.
    if r.returncode != 0 or output:
        print("FAIL")
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
