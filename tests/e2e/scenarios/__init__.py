"""The scenarios, by concern, one module each. A scenario is a function of a
Run, registered by @scenario under its name (the ctest name is e2e.NAME);
every module in this folder is loaded, so a new module needs no list."""

import contextlib
import importlib
import os
import pkgutil
import shutil
import tempfile

from desktop import Failure, Program, check, send_close

P = 300  # ms, the default pulse length
BEEP_MS = 500  # the alarm's beeps
SCENARIOS = {}
# Those that run with no X server, no accessibility bus and no DISPLAY: the
# service, as systemd starts it.
HEADLESS = set()


class Skip(Exception):
    """The scenario cannot run here; ctest counts it as skipped."""


def scenario(body=None, *, name=None, desktop=True):
    """Registers body as the scenario `name` (the function's name by default).
    Used bare (@scenario), as @scenario(desktop=False) for one that needs no
    desktop, or as scenario(body, name=...) for a table of cases."""
    if body is None:
        return lambda b: scenario(b, name=name, desktop=desktop)
    name = name or body.__name__
    if name in SCENARIOS:
        raise ValueError(f"two scenarios named {name}")
    SCENARIOS[name] = body
    if not desktop:
        HEADLESS.add(name)
    return body


def needs_desktop(name):
    return name not in HEADLESS


class Run:
    """What a scenario gets: the build, the X server (None for one that needs
    no desktop), the servers and programs it starts, which all end with it,
    each program before the servers it came after. A failure shows the
    programs' output."""

    def __init__(self, build, x_server):
        self.build = build
        self.x_server = x_server
        self.programs = []
        self.ending = contextlib.ExitStack()

    def server(self, starter):
        """Enters one of desktop's starters (a context manager) for the rest of
        the scenario; returns what it yields."""
        return self.ending.enter_context(starter)

    def program(self, **options):
        prog = Program(self.build, **options)
        return self.adopt(prog, prog.stop)

    def adopt(self, prog, end):
        """Ends prog with the scenario (by calling end) and shows its
        output_tail() on a failure."""
        self.programs.append(prog)
        self.ending.callback(end)
        return prog

    def folder(self):
        """A folder of the scenario's own, removed when it ends."""
        path = tempfile.mkdtemp(prefix="tikovar-e2e-")
        self.ending.callback(shutil.rmtree, path, ignore_errors=True)
        return path

    def outputs(self):
        if len(self.programs) == 1:
            return f"\n--- the program's output:\n{self.programs[0].output_tail()}"
        return "".join(f"\n--- the output of program {i} of {len(self.programs)}:\n"
                       f"{prog.output_tail()}" for i, prog in enumerate(self.programs, 1))


def ask_to_close(prog):
    """What the close box does: the window manager's polite request."""
    send_close(prog.window)


def check_closed(prog):
    """The program ends on its own, and well."""
    code = prog.wait_exit()
    check(code == 0, f"exit status {code}")
    check_released(prog)


def check_released(prog):
    """What an ended program leaves: the port released, the settings file there."""
    check(prog.events()[-1][1] == "close", "the port was not released")
    check(os.path.exists(os.path.join(prog.cwd, "TIKOVAR.INI")), "no settings file")


def check_alarm_beeps(beeps, first_wrong_ns, count, early_ms=0.0):
    """The alarm's first beeps: one 5 x P after the first wrong echo, then one
    every 500 ms, each as the pulse timed it plus the window's delay in sounding
    it. A delay shorter than a pulse length is the machine's load; a beep a
    pulse early or late, or one missing, is a fault. early_ms allows for a
    first_wrong_ns reckoned rather than read off its flip."""
    check(len(beeps) >= count, f"{len(beeps)} beeps, not {count}")
    alarm_ns = first_wrong_ns + 5 * P * 1_000_000
    for i, beep in enumerate(beeps[:count]):
        late = (beep - alarm_ns) / 1e6 - i * BEEP_MS
        check(-early_ms <= late < P, f"beep {i + 1} {late:+.1f} ms off its time "
              f"(5 x P after the first wrong echo, then every {BEEP_MS} ms)")


def load():
    """Imports every module here; returns the scenarios by name."""
    for module in sorted(m.name for m in pkgutil.iter_modules(__path__)):
        importlib.import_module(f"{__name__}.{module}")
    return SCENARIOS


def run(name, build, x_server):
    r = Run(build, x_server)
    with r.ending:
        try:
            SCENARIOS[name](r)
        except Failure as e:
            raise Failure(f"{e}{r.outputs()}") from None
