"""How the program starts and ends: the command line, the close box, signals
at any moment, and a standard error that nobody reads."""

import contextlib
import functools
import os
import random
import secrets
import shutil
import signal
import subprocess
import tempfile

import desktop
from desktop import ALARM, OK, Failure, check, wait_for

from . import ask_to_close, check_closed, check_released, scenario


def _free_x_display():
    """A display name that no X server has, nor a socket left behind."""
    for n in range(999, 100, -1):
        if not any(os.path.exists(p) for p in (f"/tmp/.X11-unix/X{n}", f"/tmp/.X{n}-lock")):
            return f":{n}"
    raise Failure("no free X display number")


@contextlib.contextmanager
def _refusing_x_server():
    """An Xvfb that lets in only the holders of a cookie; yields its display."""
    folder = tempfile.mkdtemp(prefix="tikovar-e2e-auth-")
    cookies = os.path.join(folder, "cookies")
    subprocess.run(["xauth", "-q", "-f", cookies, "add", ":0", ".", secrets.token_hex(16)],
                   check=True, capture_output=True)
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-auth", cookies,
                               "-nolisten", "tcp"], pass_fds=(write_end,),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    try:
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        check(number, "the refusing Xvfb did not start")
        yield ":" + number
    finally:
        desktop.end(server)
        shutil.rmtree(folder, ignore_errors=True)


@scenario
def command_line(run):
    # No display, and every serial device emulated: an open would show in a log.
    folder = tempfile.mkdtemp(prefix="tikovar-e2e-")
    try:
        ini = os.path.join(folder, "TIKOVAR.INI")
        with open(ini, "w") as f:
            f.write("[setup]\nCOM_port=1\ninterval=300\n")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update({
            "QT_QPA_PLATFORM": "xcb",
            "LD_PRELOAD": run.build.fakeserial,
            "FAKESERIAL_DEVICES": ":".join(f"/dev/ttyS{i}" for i in range(4)),
            "FAKESERIAL_DIR": folder,
        })
        cases = [(["--help"], "Usage: tikovar"), (["-h"], "Usage: tikovar"),
                 (["--version"], "tikovar "), (["-v"], "tikovar "),
                 (["--bogus", "--version", "--help"], "tikovar ")]
        for argv, start in cases:
            r = subprocess.run([run.build.tikovar, *argv], cwd=folder, env=env,
                               capture_output=True, text=True, timeout=30)
            check(r.returncode == 0, f"{argv}: status {r.returncode}, {r.stderr!r}")
            check(r.stdout.startswith(start), f"{argv}: printed {r.stdout!r}")
            check(r.stderr == "", f"{argv}: wrote to standard error: {r.stderr!r}")
        # A mistyped option is an error with the usage line, not a window.
        for argv in (["--servce"], ["--bogus=1", "-platform", "xcb"]):
            r = subprocess.run([run.build.tikovar, *argv], cwd=folder, env=env,
                               capture_output=True, text=True, timeout=30)
            check(r.returncode == 2, f"{argv}: status {r.returncode}, {r.stderr!r}")
            check(r.stderr.startswith(f"tikovar: unrecognized option '{argv[0]}'\nUsage: tikovar"),
                  f"{argv}: said {r.stderr!r}")
            check(r.stdout == "", f"{argv}: printed {r.stdout!r}")

        # No desktop to open the window on: one line that names the display, and
        # status 1, where Qt would abort.
        runtime = tempfile.mkdtemp(prefix="tikovar-e2e-xdg-")
        free = _free_x_display()
        with _refusing_x_server() as refusing:
            displays = [
                ("no display", {}, "DISPLAY"),
                ("no X server", {"DISPLAY": free}, free),
                ("a refusing X server", {"DISPLAY": refusing, "XAUTHORITY": os.devnull},
                 refusing),
                ("no compositor", {"WAYLAND_DISPLAY": "wayland-tikovar",
                                   "XDG_RUNTIME_DIR": runtime}, "wayland-tikovar"),
            ]
            for what, extra, name in displays:
                desk = {k: v for k, v in env.items() if k != "QT_QPA_PLATFORM"}
                desk.update(extra)
                r = subprocess.run([run.build.tikovar], cwd=folder, env=desk,
                                   capture_output=True, text=True, timeout=30)
                check(r.returncode == 1, f"{what}: status {r.returncode}, {r.stderr!r}")
                lines = r.stderr.splitlines()
                check(len(lines) == 1 and name in lines[0] and "tikovar --service" in lines[0],
                      f"{what}: said {r.stderr!r}")
                check(r.stdout == "", f"{what}: printed {r.stdout!r}")
        shutil.rmtree(runtime, ignore_errors=True)
        logs = [n for n in os.listdir(folder) if n.endswith(".log")]
        check(not logs, f"a port was touched: {logs}")
        with open(ini) as f:
            check(f.read() == "[setup]\nCOM_port=1\ninterval=300\n", "the settings file changed")
        check(sorted(os.listdir(folder)) == ["TIKOVAR.INI"], f"files made: {os.listdir(folder)}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


@scenario
def close(run):
    prog = run.program().start()
    wait_for("two DTR changes", lambda: len(prog.flips()) >= 2)
    ask_to_close(prog)
    check_closed(prog)


@scenario
def random_closes(run):
    # The close box at random moments of the start-up, before the window is
    # mapped too, shown and hidden at start, with the LEDs on: the first close
    # must end the program. bench/closes.py runs the same for longer.
    run.server(desktop.tray())
    seed = secrets.randbits(32)
    rng = random.Random(seed)
    for i in range(40):
        hide = i % 2
        ini = f"[setup]\nCOM_port=1\ninterval=100\nwatching=1\nhide_on_start={hide}\n"
        outcome = desktop.close_at_random(run.build, ini, rng.uniform(0, 1.5))
        what = (f"close {i + 1} (seed {seed}), {outcome.after_ms:.0f} ms after the start, "
                f"{'hidden at start' if hide else 'shown'}, window "
                f"{'mapped' if outcome.mapped else 'not mapped'}")
        check(outcome.ended, f"{what}: ignored; a second close "
              f"{'ended' if outcome.second_ended else 'did not end'} the program")
        check(outcome.clean, f"{what}: the program did not end cleanly")


# -- a signal at two moments: each yields with the program there, and checks
# what it left behind once it has ended.

@contextlib.contextmanager
def _pulsing(prog):
    prog.start()
    wait_for("two DTR changes", lambda: len(prog.flips()) >= 2)
    yield
    check_released(prog)


@contextlib.contextmanager
def _inside_the_open(prog):
    # The stand-in reads the wiring at the open: a FIFO there holds the start-up
    # inside the port's open, as a slow device would, before the window exists.
    wiring = os.path.join(prog.dir, "ttyS0.wiring")
    os.remove(wiring)
    os.mkfifo(wiring)
    prog.start(wait_window=False)

    def reader_waiting():
        check(prog.proc.poll() is None, f"the program ended with status {prog.proc.returncode}")
        try:
            return os.open(wiring, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            return None

    writer = wait_for("the program reading its settings", reader_waiting)
    try:
        yield
    finally:
        os.close(writer)
    left = sorted(f for f in os.listdir(prog.dir) if f.startswith("TIKOVAR"))
    check(left == ["TIKOVAR.INI"], f"files left behind: {left}")


def _ends_on_signals(run, moment):
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        prog = run.program()
        try:
            with moment(prog):
                prog.proc.send_signal(sig)
                code = prog.wait_exit()
                check(code == 0, f"exit status {code}")
        except desktop.Failure as e:
            raise desktop.Failure(f"{sig.name}: {e}") from None


for name, moment in (("signals", _pulsing), ("early_signals", _inside_the_open)):
    scenario(functools.partial(_ends_on_signals, moment=moment), name=name)


@scenario
def dead_stderr(run):
    prog = run.program()
    # A launcher's log that has gone away: the reader closed before the first write.
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        prog.start(stderr=write_end, env_extra={"FAKEBELL_STDERR": "1"})
    finally:
        os.close(write_end)
    wait_for("two DTR changes", lambda: len(prog.flips()) >= 2)
    prog.pull_between_ticks("low")
    prog.wait_status(ALARM)
    wait_for("four beeps", lambda: len(prog.beeps()) >= 4, 5)
    check(prog.proc.poll() is None, f"the program ended with status {prog.proc.returncode}")
    prog.wire("/dev/ttyS0", "looped")
    prog.wait_status(OK, 3)
    prog.proc.send_signal(signal.SIGTERM)
    check_closed(prog)
