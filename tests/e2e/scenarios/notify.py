"""[notify]: the alarm as a notification of the desktop."""

import signal
import time

import desktop
from desktop import ALARM, OK, check, intervals_ms, now_ns, wait_for, xdotool

from . import scenario
from .service import now, service

PORT = "/dev/ttyS0"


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
    gaps = intervals_ms([(b, 0) for b in beeps])
    check(all(440 <= g <= 560 for g in gaps),
          f"beeps apart by {[round(g) for g in gaps if not 440 <= g <= 560]} ms")
    calls = server.calls("Notify")
    check(calls, "the notification was never sent")
    # One call in flight at a time: the next only when the last has timed out.
    sent = intervals_ms([(c["ns"], 0) for c in calls])
    check(len(calls) <= 2 and all(g >= 4900 for g in sent),
          f"{len(calls)} calls, apart by {[round(g) for g in sent]} ms")
    prog.wire(PORT, "looped")
    prog.wait_status(OK, 3)
    asked = time.monotonic()
    prog.proc.send_signal(signal.SIGTERM)
    check(prog.wait_exit(3) == 0, "exit status after SIGTERM")
    print(f"ended {time.monotonic() - asked:.2f} s after SIGTERM with a call in flight")
