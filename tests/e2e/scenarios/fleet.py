"""The fleet path end to end: the service writes its metrics into a folder of
its own, linked into the textfile folder as the package links it; the real
node exporter (a user of its own) serves them, a real Prometheus evaluates
the package's rules, a real Alertmanager posts to the scenario's webhook. The cable pulled: the alarm reaches the webhook; put back:
its resolve; the program killed: the stale file's alert."""

import os
import signal
import time
import urllib.request

import alerting
from desktop import ALARM, OK, check, wait_for

from . import Skip, scenario
from .service import now, service

ALARM_RULE = "TikovarMonitoringDeviceMissing"
STALE_RULE = "TikovarMetricsStale"


def fleet_setup(run):
    """Everything up and tikovar_up 1 seen by Prometheus: (service, Prometheus,
    webhook, metrics file)."""
    missing = alerting.missing_programs()
    if missing:
        raise Skip(f"not installed: {', '.join(missing)}")
    folder = run.folder()
    os.chmod(folder, 0o755)
    # /run/tikovar and Debian's textfile folder, with the package's link.
    metrics_folder = os.path.join(folder, "run-tikovar")
    textfile_folder = os.path.join(folder, "node-exporter")
    for f in (metrics_folder, textfile_folder):
        os.mkdir(f)
        os.chmod(f, 0o755)
    metrics = os.path.join(metrics_folder, "tikovar.prom")
    os.symlink(metrics, os.path.join(textfile_folder, "tikovar.prom"))

    hook = run.server(alerting.webhook())
    exporter = run.server(alerting.node_exporter(folder, textfile_folder))
    manager = run.server(alerting.alertmanager(folder, hook.url))
    prom = run.server(alerting.prometheus(folder, exporter, manager))
    # No metrics_file in the settings: the unit's default, as the package runs it.
    # Under the unit's UMask=0077: the file is for the exporter all the same.
    svc = service(run, extra_env={"TIKOVAR_DEFAULT_METRICS_FILE": metrics},
                  wrap=lambda c: ["sh", "-c", 'umask 077 && exec "$@"', "sh", *c])
    svc.notify.wait_for(lambda m: m == "READY=1", 10, "READY=1")
    svc.log().wait_flips(4, 5)
    wait_for("the metrics file", lambda: os.path.exists(metrics), 10)
    mode = os.stat(metrics).st_mode & 0o777
    check(mode == 0o644, f"the metrics file is {mode:o} under umask 077, not 644")
    wait_for("tikovar_up 1 in Prometheus",
             lambda: [v for _, v in prom.query("tikovar_up")] == [1.0], 30)
    with urllib.request.urlopen(f"http://{exporter}/metrics", timeout=5) as r:
        served = r.read().decode("utf-8")
    check("\nnode_textfile_scrape_error 0\n" in served,
          "the exporter could not read the metrics: " +
          "".join(line for line in served.splitlines() if "scrape_error" in line))
    return svc, prom, hook, metrics


@scenario(desktop=False)
def fleet_alerts(run):
    svc, prom, hook, _ = fleet_setup(run)

    pulled = time.monotonic()
    svc.wire("ttyS0", "low")
    svc.notify.wait_status(ALARM, 5)
    came, alert = wait_for("the alarm at the webhook",
                           lambda: hook.received(ALARM_RULE, "firing", pulled), 60)
    labels = alert["labels"]
    check(labels.get("severity") == "critical", f"the alarm's labels {labels}")
    check(labels.get("port") == "/dev/ttyS0", f"the alarm's labels {labels}")

    back = time.monotonic()
    svc.wire("ttyS0", "looped")
    svc.notify.wait_status(OK, 5, after=now())
    wait_for("the alarm's resolve at the webhook",
             lambda: hook.received(ALARM_RULE, "resolved", back), 60)

    # Killed, the program leaves its last file: tikovar_up 1, ever older.
    killed = time.monotonic()
    svc.proc.send_signal(signal.SIGKILL)
    svc.proc.wait()
    # The file is stale after 60 s; Prometheus and Alertmanager add seconds.
    wait_for("the stale file's alert at the webhook",
             lambda: hook.received(STALE_RULE, "firing", killed), 150)
    others = hook.names() - {ALARM_RULE, STALE_RULE}
    check(not others, f"alerts that should not have fired: {sorted(others)}")
