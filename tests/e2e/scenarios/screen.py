"""What the user sees and hears of the window: a screen reader, the LEDs as the
X server draws them, Wayland, and a display server that stops."""

import os
import signal
import time

import desktop
from desktop import ALARM, OK, check, intervals_ms, now_ns, wait_for

from . import scenario
from .tray import toggle_by_double_clicks


@scenario
def screen_reader(run):
    import pyatspi
    from gi.repository import GLib

    heard = []
    prog = run.program()

    def listener(event):
        try:
            source = event.source
            if source.get_process_id() == prog.proc.pid:
                heard.append((event.type, event.detail1, source.getRoleName(), source.name))
        except Exception:
            pass

    pyatspi.Registry.registerEventListener(listener, "object:state-changed:showing")
    context = GLib.MainContext.default()

    def spoken(text):
        while context.pending():
            context.iteration(False)
        return ("object:state-changed:showing", 1, "notification", text) in heard

    try:
        prog.start()
        app = wait_for("the accessibility tree", prog.app)
        frame = app.getChildAtIndex(0)
        check(frame.getRoleName() == "frame", f"the window's role is {frame.getRoleName()!r}")
        for name in ("Kontrolka vstupu", "Kontrolka výstupu", "Sériový port"):
            check(pyatspi.findDescendant(app, lambda a, n=name: a.name == n) is not None,
                  f"nothing named {name!r}")
        settings = pyatspi.findAllDescendants(app, lambda a: "Nastavení" in (a.name or ""))
        check(len(settings) == 1, f"{len(settings)} nodes named after the group")
        wait_for("three DTR changes", lambda: len(prog.flips()) >= 3)

        prog.wire("/dev/ttyS0", "low")
        wait_for("the alarm spoken", lambda: spoken(ALARM))
        prog.wire("/dev/ttyS0", "looped")
        wait_for("the recovery spoken", lambda: spoken(OK))
    finally:
        pyatspi.Registry.deregisterEventListener(listener, "object:state-changed:showing")


@scenario
def wayland(run):
    platform = run.server(desktop.weston())
    prog = run.program(platform=platform).start()
    prog.wait_status(OK)
    check(prog.state() == "Running", f"state {prog.state()}")
    prog.wire("/dev/ttyS0", "low")
    prog.wait_status(ALARM, 5)
    check(prog.state() == "Alarm", f"state {prog.state()}")
    prog.wire("/dev/ttyS0", "looped")
    prog.wait_status(OK, 5)
    check(prog.state() == "Running", f"state {prog.state()}")


@scenario
def x_stall(run):
    """The display server stops for 3 s with the LEDs on: the pulse does not."""
    prog = run.program(ini="[setup]\nCOM_port=1\ninterval=100\nwatching=1\n").start()
    prog.wait_status(OK)
    wait_for("ten DTR changes", lambda: len(prog.flips()) >= 10)
    t0 = now_ns()
    os.kill(run.x_server.pid, signal.SIGSTOP)
    try:
        time.sleep(0.5)
        prog.wire("/dev/ttyS0", "low")  # the alarm comes while nothing can be drawn
        time.sleep(2.5)
    finally:
        os.kill(run.x_server.pid, signal.SIGCONT)
    time.sleep(1.0)
    t1 = now_ns()
    flips = [f for f in prog.flips(since=t0) if f[0] <= t1]
    expected = (t1 - t0) / 1e6 / 100
    check(abs(len(flips) - expected) <= 1.5,
          f"{len(flips)} DTR changes in {expected:.1f} pulse lengths")
    levels = [v for _, v in flips]
    check(all(a != b for a, b in zip(levels, levels[1:])), "DTR does not alternate")
    longest = max(intervals_ms(flips))
    check(longest <= 100 + 20, f"longest half period {longest:.1f} ms while X was stopped")
    prog.wait_status(ALARM)
    check(prog.state() == "Alarm", f"state {prog.state()}")


def led_centre(prog, name):
    import pyatspi
    app = wait_for("the accessibility tree", prog.app)
    found = pyatspi.findDescendant(app, lambda a: a.name == name)
    check(found is not None, f"no {name!r} in the window")
    ext = found.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return ext.x + ext.width // 2, ext.y + ext.height // 2


GREEN, WHITE = (0, 255, 0), (255, 255, 255)
# A second a tick, for after_next_flip().
SLOW_LEDS = "[setup]\nCOM_port=1\ninterval=1000\nwatching=1\n"


def led_spots(prog):
    return {"in": led_centre(prog, "Kontrolka vstupu"),
            "out": led_centre(prog, "Kontrolka výstupu")}


def after_next_flip(prog, spots):
    """DTR's level after its next change, and the LEDs' colours on the screen
    then, by name; for a pulse length of a second."""
    seen = len(prog.flips())
    wait_for("a DTR change", lambda: len(prog.flips()) > seen, 3)
    time.sleep(0.3)  # the window has drawn it; the next change is 0.7 s away
    level = prog.flips()[-1][1]
    return level, {name: desktop.screen_colour(*xy) for name, xy in spots.items()}


@scenario
def leds(run):
    """The LEDs on the screen follow the line at every tick, read back from the
    screen itself: the display server draws them. The window has been hidden to
    the tray and shown again first."""
    run.server(desktop.tray())
    prog = run.program(ini=SLOW_LEDS).start()
    prog.wait_status(OK)
    toggle_by_double_clicks(prog, "the tray icon")
    spots = led_spots(prog)

    for _ in range(3):
        level, shown = after_next_flip(prog, spots)
        colour = GREEN if level else WHITE
        check(shown == {"in": colour, "out": colour}, f"level {level}, the LEDs show {shown}")
    prog.wire("/dev/ttyS0", "low")
    level, shown = after_next_flip(prog, spots)
    if level == 0:
        level, shown = after_next_flip(prog, spots)
    check(shown == {"in": WHITE, "out": GREEN}, f"a lost echo at level 1 shows {shown}")

    prog.click("check box", "Sledování")
    time.sleep(0.3)
    resting = {name: desktop.screen_colour(*xy) for name, xy in spots.items()}
    check(GREEN not in resting.values(), f"the LEDs still show the line: {resting}")
    for _ in range(2):
        _, shown = after_next_flip(prog, spots)
        check(shown == resting, f"unwatched LEDs changed to {shown}")


@scenario
def leds_rescaled(run):
    """The window moves to a screen of twice the scale, where Qt paints the LEDs:
    their child windows, placed and sized in the first screen's pixels, go.
    Back on the first screen, they show the line again."""
    desktop.set_monitors(("single", 0, 0, 512, 768), ("double", 512, 0, 512, 768))
    prog = run.program(ini=SLOW_LEDS).start(
        env_extra={"QT_SCREEN_SCALE_FACTORS": "single=1;double=2"})
    prog.wait_status(OK)
    home = desktop.display().create_resource_object("window", prog.window).get_geometry()
    wait_for("the LEDs' child windows", lambda: len(desktop.mapped_children(prog.window)) == 2)

    desktop.xdotool("windowmove", prog.window, 600, 200)
    wait_for("the LEDs' child windows to go",
             lambda: not desktop.mapped_children(prog.window), 5)
    for _ in range(2):
        after_next_flip(prog, {})
        left = desktop.mapped_children(prog.window)
        check(not left, f"child windows at {left} on the doubled screen")

    desktop.xdotool("windowmove", prog.window, home.x, home.y)
    wait_for("the LEDs' child windows back",
             lambda: len(desktop.mapped_children(prog.window)) == 2, 5)
    spots = led_spots(prog)
    for _ in range(2):
        level, shown = after_next_flip(prog, spots)
        colour = GREEN if level else WHITE
        check(shown == {"in": colour, "out": colour}, f"level {level}, the LEDs show {shown}")
