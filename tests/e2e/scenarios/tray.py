"""The icon in the notification area: an XEmbed tray (trayer), one that comes
late and restarts, a panel (tint2) that comes after a window that is to hide at
start, and a StatusNotifierItem host."""

import contextlib
import subprocess
import time

import desktop
from desktop import ALARM, OK, check, wait_for, xdotool

from . import check_closed, scenario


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
    time.sleep(0.4)  # past the click window
    xdotool("click", "--repeat", 2, "--delay", 80, 1)
    wait_for("the window shown", prog.visible, 3)


@scenario
def tray(run):
    run.server(desktop.tray())
    prog = run.program().start()
    toggle_by_double_clicks(prog, "the tray icon")
    time.sleep(0.4)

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
    time.sleep(0.2)  # past the start-up tick
    calls.Activate(0, 0)
    time.sleep(0.08)
    calls.Activate(0, 0)
    wait_for("the window hidden", lambda: not prog.visible(), 3)
    time.sleep(0.4)
    calls.Activate(0, 0)
    time.sleep(0.08)
    calls.Activate(0, 0)
    wait_for("the window shown", prog.visible, 3)
    time.sleep(0.4)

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
