"""The icon in the notification area: an XEmbed tray (trayer), one that comes
late and restarts, a panel (tint2) that comes after a window that is to hide at
start, a StatusNotifierItem host, and watchers that hang, answer late or come
and go while the pulse runs."""

import contextlib
import subprocess
import time

import desktop
from desktop import ALARM, OK, check, intervals_ms, now_ns, wait_for, xdotool

from . import check_closed, scenario

# Well past the 250 ms within which a second click counts, however late a loaded
# machine lets the program see the clicks: a third click then starts a new pair.
# Waiting longer can hide no fault; a click window that never ends still shows.
PAST_CLICK_WINDOW_S = 1.0


def icon_shows_green(x, y, size):
    out = subprocess.run(["import", "-window", "root", "-crop", f"{size}x{size}+{x}+{y}",
                          "-depth", "8", "txt:-"], capture_output=True, text=True).stdout
    for line in out.splitlines()[1:]:
        rgb = line.split("(")[1].split(")")[0].split(",")[:3]
        r, g, b = (float(v) for v in rgb)
        if g > 120 and r < 100 and b < 100:
            return True
    return False


def toggle_by_double_clicks(prog, what):
    """Waits for the docked icon's running picture, then hides and shows the
    window with two double clicks on it."""
    x, y, size = wait_for(what, lambda: desktop.embedded_icon(prog.proc.pid))
    wait_for("the running picture in the tray", lambda: icon_shows_green(x, y, size), 5)
    cx, cy = x + size // 2, y + size // 2
    # Only the first move waits: xdotool's --sync stalls when the pointer is already there.
    xdotool("mousemove", "--sync", cx, cy, "click", "--repeat", 2, "--delay", 80, 1)
    wait_for("the window hidden", lambda: not prog.visible(), 3)
    time.sleep(PAST_CLICK_WINDOW_S)
    xdotool("click", "--repeat", 2, "--delay", 80, 1)
    wait_for("the window shown", prog.visible, 3)


@scenario
def tray(run):
    run.server(desktop.tray())
    prog = run.program().start()
    toggle_by_double_clicks(prog, "the tray icon")
    time.sleep(PAST_CLICK_WINDOW_S)

    # The menu grabs the keyboard; from no current item, Up takes the last one.
    xdotool("click", 3)
    time.sleep(0.5)
    xdotool("key", "Up", "Return")
    check_closed(prog)
    # The icon is shown with its picture, never without.
    qt_lines = [line for line in prog.output_text().splitlines() if "QSystemTrayIcon" in line]
    check(not qt_lines, f"Qt's warnings: {qt_lines}")


@contextlib.contextmanager
def _trayers():
    """The trayers that late_tray starts and kills, to end with it."""
    started = []
    try:
        yield started
    finally:
        for t in started:
            desktop.end(t)


@scenario
def late_tray(run):
    trayers = run.server(_trayers())
    prog = run.program().start()
    time.sleep(2)
    trayers.append(desktop.start_trayer())
    toggle_by_double_clicks(prog, "the icon docked in the late tray")

    # A panel that restarts again and again ends with one icon.
    for _ in range(10):
        trayers[-1].kill()
        trayers[-1].wait()
        trayers.append(desktop.start_trayer())
        time.sleep(0.15)
    time.sleep(1.5)
    icons = desktop.embedded_icons(prog.proc.pid)
    check(len(icons) == 1, f"{len(icons)} icons after ten tray restarts")
    check(prog.proc.poll() is None, "the program ended")

    # The tray goes before a minimise: the window stays reachable.
    desktop.end(trayers[-1])
    time.sleep(0.5)
    xdotool("windowminimize", "--sync", prog.window)
    time.sleep(0.5)
    check(desktop.window_mapped_or_iconic(prog.window),
          "the window is gone with no tray to bring it back")


@scenario
def late_panel_hide(run):
    # At login the panel often comes a second after the programs that start with it.
    prog = run.program(ini="[setup]\nCOM_port=1\ninterval=300\nhide_on_start=1\n")
    started = time.monotonic()
    prog.start()
    time.sleep(max(0.0, started + 1.0 - time.monotonic()))
    check(prog.visible(), "the window hid with no tray to bring it back")
    run.server(desktop.tint2())
    wait_for("the window hidden once the panel came", lambda: not prog.visible(), 5)
    x, y, size = wait_for("the icon in the panel", lambda: desktop.embedded_icon(prog.proc.pid))
    wait_for("the running picture in the panel", lambda: icon_shows_green(x, y, size), 5)
    xdotool("mousemove", "--sync", x + size // 2, y + size // 2, "click", "--repeat", 2,
            "--delay", 80, 1)
    wait_for("the window shown from the panel", prog.visible, 3)


@scenario
def sni(run):
    import dbus
    host = run.server(desktop.sni_host())
    prog = run.program().start()
    service, path = wait_for("the item registered", host.registered_item)
    item = host.bus.get_object(service, path)
    calls = dbus.Interface(item, "org.kde.StatusNotifierItem")
    props = dbus.Interface(item, "org.freedesktop.DBus.Properties")

    def tip():
        return str(props.Get("org.kde.StatusNotifierItem", "ToolTip")[2])

    wait_for("the tip OK", lambda: tip() == OK, 5)
    time.sleep(PAST_CLICK_WINDOW_S)  # past the start-up tick, which uses the same timer
    calls.Activate(0, 0)
    time.sleep(0.08)
    calls.Activate(0, 0)
    wait_for("the window hidden", lambda: not prog.visible(), 3)
    time.sleep(PAST_CLICK_WINDOW_S)
    calls.Activate(0, 0)
    time.sleep(0.08)
    calls.Activate(0, 0)
    wait_for("the window shown", prog.visible, 3)
    time.sleep(PAST_CLICK_WINDOW_S)

    prog.wire("/dev/ttyS0", "low")
    wait_for("the tip to follow the alarm", lambda: tip() == ALARM, 5)


@scenario
def sni_menu(run):
    import dbus
    host = run.server(desktop.sni_host())
    prog = run.program().start()
    service, path = wait_for("the item registered", host.registered_item)
    calls = dbus.Interface(host.bus.get_object(service, path), "org.kde.StatusNotifierItem")
    wait_for("the window shown", prog.visible, 5)
    time.sleep(0.2)
    # Far off the screen: the menu still opens on it.
    calls.ContextMenu(-30000, 99999)
    menus = wait_for("the pop-up menu", lambda: desktop.shown_menus(prog.proc.pid), 3)
    check(len(menus) == 1, f"menus {menus}")
    screen = desktop.display().screen()
    x, y, w, h = menus[0]
    check(x >= 0 and y >= 0 and x + w <= screen.width_in_pixels
          and y + h <= screen.height_in_pixels, f"menu at {menus[0]}")
    # Qt leaves pop-ups out of the accessible tree; the keys show the items.
    # The window is up, so the first item that can be chosen is "Skrýt".
    xdotool("key", "Down", "Return")
    wait_for("the window hidden from the menu", lambda: not prog.visible(), 3)


SNI = "org.kde.StatusNotifierItem"
# A window held by a blocking call to a watcher that never answers (25 s) stops
# DTR from 5 s on, when the pulse's guard finds its loop silent; a slow machine
# stays far below this.
HELD_MS = 4000


def longest_half_period(prog, since_ns, what):
    """The longest time DTR kept its level from the first change after since_ns
    until now, printed with what it was measured in."""
    flips = prog.flips(since=since_ns)
    check(flips, f"no DTR change {what}")
    longest = max(intervals_ms(flips + [(now_ns(), None)]))
    print(f"longest half period {longest:.1f} ms {what}")
    return longest


def check_pulse_kept(prog, since_ns, what):
    longest = longest_half_period(prog, since_ns, what)
    check(longest < HELD_MS, f"DTR held {longest:.0f} ms {what}")


def argb_has_green(pixmap):
    """A (width, height, ARGB32 bytes in network order) picture with a green pixel."""
    _, _, data = pixmap
    data = bytes(data)
    return any(a > 200 and g > 120 and r < 100 and b < 100
               for a, r, g, b in zip(data[0::4], data[1::4], data[2::4], data[3::4]))


@scenario
def watcher_hangs(run):
    # A panel that hangs while it holds the watcher's name, beside an XEmbed tray.
    run.server(desktop.tray())
    host = run.server(desktop.sni_host())
    host.hang()
    started = now_ns()
    # Not waited for: a window held from the start would fail that wait before
    # the pulse could show how long it was held.
    prog = run.program().start(wait_window=False)
    # Past the 25 s that a blocking call would wait for the watcher.
    time.sleep(30)
    check_pulse_kept(prog, started, "with a watcher that never answers")
    check(prog.visible(), "the window is not shown")
    host.resume()
    wait_for("the item registered once the watcher answers", host.registered_item, 30)
    wait_for("one icon, in the host", lambda: not desktop.embedded_icons(prog.proc.pid), 5)


@scenario
def watcher_answers_late(run):
    run.server(desktop.tray())
    host = run.server(desktop.sni_host(stall=10))
    started = now_ns()
    prog = run.program().start()
    wait_for("the item registered once the watcher answers", host.registered_item, 30)
    print(f"registered {(now_ns() - started) / 1e9:.1f} s after the start")
    time.sleep(2)
    check_pulse_kept(prog, started, "with a watcher that answers after 10 s")
    service, path = host.registered_item()
    props = dbus_properties(host, service, path)
    wait_for("the tip OK", lambda: str(props.Get(SNI, "ToolTip")[2]) == OK, 5)


@scenario
def watcher_comes_and_goes(run):
    run.server(desktop.tray())
    started = now_ns()
    prog = run.program().start()
    wait_for("the icon in the XEmbed tray", lambda: desktop.embedded_icons(prog.proc.pid))
    # Watchers that are gone again before they could be asked much.
    for _ in range(5):
        with desktop.sni_host():
            time.sleep(0.1)
    for i in range(3):
        with desktop.sni_host() as host:
            wait_for(f"the item registered with watcher {i + 1}", host.registered_item, 10)
            wait_for("the XEmbed icon gone for the item",
                     lambda: not desktop.embedded_icons(prog.proc.pid), 5)
            props = dbus_properties(host, *host.registered_item())
            check(str(props.Get(SNI, "ToolTip")[2]) == OK, "the item has no tip")
        wait_for("the icon back in the XEmbed tray once the watcher went",
                 lambda: len(desktop.embedded_icons(prog.proc.pid)) == 1, 5)
    check_pulse_kept(prog, started, "with watchers that come and go")
    check(prog.proc.poll() is None, "the program ended")


def dbus_properties(host, service, path):
    import dbus
    return dbus.Interface(host.bus.get_object(service, path), "org.freedesktop.DBus.Properties")


@scenario
def sni_item(run):
    import dbus
    host = run.server(desktop.sni_host())
    prog = run.program().start()
    service, path = wait_for("the item registered", host.registered_item)
    props = dbus_properties(host, service, path)

    def get(name):
        return props.Get(SNI, name)

    wait_for("the tip OK", lambda: str(get("ToolTip")[2]) == OK, 5)
    check(str(get("Status")) == "Active", f"status {get('Status')} while running")
    check(not get("ItemIsMenu"), "the item says it is only a menu")
    running = get("IconPixmap")
    sizes = [(int(w), int(h)) for w, h, _ in running]
    check(sizes == [(n, n) for n in (16, 22, 24, 32, 48, 64)], f"picture sizes {sizes}")
    check(all(len(data) == w * h * 4 for w, h, data in running), "a picture of the wrong length")
    check(argb_has_green(running[-1]), "the running picture has no green")

    menu = dbus.Interface(host.bus.get_object(service, str(get("Menu"))), "com.canonical.dbusmenu")

    def entries():
        _, (_, _, children) = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
        return {str(props.get("label", "-")): (int(id), props) for id, props, _ in children}

    shown = entries()
    check(list(shown) == ["Skrýt", "Zobrazit", "-", "Ukončit"], f"menu {list(shown)}")
    check(shown["-"][1].get("type") == "separator", "no separator")
    check(shown["Skrýt"][1]["enabled"] and not shown["Zobrazit"][1]["enabled"],
          f"entries of a shown window {shown}")
    check(str(menu.GetProperty(shown["Ukončit"][0], "label")) == "Ukončit", "GetProperty")
    check(str(menu.GetProperty(99, "label", timeout=5)) == "", "an entry that is not there")

    def click(label):
        menu.Event(entries()[label][0], "clicked", dbus.Int32(0, variant_level=1),
                   dbus.UInt32(0))

    click("Skrýt")
    wait_for("the window hidden from the host's menu", lambda: not prog.visible(), 3)
    wait_for("the entries of a hidden window",
             lambda: entries()["Zobrazit"][1]["enabled"] and not entries()["Skrýt"][1]["enabled"],
             3)
    click("Zobrazit")
    wait_for("the window shown from the host's menu", prog.visible, 3)

    prog.wire("/dev/ttyS0", "low")
    wait_for("NeedsAttention during the alarm", lambda: str(get("Status")) == "NeedsAttention", 5)
    check(str(get("ToolTip")[2]) == ALARM, f"tip {get('ToolTip')[2]} during the alarm")
    alarm = get("IconPixmap")
    check(alarm != running, "the running picture during the alarm")
    check(get("AttentionIconPixmap") == alarm, "the attention picture is not the alarm's")
    prog.wire("/dev/ttyS0", "looped")
    wait_for("Active once the echo is back", lambda: str(get("Status")) == "Active", 5)
    check(get("IconPixmap") == running, "the running picture did not come back")

    click("Ukončit")
    check_closed(prog)
