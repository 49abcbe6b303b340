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
    """Roles a screen reader knows, nothing named or shown that is not on screen,
    the LEDs heard at most once a second, the alarm and its recovery spoken."""
    import pyatspi
    from gi.repository import GLib

    heard = []
    prog = run.program(ini="[setup]\nCOM_port=1\ninterval=100\nwatching=1\n")
    kinds = ("object:state-changed:showing", "object:state-changed:checked",
             "object:property-change:accessible-name")

    def listener(event):
        try:
            source = event.source
            if source.get_process_id() == prog.proc.pid:
                heard.append((event.type, event.detail1, source.getRoleName(), source.name,
                              time.monotonic()))
        except Exception:
            pass

    pyatspi.Registry.registerEventListener(listener, *kinds)
    context = GLib.MainContext.default()

    def pump():
        while context.pending():
            context.iteration(False)

    def spoken(text):
        pump()
        return any(h[:4] == ("object:state-changed:showing", 1, "notification", text)
                   for h in heard)

    def states(acc):
        return acc.getState()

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
        for name in ("Kontrolka vstupu", "Kontrolka výstupu"):
            led = prog.find("check box", name)
            check(states(led).contains(pyatspi.STATE_READ_ONLY), f"{name} can be changed")
        picture = prog.find("image", "Stav: OK")
        check(states(picture).contains(pyatspi.STATE_SHOWING), "the state picture is not showing")
        entries = pyatspi.findAllDescendants(prog.find("combo box"),
                                             lambda a: a.getRoleName() == "list item")
        check(len(entries) == 4, f"{len(entries)} entries in the port list")
        showing = [e.name for e in entries if states(e).contains(pyatspi.STATE_SHOWING)
                   or states(e).contains(pyatspi.STATE_VISIBLE)]
        check(not showing, f"entries of the closed list claim to be on screen: {showing}")

        # The LEDs change ten times a second; a screen reader hears each of them
        # about once a second, so 4 s give at most five and, with events that
        # arrive late, six.
        pump()
        t0 = time.monotonic()
        while time.monotonic() < t0 + 4:
            pump()
            time.sleep(0.02)
        for name in ("Kontrolka vstupu", "Kontrolka výstupu"):
            times = [h[4] for h in heard if h[0] == "object:state-changed:checked"
                     and h[3] == name and t0 <= h[4] < t0 + 4]
            check(2 <= len(times) <= 6, f"{name}: {len(times)} changes heard in 4 s")

        prog.wire("/dev/ttyS0", "low")
        wait_for("the alarm spoken", lambda: spoken(ALARM))
        check(prog.state() == "Alarm", f"state {prog.state()}")
        prog.wire("/dev/ttyS0", "looped")
        wait_for("the recovery spoken", lambda: spoken(OK))
        pump()
        borrowed = [h[:4] for h in heard if "Nastavení" in (h[3] or "")]
        check(not borrowed, f"events named after the group: {borrowed[:3]}")
        pictures = {h[3] for h in heard if h[2] == "image"}
        check(pictures <= {"", "Stav: OK", "Stav: výstraha"}, f"pictures heard as {pictures}")
    finally:
        pyatspi.Registry.deregisterEventListener(listener, *kinds)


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


def check_pulse_through(prog, t0, t1, before=None):
    """DTR flipped every 100 ms from t0 to t1, alternating. The fault is a pulse
    that waits for the display: a half period of seconds, and flips missing.
    With `before` (the last change before t0) the span runs from it to the
    first change after t1, so a pulse stopped at either end shows too. How
    close it keeps to P is the benchmark's figure (bench/stalls.py); a busy
    machine may add a tick's worth of delay."""
    flips = [f for f in prog.flips(since=t0) if f[0] <= t1]
    expected = (t1 - t0) / 1e6 / 100
    check(abs(len(flips) - expected) <= 1.5,
          f"{len(flips)} DTR changes in {expected:.1f} pulse lengths")
    around = flips if before is None else [before] + flips + prog.flips(since=t1)[:1]
    levels = [v for _, v in around]
    check(all(a != b for a, b in zip(levels, levels[1:])), "DTR does not alternate")
    longest = max(intervals_ms(around))
    check(longest < 100 + 500, f"longest half period {longest:.1f} ms while X was stopped")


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
    check_pulse_through(prog, t0, t1)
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


def after_next_flip(prog, spots, expected=None):
    """DTR's level after its next change, and the LEDs' colours on the screen
    then, by name; for a pulse length of a second. With expected (colours by
    level), as soon as they are drawn, else what is there 0.8 s on, before
    the change after it; without, 0.3 s on."""
    seen = len(prog.flips())
    wait_for("a DTR change", lambda: len(prog.flips()) > seen, 3)
    flipped, level = prog.flips()[-1]
    while True:
        time.sleep(0.3 if expected is None else 0.05)
        shown = {name: desktop.screen_colour(*xy) for name, xy in spots.items()}
        if expected is None or shown == expected(level) or now_ns() - flipped > 800_000_000:
            return level, shown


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

    def follows_the_line(level):
        colour = GREEN if level else WHITE
        return {"in": colour, "out": colour}

    for _ in range(3):
        level, shown = after_next_flip(prog, spots, follows_the_line)
        check(shown == follows_the_line(level), f"level {level}, the LEDs show {shown}")
    prog.wire("/dev/ttyS0", "low")

    def lost_echo(level):
        return {"in": WHITE, "out": GREEN if level else WHITE}

    level, shown = after_next_flip(prog, spots, lost_echo)
    if level == 0:
        level, shown = after_next_flip(prog, spots, lost_echo)
    check(shown == lost_echo(1), f"a lost echo at level 1 shows {shown}")

    import pyatspi
    prog.click("check box", "Sledování")
    wait_for("Sledování off", lambda: not prog.find("check box", "Sledování").getState().contains(
        pyatspi.STATE_CHECKED), 3)
    time.sleep(0.3)  # drawn
    resting = {name: desktop.screen_colour(*xy) for name, xy in spots.items()}
    check(GREEN not in resting.values(), f"the LEDs still show the line: {resting}")
    for _ in range(2):
        _, shown = after_next_flip(prog, spots)
        check(shown == resting, f"unwatched LEDs changed to {shown}")


def voluntary_switches(pid, tid):
    with open(f"/proc/{pid}/task/{tid}/status") as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])
    raise AssertionError("no voluntary_ctxt_switches")


def led_colours_follow(prog, spots):
    """Each LED at `spots` seen green at a high level and white at a low one,
    read between two changes of DTR: a sample taken across one says nothing,
    and one drawn late only takes longer to see."""
    seen = set()

    def both_levels_shown():
        before = prog.flips()
        colours = [desktop.screen_colour(*xy) for xy in spots]
        if len(prog.flips()) != len(before):
            return False
        for i, colour in enumerate(colours):
            seen.add((i, before[-1][1], colour))
        return all((i, 1, GREEN) in seen and (i, 0, WHITE) in seen for i in range(len(spots)))

    wait_for("the LEDs following the line", both_levels_shown, 20)
    other = [c for c in seen if c[2] not in (GREEN, WHITE)]
    check(not other, f"LED colours other than the line's: {other}")


@scenario
def leds_drawn_by_the_pulse(run):
    """With no screen reader listening, the pulse's thread draws the LEDs on
    a connection of its own: the window's thread wakes about once a second,
    not at each tick, and the screen follows the line. The display server
    stops for 10 s: the pulse does not wait for it, and the LEDs follow the
    line again once it reads."""
    prog = run.program(ini="[setup]\nCOM_port=1\ninterval=100\nwatching=1\n").start(
        env_extra={"QT_LINUX_ACCESSIBILITY_ALWAYS_ON": None})
    wait_for("the pulse", lambda: len(prog.flips()) >= 5, 10)
    # The LEDs' own child windows are unmapped; the painter's two show them.
    wait_for("two LED windows", lambda: len(desktop.mapped_children(prog.window)) == 2, 5)
    spots = [(x + w // 2, y + h // 2) for x, y, w, h in desktop.mapped_children(prog.window)]

    # A count, not a speed: at 10 ticks a second, a window's thread woken at
    # each tick switches at least once a tick.
    pid = prog.proc.pid
    flips_before, switches_before = len(prog.flips()), voluntary_switches(pid, pid)
    time.sleep(4)
    ticks = len(prog.flips()) - flips_before
    switches = voluntary_switches(pid, pid) - switches_before
    check(ticks >= 20, f"only {ticks} ticks in 4 s")
    check(switches < ticks / 3, f"the window's thread switched {switches} times in {ticks} ticks")
    led_colours_follow(prog, spots)

    before = prog.flips()[-1]
    t0 = now_ns()
    os.kill(run.x_server.pid, signal.SIGSTOP)
    try:
        time.sleep(10.0)  # past the point where an LED change would find the socket full
    finally:
        os.kill(run.x_server.pid, signal.SIGCONT)
    t1 = now_ns()
    wait_for("a DTR change after the stall", lambda: prog.flips(since=t1))
    check_pulse_through(prog, t0, t1, before)
    led_colours_follow(prog, spots)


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


def screen_area(x, y, width, height):
    """The pixels of a part of the screen as the X server shows it."""
    from Xlib import X
    return desktop.display().screen().root.get_image(x, y, width, height, X.ZPixmap,
                                                     0xFFFFFFFF).data


def picture_area(prog, name):
    import pyatspi
    ext = prog.find("image", name).queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return ext.x, ext.y, ext.width, ext.height


@scenario
def x_stall_long(run):
    """The display server stops for 30 s with the LEDs on, and the echo goes 10 s
    in: the pulse never waits for the window, whose thread must not wait for the
    server. Once the server reads again, the window shows the alarm and the LEDs
    follow the line again."""
    run.server(desktop.tray())  # the alarm changes the tray's icon too
    prog = run.program(ini="[setup]\nCOM_port=1\ninterval=100\nwatching=1\n").start()
    prog.wait_status(OK)
    spots = led_spots(prog)
    picture = picture_area(prog, "Stav: OK")
    picture_ok = screen_area(*picture)
    wait_for("ten DTR changes", lambda: len(prog.flips()) >= 10)
    before = prog.flips()[-1]
    t0 = now_ns()
    os.kill(run.x_server.pid, signal.SIGSTOP)
    try:
        time.sleep(10.0)  # past the point where an LED change would find the socket full
        prog.wire("/dev/ttyS0", "low")
        time.sleep(20.0)
    finally:
        os.kill(run.x_server.pid, signal.SIGCONT)
    t1 = now_ns()
    wait_for("a DTR change after the stall", lambda: prog.flips(since=t1))
    check_pulse_through(prog, t0, t1, before)

    prog.wait_status(ALARM)
    check(prog.state() == "Alarm", f"state {prog.state()}")
    wait_for("the alarm's picture on the screen", lambda: screen_area(*picture) != picture_ok, 5)
    # The LEDs as the server shows them, sampled over a good many ticks.
    seen = {"in": set(), "out": set()}
    end = time.monotonic() + 1.5
    while time.monotonic() < end:
        for name, xy in spots.items():
            seen[name].add(desktop.screen_colour(*xy))
        time.sleep(0.02)
    check(seen["in"] == {WHITE}, f"the in LED showed {seen['in']} with no echo")
    check(seen["out"] == {GREEN, WHITE}, f"the out LED showed {seen['out']}, not the pulse")
