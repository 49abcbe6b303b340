#!/usr/bin/python3
"""The package's maintainer scripts, as dpkg runs them, with every program
they call replaced by one that writes down its arguments: what each does on
install, upgrade, removal and purge, and that nothing enables the unit.

    maintainer_test.py PACKAGE.deb

The calls made only under a running systemd are expected when this machine
runs one (/run/systemd/system), as the scripts decide."""

import os
import subprocess
import sys
import tempfile

CALLED = ["systemd-sysusers", "systemd-tmpfiles", "deb-systemd-helper", "deb-systemd-invoke",
          "systemctl", "rm", "mkdir", "ln"]
SYSTEMD = os.path.isdir("/run/systemd/system")
RELOAD = ["systemctl --system daemon-reload"] if SYSTEMD else []
LINK = ["mkdir -p /var/lib/prometheus/node-exporter",
        "ln -sfn /run/tikovar/tikovar.prom /var/lib/prometheus/node-exporter/tikovar.prom"]
CLEAN = ["rm -f /var/lib/prometheus/node-exporter/tikovar.prom", "rm -rf /run/tikovar"]

CASES = [
    ("postinst", ["configure"],
     ["systemd-sysusers tikovar.conf", "systemd-tmpfiles --create tikovar.conf", *LINK,
      "deb-systemd-helper update-state tikovar.service", *RELOAD]),
    # An upgrade: a service that runs goes on with the new program.
    ("postinst", ["configure", "1.0"],
     ["systemd-sysusers tikovar.conf", "systemd-tmpfiles --create tikovar.conf", *LINK,
      "deb-systemd-helper update-state tikovar.service", *RELOAD,
      *(["deb-systemd-invoke try-restart tikovar.service"] if SYSTEMD else [])]),
    ("prerm", ["remove"], ["deb-systemd-invoke stop tikovar.service"] if SYSTEMD else []),
    ("prerm", ["upgrade", "1.2"], []),
    ("postrm", ["remove"], [*CLEAN, *RELOAD]),
    ("postrm", ["purge"], [*CLEAN, *RELOAD, "deb-systemd-helper purge tikovar.service"]),
    ("postrm", ["upgrade", "1.2"], []),
]


def main():
    deb = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as work:
        control = os.path.join(work, "control")
        subprocess.run(["dpkg-deb", "--control", deb, control], check=True)
        stubs = os.path.join(work, "bin")
        os.mkdir(stubs)
        log = os.path.join(work, "calls")
        for name in CALLED:
            path = os.path.join(stubs, name)
            with open(path, "w") as f:
                f.write(f'#!/bin/sh\necho "{name} $*" >> "{log}"\n')
            os.chmod(path, 0o755)
        for script, args, expected in CASES:
            open(log, "w").close()
            done = subprocess.run(["/bin/sh", os.path.join(control, script), *args],
                                  env={"PATH": stubs}, capture_output=True, text=True)
            with open(log) as f:
                calls = f.read().splitlines()
            what = f"{script} {' '.join(args)}"
            if done.returncode != 0:
                failures.append(f"{what}: exit status {done.returncode}: {done.stderr}")
            if calls != expected:
                failures.append(f"{what}: called\n    {calls}\n  not\n    {expected}")
            if any(" enable " in f" {c} " for c in calls):
                failures.append(f"{what}: enables the unit: {calls}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
