"""[notify]: the alarm as a notification of the desktop, and the command run on
every event; in the window, and in the service where no window is needed."""

import datetime
import functools
import os
import signal
import time

import desktop
from desktop import ALARM, OK, check, intervals_ms, now_ns, wait_for, xdotool

from . import BEEP_MS, P, ask_to_close, scenario
from .service import now, service

PORT = "/dev/ttyS0"
# packaging/org.tikovar.Tikovar.desktop
DESKTOP_ENTRY = "org.tikovar.Tikovar"


def notify_ini(**keys):
    return "[setup]\nCOM_port=1\ninterval=300\n\n[notify]\n" + "".join(
        f"{k}={v}\n" for k, v in keys.items())


def alarm_and_back(prog):
    """The cable pulled until the alarm, then put back until the echo is right."""
    wait_for("three DTR changes", lambda: len(prog.flips()) >= 3)
    prog.pull_between_ticks("low")
    prog.wait_status(ALARM)
    prog.wire(PORT, "looped")
    prog.wait_status(OK, 3)


def service_alarm_and_back(svc):
    """The same in the service, seen on its notify socket."""
    svc.log().wait_flips(3, 5)
    svc.wire("ttyS0", "low")
    svc.notify.wait_status(ALARM, 5)
    svc.wire("ttyS0", "looped")
    svc.notify.wait_status(OK, 5, after=now())


# -- the desktop's notifications ------------------------------------------------


def check_notify(call, body, urgency, expire, replaces, what):
    expected = {"app_name": "Tikovar", "replaces_id": replaces, "summary": "Tikovar",
                "body": body, "expire_timeout": expire}
    for key, value in expected.items():
        check(call[key] == value, f"{what}: {key} {call[key]!r}, not {value!r}")
    check(call["hints"].get("urgency") == ["Byte", urgency],
          f"{what}: urgency {call['hints'].get('urgency')}, not the byte {urgency}")
    # The installed desktop file's name: how the server finds the program's icon.
    check(call["hints"].get("desktop-entry") == ["String", DESKTOP_ENTRY],
          f"{what}: desktop-entry {call['hints'].get('desktop-entry')}")
    category = "device.error" if urgency == 2 else "device"
    check(call["hints"].get("category") == ["String", category],
          f"{what}: category {call['hints'].get('category')}, not {category}")
    # A click on it brings the window up.
    check(call["actions"] == ["default", "Zobrazit"], f"{what}: actions {call['actions']}")


@scenario
def notify_desktop(run):
    server = run.server(desktop.notification_server())
    prog = run.program().start()
    wait_for("three DTR changes", lambda: len(prog.flips()) >= 3)
    prog.pull_between_ticks("low")
    prog.wait_status(ALARM)
    alarm = wait_for("the alarm's notification", lambda: server.calls("Notify"), 3)[0]
    check_notify(alarm, f"{ALARM} ({PORT})", 2, 0, 0, "the alarm")
    prog.wire(PORT, "looped")
    prog.wait_status(OK, 3)
    ok = wait_for("the notification replaced",
                  lambda: server.calls("Notify")[1:], 3)[0]
    check_notify(ok, f"{OK} ({PORT})", 1, 10000, alarm["id"], "the recovery")
    time.sleep(0.5)
    check(len(server.calls()) == 2, f"calls beyond the alarm and its end: {server.calls()[2:]}")

    # A new alarm takes the place of the "OK ..." that has not expired yet;
    # Apply closes it, and so does the end of the program.
    prog.pull_between_ticks("low")
    prog.wait_status(ALARM)
    again = wait_for("the second alarm's notification", lambda: server.calls("Notify")[2:], 3)[0]
    check_notify(again, f"{ALARM} ({PORT})", 2, 0, ok["id"], "the second alarm")
    xdotool("windowfocus", "--sync", prog.window)
    prog.click("push button", "Použít")
    closed = wait_for("the alarm closed by Apply", lambda: server.calls("CloseNotification"), 3)
    check(closed[0]["id"] == again["id"], f"Apply closed {closed[0]['id']}, not {again['id']}")
    # The cable is still out: the alarm comes again, a notification of its own.
    last = wait_for("the third alarm's notification", lambda: server.calls("Notify")[3:], 5)[0]
    check_notify(last, f"{ALARM} ({PORT})", 2, 0, 0, "the alarm after Apply")
    prog.proc.send_signal(signal.SIGTERM)
    check(prog.wait_exit() == 0, "exit status after SIGTERM")
    closed = wait_for("the alarm closed at the end",
                      lambda: server.calls("CloseNotification")[1:], 3)
    check(closed[0]["id"] == last["id"], f"the end closed {closed[0]['id']}, not {last['id']}")
    check(len(server.calls()) == 6, f"calls: {server.calls()}")

    # desktop=0: nothing at all.
    quiet = run.program(ini=notify_ini(desktop=0)).start()
    alarm_and_back(quiet)
    time.sleep(0.5)
    quiet.proc.send_signal(signal.SIGTERM)
    check(quiet.wait_exit() == 0, "exit status after SIGTERM with desktop=0")
    check(len(server.calls()) == 6, f"calls with desktop=0: {server.calls()[6:]}")

    # The service has no desktop to tell, even with a server on its bus.
    svc = service(run)
    service_alarm_and_back(svc)
    check(svc.stop() == 0, "exit status of the service after SIGTERM")
    check(len(server.calls()) == 6, f"calls from the service: {server.calls()[6:]}")


@scenario
def notify_desktop_click(run):
    """A click on the alarm's notification brings the hidden window back."""
    run.server(desktop.tray())
    server = run.server(desktop.notification_server())
    prog = run.program().start()
    x, y, size = wait_for("the tray icon", lambda: desktop.embedded_icon(prog.proc.pid))
    xdotool("mousemove", "--sync", x + size // 2, y + size // 2, "click", "--repeat", 2,
            "--delay", 80, 1)
    wait_for("the window hidden", lambda: not prog.visible(), 3)
    prog.pull_between_ticks("low")
    prog.wait_status(ALARM)
    alarm = wait_for("the alarm's notification", lambda: server.calls("Notify"), 3)[0]
    # Another program's notification, or another action, is not ours to answer.
    server.click(alarm["id"] + 100)
    server.click(alarm["id"], "other")
    time.sleep(0.5)
    check(not prog.visible(), "the window came up for a click that was not on its notification")
    server.click(alarm["id"])
    wait_for("the window shown by the click", prog.visible, 3)
    prog.wire(PORT, "looped")
    prog.wait_status(OK, 3)
    prog.proc.send_signal(signal.SIGTERM)
    check(prog.wait_exit() == 0, "exit status after SIGTERM")


@scenario
def notify_desktop_silent(run):
    """A server that takes the call and never answers holds nothing up."""
    server = run.server(desktop.notification_server(silent=True))
    prog = run.program().start()
    wait_for("three DTR changes", lambda: len(prog.flips()) >= 3)
    prog.pull_between_ticks("low")
    prog.wait_status(ALARM)
    alarm_ns = now_ns()
    # Past the call's 5 s timeout, and the call after it.
    time.sleep(7)
    beeps = prog.beeps(since=alarm_ns)
    check(len(beeps) >= 12, f"{len(beeps)} beeps in 7 s of alarm")
    # A window held by the call would skip beeps for seconds, or catch up in a
    # burst; a beep later than its time by less than a pulse length is the
    # machine's load, as check_alarm_beeps allows.
    gaps = intervals_ms([(b, 0) for b in beeps])
    odd = [round(g) for g in gaps if not BEEP_MS - P < g < BEEP_MS + P]
    check(not odd, f"beeps apart by {odd} ms")
    calls = server.calls("Notify")
    check(calls, "the notification was never sent")
    # One call in flight at a time: the next only when the last has timed out
    # (5 s after it was sent; the server may have taken the first one late).
    sent = intervals_ms([(c["ns"], 0) for c in calls])
    check(len(calls) <= 2 and all(g >= 4000 for g in sent),
          f"{len(calls)} calls, apart by {[round(g) for g in sent]} ms")
    prog.wire(PORT, "looped")
    prog.wait_status(OK, 3)
    asked = time.monotonic()
    prog.proc.send_signal(signal.SIGTERM)
    check(prog.wait_exit(3) == 0, "exit status after SIGTERM")
    print(f"ended {time.monotonic() - asked:.2f} s after SIGTERM with a call in flight")


# -- the command ----------------------------------------------------------------

# One line a run, written in one go: its TIKOVAR_* variables, tab-separated.
RECORDER = """#!/bin/sh
line=$(env | grep '^TIKOVAR_' | sort | tr '\\n' '\\t')
printf '%s\\n' "$line" >> "$1"
echo "heard $TIKOVAR_EVENT"
"""


def write_script(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)
    return path


def records(path):
    """The runs the recorder saw: a dict of variables each, in order."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return []
    return [dict(v.split("=", 1) for v in line.split("\t") if v) for line in lines]


def events(path):
    return [r.get("TIKOVAR_EVENT") for r in records(path)]


def wall_time(record):
    t = datetime.datetime.fromisoformat(record["TIKOVAR_TIME"])
    check(t.tzinfo is not None, f"TIKOVAR_TIME without its offset: {record}")
    return t.timestamp()


@scenario
def notify_command(run):
    folder = run.folder()
    # A blank in the paths: the command's words are split as a shell splits them.
    script = write_script(folder, "on event.sh", RECORDER)
    log = os.path.join(folder, "heard events.log")
    prog = run.program(ini=notify_ini(command=f"'{script}' \"{log}\""))
    began = time.time()
    prog.start()
    wait_for("the start's command", lambda: events(log), 5)

    alarm_and_back(prog)
    wait_for("the command for the echo back", lambda: "ok" in events(log), 3)
    # The adapter pulled out and plugged back.
    prog.pull_between_ticks("unplugged")
    prog.wait_status(ALARM)
    prog.wire(PORT, "looped")
    prog.wait_status(OK, 3)
    wait_for("the commands for the replug",
             lambda: events(log).count("ok") == 2 and "port-back" in events(log), 3)
    ask_to_close(prog)
    check(prog.wait_exit() == 0, "exit status after the close box")
    wait_for("the command for the end", lambda: "stop" in events(log), 3)
    ended = time.time()

    seen = records(log)
    kinds = [r.get("TIKOVAR_EVENT") for r in seen]
    # A replug and the echo's return may come at one tick: their commands run side by side.
    tail = kinds[5:7]
    check(kinds[:5] == ["start", "alarm", "ok", "port-lost", "alarm"]
          and sorted(tail) == ["ok", "port-back"] and kinds[7:] == ["stop"],
          f"events {kinds}")
    status = {"start": OK, "alarm": ALARM, "ok": OK, "port-lost": OK, "port-back": ALARM,
              "stop": OK}
    for r in seen:
        kind = r["TIKOVAR_EVENT"]
        check(r.get("TIKOVAR_PORT") == PORT, f"{kind}: TIKOVAR_PORT in {r}")
        check(r.get("TIKOVAR_STATUS") == status[kind], f"{kind}: TIKOVAR_STATUS in {r}")
        check(int(began) - 1 <= wall_time(r) <= ended + 1, f"{kind}: TIKOVAR_TIME in {r}")
        check(set(r) == {"TIKOVAR_EVENT", "TIKOVAR_PORT", "TIKOVAR_STATUS", "TIKOVAR_TIME"},
              f"{kind}: variables {sorted(r)}")
    # A command that works is said once.
    said = [line for line in prog.output_text().splitlines() if "notify command" in line]
    check(said == ["tikovar: notify command for start exited with status 0; it said: heard start"
                   " (later successes are not logged)"], f"said {said}")


def stderr_lines_with(svc, words):
    return [line for line in svc.stderr_lines() if words in line]


def words(path):
    """The words a script wrote to path, none while there is no file."""
    try:
        with open(path) as f:
            return f.read().split()
    except FileNotFoundError:
        return []


# The first alarm's run hangs, with a child of its own; every other run is quick.
HANGING = """#!/bin/sh
dir=$(dirname "$0")
printf '%s\\n' "$TIKOVAR_EVENT" >> "$dir/runs"
if [ "$TIKOVAR_EVENT" = alarm ] && [ ! -e "$dir/hung" ]; then
    sleep 60 &
    echo $! > "$dir/hung"
    wait
fi
"""


def gone(pid):
    """The process has ended (a zombie that nobody reaps counts)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


@scenario(desktop=False)
def notify_command_killed(run):
    folder = run.folder()
    script = write_script(folder, "hang.sh", HANGING)
    runs = os.path.join(folder, "runs")
    svc = service(run, ini=notify_ini(command=script))
    wait_for("the start's command", lambda: os.path.exists(runs), 5)
    svc.log().wait_flips(3, 5)
    svc.wire("ttyS0", "low")
    svc.notify.wait_status(ALARM, 5)
    hung = int(wait_for("the alarm's command to hang",
                        lambda: words(os.path.join(folder, "hung")), 3)[0])
    hung_at = time.monotonic()
    run.ending.callback(lambda: gone(hung) or os.kill(hung, signal.SIGKILL))

    # Two more alarms while it hangs: the latest waits, the one before is dropped.
    # Other kinds run meanwhile.
    for _ in range(2):
        svc.wire("ttyS0", "looped")
        svc.notify.wait_status(OK, 5, after=now())
        svc.wire("ttyS0", "low")
        svc.notify.wait_status(ALARM, 5, after=now())
    svc.wire("ttyS0", "looped")
    wait_for("the commands for the echo back", lambda: words(runs).count("ok") == 3, 3)
    check(words(runs) == ["start", "alarm", "ok", "ok", "ok"],
          f"runs before the kill: {words(runs)}")

    killed = wait_for("the hanging command killed",
                      lambda: stderr_lines_with(svc, "was killed after"), 35)
    after = time.monotonic() - hung_at
    check(29.5 <= after <= 31.5, f"killed {after:.1f} s after it started")
    check(killed == ["tikovar: notify command for alarm was killed after 30 s"],
          f"stderr: {killed}")
    wait_for("its child killed with it", lambda: gone(hung), 2)
    # The alarm that waited runs now, once.
    wait_for("the alarm that waited", lambda: words(runs).count("alarm") == 2, 2)
    check(svc.stop() == 0, "exit status after SIGTERM")
    wait_for("the command for the end", lambda: "stop" in words(runs), 3)
    check(words(runs).count("alarm") == 2, f"runs: {words(runs)}")
    ran = stderr_lines_with(svc, "notify command for alarm exited with status 0")
    check(len(ran) == 1, f"alarm's runs that ended: {ran}")


def _unusable(run, command, reason):
    svc = service(run, ini=notify_ini(command=command(run.folder())))
    service_alarm_and_back(svc)
    check(svc.stop() == 0, "exit status after SIGTERM")
    said = stderr_lines_with(svc, "notify command")
    check(len(said) == 1 and said[0].startswith("tikovar: notify command not used: ")
          and said[0].endswith(reason), f"said {said}, not once that {reason!r}")


# Each is said once, and the program goes on as if there were no command.
for name, command, reason in (
        ("missing", lambda d: f"{d}/no-such-command --now",
         "/no-such-command: No such file or directory"),
        ("not_in_path", lambda d: "tikovar-no-such-command", "no such program in PATH"),
        ("folder", lambda d: d, ": not a program file"),
        ("quote", lambda d: "'/bin/true", "a single quote is not closed")):
    scenario(functools.partial(_unusable, command=command, reason=reason),
             name=f"notify_command_{name}", desktop=False)


# Leaves a child that holds standard output open, as a daemon that forgot to.
# It fails, so that every end of it is logged.
FORKING = """#!/bin/sh
dir=$(dirname "$0")
(sleep 300 & echo $! >> "$dir/daemons")
echo forked
printf '%s\\n' "$TIKOVAR_EVENT" >> "$dir/runs"
exit 3
"""


@scenario(desktop=False)
def notify_command_daemon(run):
    folder = run.folder()
    script = write_script(folder, "fork.sh", FORKING)
    runs = os.path.join(folder, "runs")
    daemons = os.path.join(folder, "daemons")

    def end_daemons():
        for pid in words(daemons):
            if not gone(int(pid)):
                os.kill(int(pid), signal.SIGKILL)

    run.ending.callback(end_daemons)
    svc = service(run, ini=notify_ini(command=script))

    def ends_promptly(kind, count):
        wait_for(f"the command for {kind}", lambda: words(runs).count(kind) == count, 10)
        ran = time.monotonic()
        line = f"tikovar: notify command for {kind} exited with status 3; it said: forked"
        wait_for(f"{line!r}", lambda: stderr_lines_with(svc, line)[count - 1:], 5)
        took = time.monotonic() - ran
        check(took <= 2, f"the end of the command for {kind} logged {took:.2f} s after it")

    ends_promptly("start", 1)
    for count in (1, 2):
        svc.log().wait_flips(3, 5)
        svc.wire("ttyS0", "low")
        svc.notify.wait_status(ALARM, 5, after=now())
        # The second alarm runs too: the first did not keep its place.
        ends_promptly("alarm", count)
        svc.wire("ttyS0", "looped")
        svc.notify.wait_status(OK, 5, after=now())
    # Each run's daemon still holds that run's output.
    alive = [pid for pid in words(daemons) if not gone(int(pid))]
    check(len(alive) == len(words(daemons)) >= 3, f"daemons running: {alive} of {words(daemons)}")
    asked = time.monotonic()
    check(svc.stop(timeout=3) == 0, "exit status after SIGTERM")
    print(f"ended {time.monotonic() - asked:.2f} s after SIGTERM")


# Writes down what systemd's variables it got; the stop's run hangs, with a
# child of its own in its session.
INHERITING = """#!/bin/sh
dir=$(dirname "$0")
env | grep -E '^(NOTIFY_SOCKET|WATCHDOG_USEC|WATCHDOG_PID|LISTEN_FDS|LISTEN_PID|LISTEN_FDNAMES)=' \\
    > "$dir/env.tmp"
echo end >> "$dir/env.tmp"
mv "$dir/env.tmp" "$dir/env-$TIKOVAR_EVENT"
if [ "$TIKOVAR_EVENT" = stop ]; then
    sleep 60 &
    echo $! > "$dir/hung"
    wait
fi
"""


@scenario(desktop=False)
def notify_command_service_end(run):
    """Under systemd's variables, the command gets none of them; at the end the
    stop's command that hangs gets at most 3 s, then it and its child are
    killed, and that is said."""
    folder = run.folder()
    script = write_script(folder, "inherit.sh", INHERITING)
    svc = service(run, ini=notify_ini(command=script),
                  extra_env={"WATCHDOG_PID": "1", "LISTEN_FDS": "1", "LISTEN_PID": "1",
                             "LISTEN_FDNAMES": "x"})
    svc.notify.wait_for(lambda m: m == "READY=1", 10, "READY=1")
    env = os.path.join(folder, "env-start")
    wait_for("the start's command", lambda: words(env), 5)
    check(words(env) == ["end"], f"the command got {words(env)}")
    svc.signal(signal.SIGTERM)
    hung = int(wait_for("the stop's command to hang",
                        lambda: words(os.path.join(folder, "hung")), 5)[0])
    run.ending.callback(lambda: gone(hung) or os.kill(hung, signal.SIGKILL))
    asked = time.monotonic()
    status = svc.proc.wait(10)
    took = time.monotonic() - asked
    print(f"ended {took:.2f} s after SIGTERM")
    check(status == 0, f"exit status {status} after SIGTERM")
    wait_for("the stop's child killed with it", lambda: gone(hung), 2)
    said = stderr_lines_with(svc, "notify command for stop")
    check(said == ["tikovar: notify command for stop was still running when the program ended, "
                   "and was killed"], f"said {said}")
