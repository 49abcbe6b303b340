"""The desktop that the end-to-end runs and the benchmarks put the real program
on: a private Xvfb, the accessibility bus, the tray hosts (trayer and tint2 for
XEmbed, snihost.py for StatusNotifierItem), a notification server (notifyd.py), a
headless weston, openbox as the window manager, and Program, the real
binary on serial ports emulated by libfakeserial.so with beeps logged by
libfakebell.so.

e2e.py finds this module beside itself; the benchmarks import it with
PYTHONPATH=tests/e2e, run from the repository root.

Each server has one starter here, a context manager that waits until the
server serves and ends it when the block ends. Xlib, pyatspi and dbus are
imported where they are used, so that `e2e.py --list` needs none of them.
"""

import contextlib
import dataclasses
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

OK = "OK ..."
ALARM = "Chybí sledovací HW!"
# The class of the program's windows: its application name, the desktop file's
# StartupWMClass.
WM_CLASS = "Tikovar"
HERE = os.path.dirname(os.path.abspath(__file__))


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def now_ns():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC)


def wait_for(what, predicate, timeout=10.0, interval=0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(interval)


def can_unshare():
    """None where a mount namespace of our own can be made, else why not."""
    try:
        r = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                           capture_output=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired) as e:
        return str(e)
    return None if r.returncode == 0 else r.stderr.decode(errors="replace").strip() or "refused"


def xdotool(*args):
    return subprocess.run(["xdotool", *map(str, args)], check=True, capture_output=True,
                          text=True).stdout


def end(proc, wait_s=10):
    """Ends a helper process and reaps it, killing it after wait_s."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(wait_s)
        except subprocess.TimeoutExpired:
            proc.kill()
    proc.wait()


# -- the servers ---------------------------------------------------------------


_display = None
# The token that x_server() puts on its server's root window, by DISPLAY.
_tokens = {}
TOKEN_PROPERTY = "_TIKOVAR_E2E_RUN"


def display():
    """One X connection to the current DISPLAY, kept for the run. A server that
    x_server() started must still carry its token: a display number that
    another server answers on would make the run talk to it."""
    global _display
    from Xlib import display as xdisplay
    name = os.environ.get("DISPLAY")
    if _display is None or _display.get_display_name() != name:
        _close_display()
        connection = xdisplay.Display()
        if name in _tokens:
            try:
                check_token(connection, _tokens[name])
            except Failure:
                connection.close()
                raise
        _display = connection
    return _display


def check_own_display():
    """The X server on DISPLAY is still the one that x_server() started."""
    name = os.environ.get("DISPLAY")
    if name in _tokens:
        check_token(display(), _tokens[name])


def check_token(d, token):
    root = d.screen().root
    prop = root.get_full_property(d.intern_atom(TOKEN_PROPERTY), d.intern_atom("STRING"))
    found = prop.value.decode() if prop else None
    check(found == token, f"{d.get_display_name()} is not this run's X server: its token is "
          f"{found!r}, not {token!r}")


def _unix_listeners(names):
    """Inodes of the listening Unix sockets with these names (abstract ones
    start with @), by name."""
    found = {}
    with open("/proc/net/unix") as f:
        next(f)
        for line in f:
            fields = line.split()
            # Flags carry __SO_ACCEPTCON on a listening socket.
            if len(fields) >= 8 and fields[7] in names and int(fields[3], 16) & 0x10000:
                found.setdefault(fields[7], set()).add(int(fields[6]))
    return found


def _socket_inodes(pid):
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(int(target[8:-1]))
    return inodes


def _strangers(pid, number):
    """Sockets of display :number that another process listens on: a server
    left behind without its lock file, which clients may reach instead."""
    path = f"/tmp/.X11-unix/X{number}"
    listeners = _unix_listeners({path, "@" + path})
    ours = _socket_inodes(pid)
    check(path in listeners, f"Xvfb does not listen on {path}")
    return {name for name, inodes in listeners.items() if not inodes <= ours}


def _close_display():
    global _display
    if _display is not None:
        try:
            _display.close()
        except Exception:
            pass  # the server is gone already
        _display = None


def _start_xvfb(screen):
    """An Xvfb on a display number it picks itself; (process, number)."""
    read_end, write_end = os.pipe()
    log = tempfile.NamedTemporaryFile("w+", prefix="tikovar-xvfb-", suffix=".log")
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen,
                               "-nolisten", "tcp"],
                              pass_fds=(write_end,), stdout=log, stderr=subprocess.STDOUT)
    server.log = log
    os.close(write_end)
    with os.fdopen(read_end) as f:
        number = f.readline().strip()  # written once the server accepts clients
    if not number:
        end(server)
        log.close()
        raise Failure("Xvfb did not start")
    return server, number


@contextlib.contextmanager
def x_server(screen="1024x768x24"):
    """A private Xvfb on a display number it picks itself, as DISPLAY for the
    block. Yields the server's process; its output is in .log.

    The display must be this server's alone: a number that another server
    still answers on (its lock file gone) is passed over while this one is
    held, and the root window gets a token that every connection checks."""
    saved = {k: os.environ.get(k) for k in ("DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY")}
    passed_over = []
    server = None
    try:
        for _ in range(5):
            server, number = _start_xvfb(screen)
            taken = _strangers(server.pid, number)
            if not taken:
                break
            passed_over.append(server)
            server = None
        if server is None:
            raise Failure(f"every display Xvfb picked was served by another process too "
                          f"({', '.join(sorted(taken))})")
        for other in passed_over:
            end(other)
            other.log.close()
        passed_over = []
        os.environ["DISPLAY"] = ":" + number
        os.environ.pop("XAUTHORITY", None)
        os.environ.pop("WAYLAND_DISPLAY", None)

        def accepts_clients():
            from Xlib import error
            try:
                display()
                return True
            except (error.DisplayError, OSError):
                return False

        wait_for("Xvfb to accept clients", accepts_clients, 5)
        d = display()
        check(not d.screen().root.query_tree().children,
              f"{os.environ['DISPLAY']} has windows already: not a new server")
        token = os.urandom(8).hex()
        d.screen().root.change_property(d.intern_atom(TOKEN_PROPERTY), d.intern_atom("STRING"),
                                        8, token.encode())
        d.sync()
        _tokens[os.environ["DISPLAY"]] = token
        check_token(d, token)
        yield server
    finally:
        _close_display()
        for other in passed_over + ([server] if server else []):
            end(other)
            other.log.close()
        _tokens.pop(os.environ.get("DISPLAY"), None)
        for key, value in saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value


@contextlib.contextmanager
def accessibility_bus():
    """The AT-SPI bus on the session bus. Qt looks for it once, at start-up: it
    must be there before the program starts."""
    launcher = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def ready():
        r = subprocess.run(["dbus-send", "--session", "--dest=org.a11y.Bus", "--print-reply",
                            "/org/a11y/bus", "org.a11y.Bus.GetAddress"],
                           capture_output=True, text=True)
        return r.returncode == 0 and "unix:" in r.stdout

    try:
        wait_for("the accessibility bus", ready)
        yield launcher
    finally:
        end(launcher)


def start_trayer():
    """An XEmbed tray along the top edge, on a white ground. Not waited for:
    see tray(), and late_tray, which restarts it faster than it comes up."""
    return subprocess.Popen(["trayer", "--edge", "top", "--align", "left", "--widthtype",
                             "request", "--height", "24", "--SetDockType", "false",
                             "--SetPartialStrut", "false", "--transparent", "false",
                             "--tint", "0xffffff"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def tray_owned():
    d = display()
    return d.get_selection_owner(d.intern_atom(f"_NET_SYSTEM_TRAY_S{d.get_default_screen()}")) != 0


@contextlib.contextmanager
def tray():
    """trayer, up and owning the tray selection."""
    trayer = start_trayer()
    try:
        wait_for("the tray", tray_owned)
        yield trayer
    finally:
        end(trayer)


@contextlib.contextmanager
def tint2():
    """tint2, a panel with only its tray, up and owning the tray selection. It
    waits for a window manager's desktop count first, so the root window gets
    one as a window manager would set it."""
    from Xlib import X, Xatom
    d = display()
    desktops = d.intern_atom("_NET_NUMBER_OF_DESKTOPS")
    d.screen().root.change_property(desktops, Xatom.CARDINAL, 32, [1], X.PropModeReplace)
    d.sync()
    config = tempfile.NamedTemporaryFile("w", prefix="tikovar-tint2-", suffix=".rc")
    config.write("panel_items = S\npanel_size = 100% 30\n"
                 "panel_position = bottom center horizontal\nsystray_icon_size = 24\n")
    config.flush()
    panel = subprocess.Popen(["tint2", "-c", config.name], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        wait_for("the panel's tray", tray_owned)
        yield panel
    finally:
        end(panel)
        config.close()


def window_manager_running():
    """A window manager has announced itself on the root window."""
    from Xlib import Xatom
    d = display()
    prop = d.screen().root.get_full_property(d.intern_atom("_NET_SUPPORTING_WM_CHECK"),
                                             Xatom.WINDOW)
    return bool(prop and prop.value)


@contextlib.contextmanager
def window_manager():
    """openbox, managing the windows that are mapped from now on: it frames
    them, and closes them when asked with _NET_CLOSE_WINDOW as its close box
    does."""
    wm = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    try:
        wait_for("the window manager", window_manager_running)
        yield wm
    finally:
        end(wm)


class SniHost:
    """snihost.py on the session bus: the StatusNotifierItem watcher and host."""

    def __init__(self, log, proc):
        import dbus
        self.log = log
        self.proc = proc
        self.bus = dbus.SessionBus()

    def hang(self):
        """Stops the process: it keeps the watcher's name and answers nothing."""
        self.proc.send_signal(signal.SIGSTOP)

    def resume(self):
        self.proc.send_signal(signal.SIGCONT)

    def registered_item(self):
        """(service, path) of the first item that registered, if any."""
        with open(self.log) as f:
            words = f.read().split()
        return words[:2] if len(words) >= 2 else None


@contextlib.contextmanager
def sni_host(stall=0):
    """snihost.py, owning the watcher's name; stall: seconds before it answers."""
    log = tempfile.NamedTemporaryFile("w+", prefix="tikovar-sni-", suffix=".log")
    host = subprocess.Popen([sys.executable, os.path.join(HERE, "snihost.py"), log.name,
                             "--stall", str(stall)])
    try:
        found = SniHost(log.name, host)
        wait_for("the watcher", lambda: found.bus.name_has_owner("org.kde.StatusNotifierWatcher"))
        yield found
    finally:
        if host.poll() is None:
            host.send_signal(signal.SIGCONT)
        end(host)
        log.close()


class SystemBus:
    """A dbus-daemon of the test's own, configured as a system bus with the
    package's policy for the service, and polkit's stand-in on it.
    DBUS_SYSTEM_BUS_ADDRESS points at it while it runs."""

    def __init__(self, folder, address):
        self.folder = folder
        self.address = address
        self.answer = os.path.join(folder, "polkit-answer")
        self.questions_log = os.path.join(folder, "polkit.log")

    def allow(self, yes):
        with open(self.answer, "w", encoding="utf-8") as f:
            f.write("yes" if yes else "no")

    def questions(self):
        import json
        try:
            with open(self.questions_log, encoding="utf-8") as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []


SYSTEM_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Properties"/>
    <allow send_destination="org.freedesktop.PolicyKit1"/>
  </policy>
  <policy user="root">
    <allow own="org.freedesktop.PolicyKit1"/>
  </policy>
  <include>{policy}</include>
</busconfig>
"""


@contextlib.contextmanager
def system_bus(allow=True):
    """A private system bus with polkit's stand-in answering `allow`."""
    import dbus
    folder = tempfile.mkdtemp(prefix="tikovar-system-bus-")
    socket_path = os.path.join(folder, "system_bus_socket")
    config = os.path.join(folder, "system.conf")
    policy = os.path.join(HERE, "..", "..", "packaging", "org.tikovar.Tikovar1.conf")
    with open(config, "w", encoding="utf-8") as f:
        f.write(SYSTEM_BUS_CONFIG.format(socket=socket_path, policy=os.path.abspath(policy)))
    # Anyone may connect, as to the real one: the tests run clients as other users.
    os.chmod(folder, 0o755)
    daemon = subprocess.Popen(["dbus-daemon", "--nofork", "--config-file=" + config])
    address = "unix:path=" + socket_path
    before = os.environ.get("DBUS_SYSTEM_BUS_ADDRESS")
    os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = address
    found = SystemBus(folder, address)
    found.allow(allow)
    polkit = None
    try:
        wait_for("the system bus", lambda: os.path.exists(socket_path))
        polkit = subprocess.Popen([sys.executable, os.path.join(HERE, "polkitd.py"),
                                   found.answer, found.questions_log])
        bus = dbus.bus.BusConnection(address)
        wait_for("polkit's stand-in", lambda: bus.name_has_owner("org.freedesktop.PolicyKit1"))
        bus.close()
        yield found
    finally:
        if polkit:
            end(polkit)
        end(daemon)
        if before is None:
            os.environ.pop("DBUS_SYSTEM_BUS_ADDRESS", None)
        else:
            os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = before
        shutil.rmtree(folder, ignore_errors=True)


class NotificationServer:
    """notifyd.py on the session bus: what it was sent."""

    def __init__(self, log):
        self.log = log

    def calls(self, method=None):
        """Each call as notifyd.py wrote it (a dict), in order; only those of
        method if given."""
        import json
        try:
            with open(self.log, encoding="utf-8") as f:
                calls = [json.loads(line) for line in f]
        except FileNotFoundError:
            return []
        return [c for c in calls if method is None or c["method"] == method]

    def click(self, id_, action="default"):
        """As a click on notification id_: its action invoked."""
        import dbus
        server = dbus.SessionBus().get_object("org.freedesktop.Notifications",
                                               "/org/freedesktop/Notifications")
        server.Invoke(dbus.UInt32(id_), action, dbus_interface="org.tikovar.e2e")


@contextlib.contextmanager
def notification_server(silent=False):
    """org.freedesktop.Notifications, owned. silent: Notify is never answered."""
    import dbus
    log = tempfile.NamedTemporaryFile("w+", prefix="tikovar-notify-", suffix=".log")
    server = subprocess.Popen([sys.executable, os.path.join(HERE, "notifyd.py"), log.name,
                               *(["--silent"] if silent else [])])
    try:
        bus = dbus.SessionBus()
        wait_for("the notification server",
                 lambda: bus.name_has_owner("org.freedesktop.Notifications"))
        yield NotificationServer(log.name)
    finally:
        end(server)
        log.close()


@contextlib.contextmanager
def weston():
    """A headless weston. Yields the environment that puts Qt on it (see
    Program's platform)."""
    runtime = tempfile.mkdtemp(prefix="tikovar-xdg-")
    os.chmod(runtime, 0o700)
    socket = "tikovar-e2e"
    server = subprocess.Popen(["weston", "--backend=headless-backend.so", f"--socket={socket}",
                               "--idle-time=0"], env=dict(os.environ, XDG_RUNTIME_DIR=runtime),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for("weston", lambda: os.path.exists(os.path.join(runtime, socket)), 10)
        yield {"QT_QPA_PLATFORM": "wayland", "WAYLAND_DISPLAY": socket,
               "XDG_RUNTIME_DIR": runtime}
    finally:
        end(server)
        shutil.rmtree(runtime, ignore_errors=True)


# -- the program's X windows ---------------------------------------------------


def _pid_of(d, window):
    prop = window.get_full_property(d.intern_atom("_NET_WM_PID"), 0)
    return prop.value[0] if prop else None


def program_window(pid):
    """The program's main window while it is shown: a top-level, viewable
    window of the process, of the program's class, that is no pop-up (menus,
    tips and the docked tray icon are override-redirect)."""
    from Xlib import X, error
    d = display()
    for w in d.screen().root.query_tree().children:
        try:
            attrs = w.get_attributes()
            if (attrs.map_state != X.IsViewable or attrs.override_redirect
                    or _pid_of(d, w) != pid):
                continue
            wm_class = w.get_wm_class()
        except error.XError:
            continue  # gone meanwhile
        if wm_class and wm_class[1] == WM_CLASS:
            return w.id
    return None


def managed_windows():
    """The client windows that a window manager manages now (framed, a
    window of its own inside the frame)."""
    from Xlib import Xatom
    d = display()
    prop = d.screen().root.get_full_property(d.intern_atom("_NET_CLIENT_LIST"), Xatom.WINDOW)
    return list(prop.value) if prop else []


def program_windows(pid):
    """The program's top-level windows of its class, mapped or not, as
    (id, viewable): a window exists a moment before it is mapped. Under a
    window manager, the client windows inside its frames too."""
    from Xlib import X, error
    d = display()
    found = []
    candidates = d.screen().root.query_tree().children
    candidates += [d.create_resource_object("window", w) for w in managed_windows()]
    for w in candidates:
        try:
            attrs = w.get_attributes()
            if attrs.override_redirect or _pid_of(d, w) != pid:
                continue
            wm_class = w.get_wm_class()
        except error.XError:
            continue  # gone meanwhile
        if wm_class and wm_class[1] == WM_CLASS:
            found.append((w.id, attrs.map_state == X.IsViewable))
    return list(dict.fromkeys(found))


def send_close(window_id):
    """What a window manager's close box does: the polite request,
    WM_DELETE_WINDOW, sent to the window's client."""
    from Xlib import X, protocol
    d = display()
    window = d.create_resource_object("window", int(window_id))
    window.send_event(protocol.event.ClientMessage(
        window=window, client_type=d.intern_atom("WM_PROTOCOLS"),
        data=(32, [d.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0])),
        event_mask=X.NoEventMask)
    d.flush()


def ask_wm_to_close(window_id):
    """What a pager or a task bar does, and what the window manager's own
    close box comes to: _NET_CLOSE_WINDOW to the root window, after which the
    window manager sends the client WM_DELETE_WINDOW. A window manager
    ignores it for a window that it does not manage."""
    from Xlib import X, protocol
    d = display()
    root = d.screen().root
    window = d.create_resource_object("window", int(window_id))
    # Source 2: a pager, which the window manager obeys without a timestamp.
    root.send_event(protocol.event.ClientMessage(
        window=window, client_type=d.intern_atom("_NET_CLOSE_WINDOW"),
        data=(32, [X.CurrentTime, 2, 0, 0, 0])),
        event_mask=X.SubstructureRedirectMask | X.SubstructureNotifyMask)
    d.flush()


def click_close_box(window_id):
    """A click on the close box of the window manager's frame, which sits at
    the right end of the title bar: the pointer enters the frame, the window
    manager takes the button, and on its release sends WM_DELETE_WINDOW."""
    from Xlib import Xatom
    d = display()
    window = d.create_resource_object("window", int(window_id))
    extents = window.get_full_property(d.intern_atom("_NET_FRAME_EXTENTS"), Xatom.CARDINAL)
    check(extents is not None, "the window manager has not framed the window")
    _, right, top, _ = extents.value
    pos = window.translate_coords(d.screen().root, 0, 0)
    width = window.get_geometry().width
    # The last button's centre: the title bar is square-ish buttons of its height.
    x = -pos.x + width + right - top // 2 - 2
    y = -pos.y - top // 2
    # Without --sync, which waits for a move and so forever when the pointer
    # is there already; the server takes the move before the click anyway.
    xdotool("mousemove", x, y, "click", 1)


def nudge(window_id):
    """An X event for the window's client that asks nothing of it: a property
    of no meaning changes, and the client is told."""
    from Xlib import X, Xatom
    d = display()
    window = d.create_resource_object("window", int(window_id))
    window.change_property(d.intern_atom("_TIKOVAR_E2E_NUDGE"), Xatom.CARDINAL, 32, [1],
                           X.PropModeReplace)
    d.flush()


def window_mapped_or_iconic(window_id):
    """The window is there to be got back: mapped, or iconified by a window manager."""
    d = display()
    w = d.create_resource_object("window", int(window_id))
    if w.get_attributes().map_state != 0:  # viewable, or mapped under an unmapped parent
        return True
    state = w.get_full_property(d.intern_atom("WM_STATE"), 0)
    return state is not None and state.value[0] == 3  # iconic


def shown_menus(pid):
    """Root geometry of the program's mapped pop-ups (override-redirect windows)."""
    from Xlib import Xatom
    d = display()
    pid_atom = d.intern_atom("_NET_WM_PID")
    found = []
    for c in d.screen().root.query_tree().children:
        try:
            prop = c.get_full_property(pid_atom, Xatom.CARDINAL)
            attrs = c.get_attributes()
            g = c.get_geometry()
        except Exception:
            continue
        if prop and prop.value[0] == pid and attrs.map_state != 0 and attrs.override_redirect:
            found.append((g.x, g.y, g.width, g.height))
    return found or None


def _embedded(pid, mapped_only):
    """Root position and size of each of the program's windows that live inside
    another one: its icon docked in a tray."""
    d = display()
    root = d.screen().root
    pid_atom = d.intern_atom("_NET_WM_PID")
    found = []

    def walk(w, depth):
        try:
            children = w.query_tree().children
        except Exception:
            return
        for c in children:
            try:
                prop = c.get_full_property(pid_atom, 0)
                attrs = c.get_attributes()
                if (depth > 0 and prop and prop.value[0] == pid
                        and (attrs.map_state != 0 or not mapped_only)):
                    pos = c.translate_coords(root, 0, 0)
                    found.append((-pos.x, -pos.y, c.get_geometry().width))
            except Exception:
                continue  # gone meanwhile
            walk(c, depth + 1)

    walk(root, 0)
    return found


def embedded_icon(pid):
    """(x, y, size) of the program's icon in the tray, if it is docked."""
    icons = _embedded(pid, mapped_only=False)
    return icons[0] if icons else None


def embedded_icons(pid):
    """Every icon of the program shown in a tray."""
    return _embedded(pid, mapped_only=True)


def set_monitors(*monitors):
    """Splits the X screen into RandR monitors, (name, x, y, width, height) each,
    which Qt takes for screens of their own when it starts; the first shows the
    screen's output and is the primary one. They last as long as the server."""
    from Xlib.ext import randr
    from Xlib.protocol import rq

    # python-xlib's set_monitor cannot pack its MonitorInfo: the same request, flat.
    class SetMonitor(rq.Request):
        _request = rq.Struct(
            rq.Card8("opcode"), rq.Opcode(43), rq.RequestLength(), rq.Window("window"),
            rq.Card32("name"), rq.Bool("primary"), rq.Bool("automatic"),
            rq.LengthOf("outputs", 2), rq.Int16("x"), rq.Int16("y"), rq.Card16("width"),
            rq.Card16("height"), rq.Card32("width_mm"), rq.Card32("height_mm"),
            rq.List("outputs", rq.Card32Obj))

    d = display()
    root = d.screen().root
    outputs = list(randr.get_screen_resources(root).outputs[:1])
    for i, (name, x, y, width, height) in enumerate(monitors):
        SetMonitor(display=d.display, opcode=d.display.get_extension_major(randr.extname),
                   window=root, name=d.intern_atom(name), primary=i == 0, automatic=False,
                   x=x, y=y, width=width, height=height, width_mm=width * 254 // 960,
                   height_mm=height * 254 // 960, outputs=outputs if i == 0 else [])
    d.sync()
    got = [d.get_atom_name(m.name) for m in randr.get_monitors(root, False).monitors]
    check(got == [m[0] for m in monitors], f"the server has the monitors {got}")


def mapped_children(window_id):
    """Root geometry (x, y, width, height) of the mapped X windows inside a
    top-level window."""
    from Xlib import X
    d = display()
    root = d.screen().root
    found = []
    for c in d.create_resource_object("window", int(window_id)).query_tree().children:
        if c.get_attributes().map_state == X.IsUnmapped:
            continue
        g = c.get_geometry()
        pos = c.translate_coords(root, 0, 0)
        found.append((-pos.x, -pos.y, g.width, g.height))
    return found


def screen_colour(x, y):
    """(r, g, b) of one pixel as the X server shows it."""
    from Xlib import X
    raw = display().screen().root.get_image(x, y, 1, 1, X.ZPixmap, 0xFFFFFFFF).data
    return raw[2], raw[1], raw[0]


# -- the program ---------------------------------------------------------------


@dataclasses.dataclass
class Build:
    """The program and the stand-ins preloaded into it."""
    tikovar: str
    fakeserial: str
    fakebell: str
    stallhook: str = None

    @classmethod
    def from_dir(cls, build_dir, stallhook=False):
        b = os.path.abspath(build_dir)
        return cls(tikovar=f"{b}/tikovar", fakeserial=f"{b}/tests/e2e/libfakeserial.so",
                   fakebell=f"{b}/tests/e2e/libfakebell.so",
                   stallhook=f"{b}/tests/e2e/libstallhook.so" if stallhook else None)


class Program:
    """The real binary in a folder of its own, on emulated ports that start
    looped. platform: Qt's platform variables (X11 by default; see weston())."""

    def __init__(self, build, devices=("/dev/ttyS0",), ini=None, cwd=None, lines_dir=None,
                 platform=None):
        self.build = build
        self.dir = tempfile.mkdtemp(prefix="tikovar-e2e-")
        # The program's working folder, where its settings file lives.
        self.cwd = cwd or self.dir
        # The stand-in's control and log files; a benchmark may move them off the
        # disk that the program saves to.
        self.lines_dir = lines_dir or self.dir
        self.devices = devices
        for device in devices:
            self.wire(device, "looped")
        if ini is not None:
            with open(os.path.join(self.cwd, "TIKOVAR.INI"), "wb") as f:
                f.write(ini.encode("utf-8"))
        self.proc = None
        self.window = None
        self.platform = platform or {"QT_QPA_PLATFORM": "xcb"}
        self._tail = ""

    # -- the emulated world -------------------------------------------------

    def name(self, device):
        return os.path.basename(device)

    def wire(self, device, wiring):
        path = os.path.join(self.lines_dir, self.name(device) + ".wiring")
        with open(path + ".tmp", "w") as f:
            f.write(wiring + "\n")
        os.rename(path + ".tmp", path)

    def fault(self, faults, device="/dev/ttyS0"):
        """What the stand-in does to the modem ioctls: "eintr=10", "hang_until=NS" ..."""
        path = os.path.join(self.lines_dir, self.name(device) + ".faults")
        with open(path + ".tmp", "w") as f:
            f.write(faults + "\n")
        os.rename(path + ".tmp", path)

    def events(self, device="/dev/ttyS0"):
        """(ns, what) per line of the device's log: what is 'open', 'close', 0 or 1."""
        path = os.path.join(self.lines_dir, self.name(device) + ".log")
        if not os.path.exists(path):
            return []
        out = []
        with open(path) as f:
            for line in f:
                ns, what = line.split()
                out.append((int(ns), int(what) if what in ("0", "1") else what))
        return out

    def open_attempts(self, device="/dev/ttyS0", since=0, until=None):
        """Times of every open of the device, failed ones too."""
        return [ns for ns, v in self.events(device)
                if isinstance(v, str) and (v == "open" or v.startswith(("openfail=", "statfail=")))
                and ns >= since and (until is None or ns < until)]

    def flips(self, device="/dev/ttyS0", since=0):
        return [(ns, v) for ns, v in self.events(device) if v in (0, 1) and ns >= since]

    def pull_between_ticks(self, wiring, device="/dev/ttyS0"):
        """Changes the wiring well clear of a tick's sampling 1 ms after its change;
        returns the last DTR change before it."""
        seen = len(self.flips(device))
        wait_for("the next DTR change", lambda: len(self.flips(device)) > seen)
        time.sleep(0.05)
        last = self.flips(device)[-1]
        self.wire(device, wiring)
        return last

    def beeps(self, since=0):
        path = os.path.join(self.dir, "beeps.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [int(line) for line in f if int(line) >= since]

    def ini(self):
        with open(os.path.join(self.cwd, "TIKOVAR.INI"), "rb") as f:
            return f.read().decode("ascii")

    # -- the process ------------------------------------------------------------

    def start(self, stderr=subprocess.STDOUT, env_extra=None, wait_window=True):
        check_own_display()
        env = dict(os.environ)
        env.update(self.platform)
        env.update({
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "LD_PRELOAD": ":".join(p for p in (self.build.fakeserial, self.build.fakebell,
                                               self.build.stallhook) if p),
            "FAKESERIAL_DEVICES": ":".join(self.devices),
            "FAKESERIAL_DIR": self.lines_dir,
            "FAKEBELL_LOG": os.path.join(self.dir, "beeps.log"),
        })
        # None takes a variable away, such as the accessibility that every
        # other scenario has on.
        for key, value in (env_extra or {}).items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        self.output = open(os.path.join(self.dir, "output.txt"), "w")
        self.proc = subprocess.Popen([self.build.tikovar], cwd=self.cwd, env=env,
                                     stdout=self.output, stderr=stderr)
        if not wait_window:
            return self

        def window():
            if self.proc.poll() is not None:
                raise Failure(f"the program ended with status {self.proc.returncode}")
            if self.platform.get("QT_QPA_PLATFORM") != "xcb":
                return self.app() is not None  # no X window to look for
            return self.find_window()

        self.window = wait_for("the window", window)
        return self

    def output_text(self):
        with open(os.path.join(self.dir, "output.txt"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def output_tail(self):
        try:
            with open(os.path.join(self.dir, "output.txt")) as f:
                return "".join(f.readlines()[-20:])
        except OSError:
            return self._tail  # kept by stop()

    def find_window(self):
        return program_window(self.proc.pid)

    def visible(self):
        return self.find_window() is not None

    def own_windows(self):
        return program_windows(self.proc.pid)

    def wait_exit(self, timeout=10.0):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._tail = self.output_tail()
        shutil.rmtree(self.dir, ignore_errors=True)

    # -- what the window shows (AT-SPI) ----------------------------------------

    def app(self):
        import pyatspi
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            try:
                if app is not None and app.get_process_id() == self.proc.pid:
                    return app
            except Exception:
                continue
        return None

    def find(self, role, name=None):
        import pyatspi

        def match(acc):
            try:
                return acc.getRoleName() == role and (name is None or acc.name == name)
            except Exception:
                return False

        app = wait_for("the accessibility tree", self.app)
        found = pyatspi.findDescendant(app, match)
        check(found is not None, f"no {role} {name!r} in the window")
        return found

    def status(self):
        return self.find("status bar").getChildAtIndex(0).name

    def status_description(self):
        return self.find("status bar").getChildAtIndex(0).description

    def state(self):
        """The state picture on display: only the one that is on has a name."""
        import pyatspi
        app = wait_for("the accessibility tree", self.app)
        names = {"Stav: OK": "Running", "Stav: zastaveno": "Stopped", "Stav: výstraha": "Alarm"}
        shown = pyatspi.findAllDescendants(app, lambda a: a.name in names)
        return names[shown[0].name] if len(shown) == 1 else None

    def centre(self, role, name):
        import pyatspi
        ext = self.find(role, name).queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return ext.x + ext.width // 2, ext.y + ext.height // 2

    def click(self, role, name):
        x, y = self.centre(role, name)
        xdotool("mousemove", "--sync", x, y, "click", 1)

    def choose_next_port(self, name):
        """The entry below the chosen one in the port list, by the mouse and keys."""
        self.click("combo box", "Sériový port")
        time.sleep(0.3)
        xdotool("key", "Down", "Return")
        wait_for(f"{name} chosen", lambda: self.find("combo box").description == name, 3)

    def wait_status(self, text, timeout=10.0):
        wait_for(f"the status {text!r}", lambda: self.status() == text, timeout)


def intervals_ms(flips):
    return [(b[0] - a[0]) / 1e6 for a, b in zip(flips, flips[1:])]


def check_pulse(flips, period_ms, what):
    check(len(flips) >= 4, f"{what}: too few DTR changes ({len(flips)})")
    levels = [v for _, v in flips]
    check(all(a != b for a, b in zip(levels, levels[1:])), f"{what}: DTR does not alternate")
    median = statistics.median(intervals_ms(flips))
    check(abs(median - period_ms) < 0.05 * period_ms,
          f"{what}: DTR changes every {median:.1f} ms, not {period_ms}")


@dataclasses.dataclass
class CloseOutcome:
    """One close_at_random(): when the close came (ms after the start, and
    whether the window was mapped then), and whether it ended the program; if
    not, whether a second close did."""
    after_ms: float
    mapped: bool
    ended: bool
    second_ended: bool = None
    # The program ended with status 0 and released the port.
    clean: bool = None
    # Asked through the window manager: the window was not managed when the
    # close was due, and the close waited until it was.
    waited_for_wm: bool = False
    # Asked through the window manager, the first close was ignored and the
    # window was not managed right after it: the window manager had let it
    # go (a hide at the same moment), so the request never reached the
    # program. The harness's race, not the program's.
    unmanaged: bool = False
    # Asked through the window manager, the window never was managed within
    # the wait (hidden for good): no close was sent.
    not_sent: bool = False
    # After an ignored close, an X event that asks nothing (a property of the
    # window changed) ended the program: the close had been read but lay
    # undelivered until the next wake-up of the program's loop.
    nudge_ended: bool = None

    @property
    def moment(self):
        state = "mapped" if self.mapped else "not mapped"
        return f"{int(self.after_ms // 500) * 500:>4}+ ms, {state}"


def close_at_random(build, ini, delay, ending=5.0, from_window=False, via_wm=None):
    """Starts the program and, delay seconds later (or as soon as its window
    exists, if later), sends its window the close; a close that has not ended
    the program within `ending` seconds was ignored. from_window: the delay
    counts from the moment the window exists. via_wm, once the window manager
    manages the window: "ask" asks it (_NET_CLOSE_WINDOW), "click" clicks its
    close box; otherwise WM_DELETE_WINDOW goes straight to the client window."""
    prog = Program(build, ini=ini)
    try:
        prog.start(wait_window=False)
        start = time.monotonic()

        def window():
            check(prog.proc.poll() is None, f"the program ended with status "
                  f"{prog.proc.returncode}\n{prog.output_tail()}")
            windows = prog.own_windows()
            return windows[0] if windows else None

        def managed():
            found = window()
            return found if found and found[0] in managed_windows() else None

        def close(window_id):
            if via_wm == "ask":
                ask_wm_to_close(window_id)
            elif via_wm == "click":
                click_close_box(window_id)
            else:
                send_close(window_id)

        if from_window:
            wait_for("the window", window, 30, 0.002)
            start = time.monotonic()
        time.sleep(delay)
        window_id, mapped = wait_for("the window", window, 30, 0.002)
        waited = False
        if via_wm and window_id not in managed_windows():
            waited = True
            try:
                window_id, mapped = wait_for("the window managed", managed, 3, 0.002)
            except Failure:
                outcome = CloseOutcome((time.monotonic() - start) * 1000, mapped, False,
                                       not_sent=True)
                return outcome
        close(window_id)
        outcome = CloseOutcome((time.monotonic() - start) * 1000, mapped, False,
                               waited_for_wm=waited)
        try:
            code = prog.proc.wait(ending)
            outcome.ended = True
            events = prog.events()
            outcome.clean = code == 0 and bool(events) and events[-1][1] == "close"
            return outcome
        except subprocess.TimeoutExpired:
            pass
        if via_wm:
            outcome.unmanaged = window_id not in managed_windows()
        nudge(window_id)
        try:
            prog.proc.wait(ending)
            outcome.nudge_ended = True
            return outcome
        except subprocess.TimeoutExpired:
            outcome.nudge_ended = False
        for window_id, _ in prog.own_windows()[:1]:
            send_close(window_id)
        try:
            prog.proc.wait(ending)
            outcome.second_ended = True
        except subprocess.TimeoutExpired:
            outcome.second_ended = False
        return outcome
    finally:
        prog.stop()
