"""The window as the view of the service: the service pulses the stand-in port
on a private system bus, and the window, started in the session, shows its
state, sounds its alarm and sends it Apply."""

import time

import desktop
from desktop import ALARM, OK, check, intervals_ms, now_ns, system_bus, wait_for, xdotool

from . import BEEP_MS, scenario
from .bus import NAME, Watcher, wait_owner
from .service import mean_gap, now, service
from .tray import icon_shows_green

GONE = "Služba Tikovar neběží."


def started_service(run, sb):
    svc = service(run)
    svc.notify.wait_for(lambda m: m == "READY=1", 10, "READY=1")
    svc.notify.wait_status(OK, 5)
    return svc


def buttons_enabled(prog):
    import pyatspi
    return [prog.find("push button", name).getState().contains(pyatspi.STATE_ENABLED)
            for name in ("Použít", "Použít jako default")]


@scenario
def view(run):
    sb = run.server(system_bus(allow=True))
    server = run.server(desktop.notification_server())
    run.server(desktop.tray())
    svc = started_service(run, sb)
    watcher = Watcher(sb.address)
    run.ending.callback(watcher.close)
    wait_owner(watcher)

    prog = run.program().start()
    # The frame's name is its title, as a screen reader reads it.
    title = wait_for("the service's title", lambda: next(
        (name for name in [prog.find("frame").name] if name.endswith(" – služba")), None), 10)
    check(title.startswith("Tikovar v"), f"title {title!r}")
    # The window's own port is closed once the service is seen: one monitor of the line.
    wait_for("the window's own port closed",
             lambda: prog.events() and prog.events()[-1][1] == "close", 5)
    closed = now_ns()
    prog.wait_status(OK)
    check(prog.state() == "Running", f"picture {prog.state()}")
    x, y, size = wait_for("the tray icon", lambda: desktop.embedded_icon(prog.proc.pid))
    wait_for("the running picture in the tray", lambda: icon_shows_green(x, y, size), 5)
    check(buttons_enabled(prog) == [True, True], f"buttons {buttons_enabled(prog)}")

    # The cable pulled at the service: the window's alarm, beeps and notification.
    pulled = now()
    pulled_ns = now_ns()
    svc.wire("ttyS0", "low")
    prog.wait_status(ALARM, 10)
    check(prog.state() == "Alarm", f"picture {prog.state()}")
    alarm = wait_for("the alarm's notification", lambda: server.calls("Notify"), 3)[0]
    check(alarm["hints"].get("urgency") == ["Byte", 2], f"urgency {alarm['hints']}")
    check(ALARM in alarm["body"], f"body {alarm['body']!r}")
    time.sleep(2)
    beeps = prog.beeps(since=pulled_ns)
    check(len(beeps) >= 3, f"{len(beeps)} beeps in 2 s of the service's alarm")
    gaps = intervals_ms([(b, 0) for b in beeps])
    # A burst, or a beep a whole interval late, is a fault; less is the machine's load.
    check(all(BEEP_MS * 0.6 <= g < BEEP_MS * 2 for g in gaps),
          f"beeps apart by {[round(g) for g in gaps]} ms, not {BEEP_MS}")
    print(f"the window's alarm {now() - pulled:.2f} s after the cable was pulled, "
          f"{len(beeps)} beeps")

    # The cable back: all of it clears.
    svc.wire("ttyS0", "looped")
    prog.wait_status(OK, 10)
    check(prog.state() == "Running", f"picture {prog.state()}")
    ok = wait_for("the notification replaced", lambda: server.calls("Notify")[1:], 3)[0]
    check(ok["hints"].get("urgency") == ["Byte", 1], f"urgency of the OK {ok['hints']}")
    quiet = now_ns()
    time.sleep(1)
    check(not prog.beeps(since=quiet), "beeps after the alarm cleared")

    # The service stopped: the window says so and offers nothing.
    check(svc.stop() == 0, "the service did not end cleanly")
    prog.wait_status(GONE, 10)
    check(prog.state() == "Stopped", f"picture {prog.state()}")
    check(buttons_enabled(prog) == [False, False], f"buttons {buttons_enabled(prog)}")
    check(not prog.flips(since=closed), "the window pulsed its own port")

    # Started again: the window follows.
    svc = started_service(run, sb)
    prog.wait_status(OK, 10)
    check(prog.state() == "Running", f"picture {prog.state()}")
    wait_for("the buttons back", lambda: buttons_enabled(prog) == [True, True], 5)

    # "Použít" with 500 ms reaches the service, through polkit.
    xdotool("windowfocus", "--sync", prog.window)
    prog.click("text", "Délka impulzu")
    xdotool("key", "--clearmodifiers", "ctrl+a")
    xdotool("type", "--delay", 20, "500")
    applied = now()
    prog.click("push button", "Použít")
    flips = svc.log().wait_flips(6, 10, since=applied + 0.6)
    gap = mean_gap(flips[1:])
    check(abs(gap - 0.5) < 0.05, f"after Použít the service pulses every {gap:.3f} s")
    asked = sb.questions()
    check(asked and asked[-1]["action"] == "org.tikovar.Tikovar1.configure",
          f"polkit was asked: {asked}")
    prog.wait_status(OK, 5)
    check(not prog.flips(since=closed), "the window pulsed its own port")
    check(watcher.get_all()["PulseLength"] == 500, "PulseLength on the bus")
    check(prog.ini().find("interval=500") < 0, f"the window's own file took it: {prog.ini()!r}")
    check(watcher.bus.name_has_owner(NAME), "the service left")
