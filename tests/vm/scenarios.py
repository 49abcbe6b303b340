"""What an admin does with the package's service on a real system, each a
function of the running guest. Every scenario starts from the same place
(reset()): the service stopped and its failures forgotten, both lines looped,
the adapter plugged in, its drivers loaded."""

import json
import os
import shlex
import shutil
import statistics
import time

from guest import UART, USB, Failure  # first: it finds desktop, beside tests/e2e

import desktop  # noqa: E402
from desktop import check, now_ns  # noqa: E402

SCENARIOS = {}

UNIT = "tikovar.service"
STATE = "/var/lib/tikovar"
INI = f"{STATE}/TIKOVAR.INI"
UART_DEVICE = "/dev/ttyS1"
# The MESSAGE_IDs of monitor/EventLog.cpp, and their priorities.
EVENTS = {
    "start": ("818d831cfd164fa3aa61840635c10868", 6),
    "stop": ("25dcf7f36bad4b42882d03e29b598f26", 6),
    "port-opened": ("695daee6db3f4b15b13136749cc1b20a", 6),
    "port-lost": ("89f1f49a293f429db60209fcc1c081c0", 4),
    "port-back": ("2b1296b92aa341e381fd04a62b9b76b0", 5),
    "alarm": ("6eaa778efd7544169d87827e8432f0a1", 3),
    "ok": ("b3e7d113562d43f2858da7cb63452363", 5),
}
ALARM_TEXT = "Chybí sledovací HW!"
ALARM_FACTOR = 5
# The pulse thread's guard: with no answer from the main loop for this long
# (counted from the loop's last answer to its ping, one a second), it stops.
GUARD_S = 5.0 + 1.0
WATCHDOG_S = 10
RESTART_S = 2
# The unit's LimitRTPRIO= and the pulse thread's priority.
RTPRIO = 10
# Waits that fail only on a real hang: the guest runs on TCG, which a loaded
# 2-core machine slows many times over.
SLACK_S = 20


def scenario(fn):
    SCENARIOS[fn.__name__] = fn
    return fn


def wait_for(what, predicate, timeout=SLACK_S):
    # Each look is a round trip to the guest.
    return desktop.wait_for(what, predicate, timeout, interval=0.1)


# ---- the package and the guest's lines --------------------------------------

def install(g, deb):
    """The package as an admin installs it, and the ports as the tests use them."""
    shutil.copy(deb, os.path.join(g.share, "tikovar.deb"))
    # Without the triggers of the packages it touches (the manual pages' index, icon
    # and desktop caches): minutes under TCG, and nothing the service needs.
    g.sh("dpkg --no-triggers -i /mnt/vmshare/tikovar.deb", timeout=300)
    g.sh("udevadm settle -t 60")
    by_id = g.sh("ls /dev/serial/by-id/").split()
    check(len(by_id) == 1, f"the adapter's by-id names: {by_id}")
    g.info["by_id"] = "/dev/serial/by-id/" + by_id[0]
    g.info["deb"] = deb
    # QEMU reads the modem lines back one character's time after a change: at
    # 115200 baud that is far below the service's wait for the echo.
    g.sh(f"stty -F {UART_DEVICE} 115200")
    with open(os.path.join(g.state, "guest.json"), "w") as f:
        json.dump(g.info, f)


def settings(g, com=1, interval=300, extra="", owner=None, mode="0600"):
    """TIKOVAR.INI replaced whole (written beside, then renamed), owned by the
    service's user unless told otherwise."""
    text = (f"[setup]\nCOM_port={com}\ninterval={interval}\n"
            f"[ports]\nCOM1={g.info['by_id']}\nCOM2={UART_DEVICE}\n{extra}")
    chown = f"chown {owner} \"$f.vm\"" if owner else f"chown --reference={STATE} \"$f.vm\""
    g.run(["sh", "-c", f"f={INI}; mkdir -p {STATE}; cat > \"$f.vm\"; {chown}; "
                       f"chmod {mode} \"$f.vm\"; mv -f \"$f.vm\" \"$f\""], input=text)


def reset(g):
    g.sh(f"systemctl stop {UNIT}; systemctl reset-failed {UNIT}; true")
    g.wiring(USB, "looped")
    g.wiring(UART, "looped")
    if not any(d["name"] == "adapter" for d in g.qmp("qom-list", path="/machine/peripheral")):
        g.plug()
    g.sh("modprobe ftdi_sio; udevadm settle -t 60")
    wait_for("adapter in the guest", lambda: g.sh("ls /dev/ttyUSB0 2>/dev/null; true").strip())
    # The state folder as the first start would leave it, so that a file written
    # before it belongs to the service's user when it runs.
    g.sh(f"mkdir -p {STATE}; chown tikovar:tikovar {STATE}")


def start(g, com=1, interval=300, extra=""):
    reset(g)
    settings(g, com, interval, extra)
    mark = journal_mark(g)
    g.sh(f"systemctl start {UNIT}", timeout=120)
    return mark


def running(g, com=1, interval=300):
    """The service started and its pulse on the line; the journal's mark before it."""
    mark = start(g, com, interval)
    wait_pulse(g, UART if com == 2 else USB, interval, now_ns(), count=12 if interval < 300 else 8)
    return mark


def prop(g, name):
    return g.sh(f"systemctl show -P {name} {UNIT}").strip()


def main_pid(g):
    return int(prop(g, "MainPID"))


# ---- what the host sees of the lines -------------------------------------------

def half_periods(flips):
    return [(b[0] - a[0]) / 1e6 for a, b in zip(flips, flips[1:])]


def wait_pulse(g, line, interval, since_ns, count=8, what=""):
    """`count` DTR changes from `since_ns` on, at the pulse length: the median
    half-period within a quarter of P (the guest's timers are the emulator's)."""
    def enough():
        flips = g.flips(line, since_ns)
        return flips if len(flips) >= count else None

    flips = wait_for(f"{count} DTR changes on {line} {what}", enough,
                     SLACK_S + count * interval / 1000)
    periods = half_periods(flips)
    median = statistics.median(periods)
    check(0.75 * interval <= median <= 1.25 * interval,
          f"DTR on {line} {what}: median half-period {median:.1f} ms at P = {interval}: "
          f"{[round(p) for p in periods]}")
    levels = [level for _, level in flips]
    check(all(a != b for a, b in zip(levels, levels[1:])), f"DTR levels on {line}: {levels}")
    return flips


def pulse_stopped(g, line, since_ns, quiet_s):
    """The moment of the last DTR change on `line` from `since_ns` on (or
    `since_ns`) once none has followed for `quiet_s`; None before."""
    flips = g.flips(line, since_ns)
    last = flips[-1][0] if flips else since_ns
    return last if now_ns() - last > quiet_s * 1e9 else None


def new_main_pid(g, old):
    pid = main_pid(g)
    return pid if pid not in (0, old) else None


# ---- the journal ---------------------------------------------------------------

def journal_mark(g):
    out = g.sh("journalctl -n 0 --show-cursor --no-pager")
    return out.strip().split("cursor: ", 1)[1]


def entries(g, event, after):
    # Matched here: journalctl finds nothing when --after-cursor is given with a
    # field match whose entries do not include the cursor's own.
    message_id = EVENTS[event][0]
    out = g.sh(f"journalctl --no-pager -o json --after-cursor={shlex.quote(after)}")
    found = [json.loads(line) for line in out.splitlines() if line.strip()]
    return [e for e in found if e.get("MESSAGE_ID") == message_id]


def wait_event(g, event, after, timeout=SLACK_S):
    found = wait_for(f"journal entry {event}", lambda: entries(g, event, after), timeout)
    entry = found[0]
    check(entry.get("PRIORITY") == str(EVENTS[event][1]),
          f"{event}: priority {entry.get('PRIORITY')}, not {EVENTS[event][1]}")
    check(entry.get("TIKOVAR_EVENT") == event, f"{event}: TIKOVAR_EVENT={entry.get('TIKOVAR_EVENT')}")
    check(entry.get("_SYSTEMD_UNIT") == UNIT, f"{event}: from {entry.get('_SYSTEMD_UNIT')}")
    # ... and the admin's own look, by the kind's MESSAGE_ID, finds it.
    listed = g.sh(f"journalctl --no-pager -o json MESSAGE_ID={EVENTS[event][0]}")
    check(entry["__CURSOR"] in listed, f"journalctl MESSAGE_ID= does not list the {event}")
    return entry


def status_text(g):
    return prop(g, "StatusText")


# ---- the scenarios --------------------------------------------------------------

@scenario
def enable_now(g):
    """enable --now reaches active through READY=1, on the adapter's by-id name,
    opened by the unit's own user under its device policy."""
    reset(g)
    settings(g, 1, 300)
    since = now_ns()
    g.sh(f"systemctl enable --now {UNIT}", timeout=120)
    try:
        check(prop(g, "ActiveState") == "active", f"{UNIT}: {prop(g, 'ActiveState')}")
        check(prop(g, "Type") == "notify", f"Type={prop(g, 'Type')}")
        check(g.sh(f"systemctl is-enabled {UNIT}").strip() == "enabled", "not enabled")
        wait_pulse(g, USB, 300, since)
        text = wait_for("a status text", lambda: status_text(g))
        shown = g.sh(f"systemctl status --no-pager {UNIT}; true")
        check(f"Status: \"{text}\"" in shown, f"systemctl status without \"{text}\":\n{shown}")
        pid = main_pid(g)
        user = g.sh(f"stat -c %U /proc/{pid}").strip()
        check(user not in ("root", ""), f"the service runs as {user}")
        fds = g.sh(f"ls -l /proc/{pid}/fd/")
        check("/dev/ttyUSB0" in fds, f"no /dev/ttyUSB0 among the service's files:\n{fds}")
        devices = g.sh(f"systemctl show -P DeviceAllow {UNIT}")
        check("ttyUSB" in devices, f"DeviceAllow={devices}")
    finally:
        g.sh(f"systemctl disable {UNIT}")


@scenario
def pulse_100(g):
    since = now_ns()
    start(g, 1, 100)
    wait_pulse(g, USB, 100, since, count=20)


@scenario
def cable(g):
    """The cable pulled: the alarm 5 × P after the first wrong echo, in the journal
    and STATUS=; the cable back: ok."""
    interval = 300
    mark = running(g, 1, interval)
    pulled_at = g.clock()
    g.wiring(USB, "low")
    # The guest's clock when the pull is certainly in: its first wrong echo comes
    # at most a pulse length after.
    pulled_by = g.clock()
    alarm = wait_event(g, "alarm", mark)
    at = int(alarm["__MONOTONIC_TIMESTAMP"]) / 1e6
    check(alarm.get("TIKOVAR_PULSE_MS") == str(interval), f"alarm: {alarm}")
    delay = at - pulled_at
    check(ALARM_FACTOR * interval / 1000 - interval / 1000 <= at - pulled_by and
          delay <= (ALARM_FACTOR + 2) * interval / 1000 + 5.0,
          f"the alarm {delay:.3f} s after the pull, at P = {interval} ms")
    wait_for("STATUS= with the alarm", lambda: ALARM_TEXT in status_text(g))
    back = journal_mark(g)
    g.wiring(USB, "looped")
    wait_event(g, "ok", back)
    wait_for("STATUS= back to OK", lambda: ALARM_TEXT not in status_text(g))


@scenario
def reload_applies(g):
    """An edited TIKOVAR.INI and systemctl reload: the new port and pulse length."""
    running(g)
    pid = main_pid(g)
    settings(g, 2, 100)
    since = now_ns()
    g.sh(f"systemctl reload {UNIT}")
    wait_pulse(g, UART, 100, since, count=12, what="after the reload")
    check(main_pid(g) == pid, "a reload restarted the service")
    wait_for("the USB line quiet", lambda: pulse_stopped(g, USB, since, 2.0))


@scenario
def unplug_replug(g):
    """The adapter pulled out while running: port-lost; plugged back in:
    port-back and the pulse, by the same process."""
    mark = running(g)
    pid = main_pid(g)
    g.unplug()
    wait_event(g, "port-lost", mark)
    check(g.sh("ls /dev/ttyUSB0 2>/dev/null; true").strip() == "", "ttyUSB0 still there")
    back = journal_mark(g)
    since = now_ns()
    g.plug()
    wait_event(g, "port-back", back)
    wait_pulse(g, USB, 300, since, what="after the replug")
    check(main_pid(g) == pid, f"main PID {main_pid(g)}, was {pid}")
    check(prop(g, "ActiveState") == "active", f"{UNIT}: {prop(g, 'ActiveState')}")


@scenario
def adapter_late(g):
    """Started with the adapter away, which is plugged in 5 s later."""
    reset(g)
    g.unplug()
    wait_for("ttyUSB0 gone", lambda: not g.sh("ls /dev/ttyUSB0 2>/dev/null; true").strip())
    settings(g, 1, 300)
    mark = journal_mark(g)
    g.sh(f"systemctl start --no-block {UNIT}")
    wait_for("the service active", lambda: prop(g, "ActiveState") == "active")
    text = wait_for("a status text", lambda: status_text(g))
    check(text and not text.startswith("OK"), f"STATUS= while the adapter is away: {text!r}")
    print(f"STATUS= while the adapter is away: {text}")
    time.sleep(5)
    since = now_ns()
    g.plug()
    wait_pulse(g, USB, 300, since, what="after the late plug")
    wait_event(g, "port-opened", mark)
    check(prop(g, "ActiveState") == "active", f"{UNIT}: {prop(g, 'ActiveState')}")


@scenario
def driver_late(g):
    """The adapter's driver loaded only after the service started, by udev as the
    adapter is plugged in: the port opens. Both drivers are unloaded first, and
    the boot's own loading of modules (systemd-modules-load, with what the
    package asks of it) runs again, as at boot before the service."""
    reset(g)
    g.unplug()
    g.sh("modprobe -r ftdi_sio usbserial; systemctl restart systemd-modules-load.service")
    check("ftdi_sio" not in g.sh("lsmod"), "ftdi_sio loaded before the adapter is plugged")
    settings(g, 1, 300)
    g.sh(f"systemctl start --no-block {UNIT}")
    wait_for("the service active", lambda: prop(g, "ActiveState") == "active")
    time.sleep(2)
    since = now_ns()
    g.plug()
    wait_for("ftdi_sio loaded by udev", lambda: "ftdi_sio" in g.sh("lsmod"))
    wait_pulse(g, USB, 300, since, what="with the late driver")


@scenario
def stopped_main_loop(g):
    """kill -STOP: the pulse stops, and systemd's watchdog restarts the service."""
    running(g)
    pid = main_pid(g)
    g.sh(f"kill -STOP {pid}")
    stopped = now_ns()
    last = wait_for("the pulse to stop", lambda: pulse_stopped(g, USB, stopped, 2.0),
                    GUARD_S + SLACK_S)
    check(last - stopped <= GUARD_S * 1e9,
          f"the pulse went on {(last - stopped) / 1e9:.1f} s after SIGSTOP")
    restarted = wait_for("the watchdog's restart", lambda: new_main_pid(g, pid),
                         WATCHDOG_S + RESTART_S + SLACK_S)
    check(prop(g, "Result") in ("watchdog", "success"), f"Result={prop(g, 'Result')}")
    check(int(prop(g, "NRestarts")) >= 1, "no restart counted")
    wait_pulse(g, USB, 300, now_ns(), what=f"after the restart (PID {restarted})")


@scenario
def killed(g):
    """kill -9: Restart= brings the service back."""
    running(g)
    pid = main_pid(g)
    g.sh(f"kill -9 {pid}")
    wait_for("the restart", lambda: new_main_pid(g, pid) and
             prop(g, "ActiveState") == "active", RESTART_S + SLACK_S)
    check(int(prop(g, "NRestarts")) >= 1, "no restart counted")
    wait_pulse(g, USB, 300, now_ns(), what="after the restart")


@scenario
def stop(g):
    """systemctl stop: exit 0; the program leaves DTR as the last tick drove it
    (with HUPCL off: the kernel itself drops DTR at the last close otherwise);
    tikovar_up 0."""
    start(g, 1, 300)
    g.sh("stty -F /dev/ttyUSB0 -hupcl")
    wait_pulse(g, USB, 300, now_ns())
    mark = journal_mark(g)
    before = now_ns()
    g.sh(f"systemctl stop {UNIT}")
    after = now_ns()
    check(prop(g, "ExecMainStatus") == "0", f"exit status {prop(g, 'ExecMainStatus')}")
    check(prop(g, "Result") == "success", f"Result={prop(g, 'Result')}")
    wait_event(g, "stop", mark)
    flips = g.flips(USB, before - 2 * 300 * 1_000_000)
    late = [f for f in flips if f[0] > after]
    check(not late, f"DTR changed after the stop: {late}")
    # A lowering at the close would come out of step with the pulse.
    periods = half_periods(flips)
    check(not periods or periods[-1] >= 0.5 * 300, f"DTR at the stop: {flips}")
    metrics = g.sh("cat /run/tikovar/tikovar.prom 2>&1; true")
    check("tikovar_up{" in metrics and any(
        line.startswith("tikovar_up{") and line.split()[-1] == "0"
        for line in metrics.splitlines()), f"metrics after the stop:\n{metrics}")


@scenario
def metrics(g):
    """The metrics as the package sets them up, read by the real node exporter."""
    running(g)
    g.sh("systemctl start prometheus-node-exporter.service", timeout=120)

    def scraped():
        rc, out, _ = g.sh("python3 -c \"import urllib.request as u; "
                          "print(u.urlopen('http://127.0.0.1:9100/metrics').read().decode())\"",
                          check=False)
        lines = [line for line in out.splitlines() if line.startswith("tikovar_up{")]
        return lines if rc == 0 and lines else None

    try:
        lines = wait_for("tikovar_up from the node exporter", scraped)
    except Failure:
        raise Failure("no tikovar_up from the node exporter; the metrics folder: " + g.sh(
            "ls -la /run/tikovar/ /var/lib/prometheus/node-exporter/ 2>&1; true"))
    # The port's label is its device, as [ports] names it.
    check(any(line.endswith(" 1") and f'port="{g.info["by_id"]}"' in line for line in lines),
          f"the exporter's tikovar_up: {lines}")


@scenario
def realtime_and_memory(g):
    """The real-time priority and memory locking the unit grants, as /proc shows them."""
    running(g)
    pid = main_pid(g)
    limits = g.sh(f"cat /proc/{pid}/limits")
    rt = [line for line in limits.splitlines() if line.startswith("Max realtime priority")]
    check(rt and rt[0].split()[3:5] == [str(RTPRIO)] * 2, f"limits: {rt}")
    threads = g.sh(f"ps -L -o tid=,cls=,rtprio= -p {pid}")
    check(any(t.split()[1:] == ["FF", str(RTPRIO)] or t.split()[1:] == ["RR", str(RTPRIO)]
              for t in threads.splitlines()),
          f"no thread at real-time priority {RTPRIO}:\n{threads}")
    locked = g.sh(f"grep VmLck /proc/{pid}/status").split()
    check(len(locked) >= 2 and int(locked[1]) > 0, f"no memory locked: {locked}")


@scenario
def readonly_settings(g):
    """A root-owned, read-only TIKOVAR.INI: its values apply at start and at reload."""
    reset(g)
    settings(g, 1, 100, owner="root:root", mode="0444")
    since = now_ns()
    g.sh(f"systemctl start {UNIT}", timeout=120)
    wait_pulse(g, USB, 100, since, count=12, what="at start")
    settings(g, 2, 300, owner="root:root", mode="0444")
    since = now_ns()
    g.sh(f"systemctl reload {UNIT}")
    wait_pulse(g, UART, 300, since, what="after the reload")
    owner = g.sh(f"stat -c '%U %a' {INI}").split()
    check(owner == ["root", "444"], f"TIKOVAR.INI became {owner}")


@scenario
def security(g):
    """systemd-analyze security on the running unit: its exposure stays low."""
    start(g, 1, 300)
    out = g.sh(f"systemd-analyze security --no-pager {UNIT}", timeout=120)
    line = [x for x in out.splitlines() if "Overall exposure level" in x]
    check(line, f"no exposure level:\n{out[-2000:]}")
    level = float(line[0].split(":")[1].split()[0])
    check(level <= 2.0, f"{line[0]}")
    print(line[0].strip())


@scenario
def uart(g):
    """The 16550 at 115200 baud: the pulse, and an alarm when its cable is pulled."""
    interval = 100
    mark = running(g, 2, interval)
    g.wiring(UART, "low")
    alarm = wait_event(g, "alarm", mark)
    check(alarm.get("TIKOVAR_PORT") == UART_DEVICE, f"alarm on {alarm.get('TIKOVAR_PORT')}")
    back = journal_mark(g)
    g.wiring(UART, "looped")
    wait_event(g, "ok", back)
