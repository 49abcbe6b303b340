"""The fleet's side of the metrics, all real and on 127.0.0.1: Prometheus
scraping a node exporter every second with the package's alert rules, an
Alertmanager with short intervals, and a webhook receiver of our own that
keeps what it is sent. The end-to-end scenario and bench/fleet.py share them."""

import contextlib
import json
import os
import socket
import subprocess
import threading
import time
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from desktop import check, end, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
RULES = os.path.join(HERE, "..", "..", "packaging", "prometheus", "tikovar.rules.yml")
PROMETHEUS = "/usr/bin/prometheus"
ALERTMANAGER = "/usr/bin/prometheus-alertmanager"
EXPORTER = "/usr/bin/prometheus-node-exporter"


def missing_programs():
    return [p for p in (PROMETHEUS, ALERTMANAGER, EXPORTER) if not os.access(p, os.X_OK)]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get_json(url, timeout=2):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return json.loads(r.read().decode("utf-8"))


def serving(proc, url):
    """A predicate: proc answers url (and has not ended)."""
    def answers():
        check(proc.poll() is None, f"{proc.args[0]} ended with status {proc.returncode}")
        try:
            with urllib.request.urlopen(url, timeout=1):
                return True
        except OSError:
            return False
    return answers


@contextlib.contextmanager
def started(command, log_path, url, what, timeout=30):
    log = open(log_path, "w")
    proc = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL)
    try:
        wait_for(what, serving(proc, url), timeout)
        yield proc
    finally:
        end(proc)
        log.close()


class Webhook:
    """An Alertmanager webhook receiver: every alert of every post, with the
    moment (CLOCK_MONOTONIC) it came."""

    def __init__(self):
        self.alerts = []
        self.lock = threading.Lock()
        hook = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                came = time.monotonic()
                for alert in json.loads(body).get("alerts", []):
                    with hook.lock:
                        hook.alerts.append((came, alert))
                self.send_response(200)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def received(self, name, status, after=0.0):
        """The first alert named name with status ("firing", "resolved") that
        came after the monotonic moment after: (moment, alert), or None."""
        with self.lock:
            for came, alert in self.alerts:
                if (came >= after and alert["labels"].get("alertname") == name
                        and alert["status"] == status):
                    return came, alert
        return None

    def names(self):
        with self.lock:
            return {alert["labels"].get("alertname") for _, alert in self.alerts}

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@contextlib.contextmanager
def webhook():
    hook = Webhook()
    try:
        yield hook
    finally:
        hook.close()


@contextlib.contextmanager
def alertmanager(folder, hook_url):
    """Alertmanager that posts every alert at once, and its resolve, to hook_url."""
    port = free_port()
    config = os.path.join(folder, "alertmanager.yml")
    with open(config, "w") as f:
        f.write(f"""route:
  receiver: hook
  group_by: [alertname, instance]
  group_wait: 0s
  group_interval: 1s
  repeat_interval: 1h
receivers:
  - name: hook
    webhook_configs:
      - url: {hook_url}
        send_resolved: true
""")
    url = f"http://127.0.0.1:{port}"
    with started([ALERTMANAGER, f"--config.file={config}",
                  f"--storage.path={os.path.join(folder, 'alertmanager')}",
                  f"--web.listen-address=127.0.0.1:{port}", "--cluster.listen-address="],
                 os.path.join(folder, "alertmanager.log"), url + "/-/ready", "Alertmanager"):
        yield url


class Prometheus:
    def __init__(self, url):
        self.url = url

    def query(self, expr):
        """The instant vector's samples as (labels, value)."""
        answer = get_json(f"{self.url}/api/v1/query?" + urllib.parse.urlencode({"query": expr}))
        return [(r["metric"], float(r["value"][1])) for r in answer["data"]["result"]]

    def alerts(self, name):
        """The rule's alerts as Prometheus has them now (state pending or firing)."""
        answer = get_json(f"{self.url}/api/v1/alerts")
        return [a for a in answer["data"]["alerts"] if a["labels"].get("alertname") == name]


@contextlib.contextmanager
def prometheus(folder, exporter_address, alertmanager_url, rules=RULES):
    """Prometheus scraping the exporter at exporter_address and evaluating the
    rules every second, sending to the Alertmanager."""
    port = free_port()
    config = os.path.join(folder, "prometheus.yml")
    with open(config, "w") as f:
        f.write(f"""global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files:
  - {os.path.abspath(rules)}
alerting:
  alertmanagers:
    - static_configs:
        - targets: ["{urllib.parse.urlparse(alertmanager_url).netloc}"]
scrape_configs:
  - job_name: node
    static_configs:
      - targets: ["{exporter_address}"]
""")
    url = f"http://127.0.0.1:{port}"
    with started([PROMETHEUS, f"--config.file={config}",
                  f"--storage.tsdb.path={os.path.join(folder, 'prometheus')}",
                  f"--web.listen-address=127.0.0.1:{port}"],
                 os.path.join(folder, "prometheus.log"), url + "/-/ready", "Prometheus"):
        yield Prometheus(url)


def exporter_user():
    """The user the exporter runs as, of its own as Debian's does: not ours."""
    import pwd
    for name in ("prometheus", "nobody"):
        try:
            return pwd.getpwnam(name)
        except KeyError:
            continue
    return None


@contextlib.contextmanager
def node_exporter(folder, textfile_folder):
    """The exporter with only the textfile collector, as a user of its own
    when this runs as root; yields its host:port."""
    port = free_port()
    command = [EXPORTER, "--collector.disable-defaults", "--collector.textfile",
               f"--collector.textfile.directory={textfile_folder}",
               f"--web.listen-address=127.0.0.1:{port}"]
    user = exporter_user() if os.geteuid() == 0 else None
    if user:
        command = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}",
                   "--clear-groups", *command]
    address = f"127.0.0.1:{port}"
    with started(command, os.path.join(folder, "exporter.log"), f"http://{address}/metrics",
                 "the node exporter"):
        yield address

