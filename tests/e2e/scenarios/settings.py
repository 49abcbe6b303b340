"""Settings in the window and in TIKOVAR.INI: Apply, "Použít jako default", and
a save that the disk refuses."""

import contextlib
import os
import subprocess
import tempfile

from desktop import OK, check, check_pulse, now_ns, wait_for, xdotool

from . import Skip, scenario

INI_WRITE_FAILED = "Chyba při zápisu do INI souboru!"


@scenario
def apply(run):
    prog = run.program(devices=("/dev/ttyS0", "/dev/ttyS1")).start()
    wait_for("two DTR changes", lambda: len(prog.flips()) >= 2)
    xdotool("windowfocus", "--sync", prog.window)

    # A new pulse length, typed and applied with Enter.
    prog.click("text", "Délka impulzu")
    xdotool("key", "--clearmodifiers", "ctrl+a")
    xdotool("type", "--delay", 20, "500")
    applied = now_ns()
    xdotool("key", "Return")
    reopened = wait_for("the port reopened", lambda: next(
        (ns for ns, v in prog.events() if ns >= applied and v == "open"), None))
    # The emulated line starts low at the open, without a log line: count from there.
    wait_for("five DTR changes at 500 ms", lambda: len(prog.flips(since=reopened)) >= 5)
    check_pulse(prog.flips(since=reopened), 500, "after Apply")
    check(prog.status() == OK, f"status {prog.status()!r}")
    check(prog.ini() == "[setup]\nCOM_port=1\ninterval=300\n", "Apply wrote the settings file")

    # COM2 from the list, then "Použít jako default" with the mouse.
    prog.choose_next_port("COM2")
    saved = now_ns()
    prog.click("push button", "Použít jako default")
    wait_for("COM2 pulsing", lambda: len(prog.flips("/dev/ttyS1", since=saved)) >= 4)
    check(prog.events()[-1][1] == "close", "COM1 was not released")
    check_pulse(prog.flips("/dev/ttyS1", since=saved), 500, "on COM2")
    check(prog.ini() == "[setup]\nCOM_port=2\ninterval=500\nwatching=0\nsnd_warning=1\n"
          "hide_on_start=0\n", f"settings file: {prog.ini()!r}")


@contextlib.contextmanager
def _small_disk():
    """A 64 KB tmpfs, mounted for the scenario."""
    mount = tempfile.mkdtemp(prefix="tikovar-e2e-disk-")
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0755", "tikovar-e2e", mount],
                       capture_output=True, text=True)
    if r.returncode != 0:
        os.rmdir(mount)
        raise Skip("a small tmpfs cannot be mounted here (needs root or CAP_SYS_ADMIN): "
                   + (r.stderr.strip() or f"mount exited with {r.returncode}"))
    try:
        yield mount
    finally:
        subprocess.run(["umount", mount], check=False)
        os.rmdir(mount)


@scenario
def full_disk(run):
    import pyatspi
    mount = run.server(_small_disk())
    # Larger than one page, so that its replacement cannot fit in the last one.
    notes = "".join(f"note{i}={'n' * 60}\n" for i in range(100))
    ini = "[setup]\nCOM_port=1\ninterval=300\n[notes]\n" + notes
    prog = run.program(devices=("/dev/ttyS0", "/dev/ttyS1"), ini=ini, cwd=mount).start()
    wait_for("two DTR changes", lambda: len(prog.flips()) >= 2)
    before = prog.ini()
    check(len(before) > 4096, "the settings file fits in one page")
    # Fill the disk up to its last page, after the start-up's own write.
    st = os.statvfs(prog.cwd)
    with open(os.path.join(prog.cwd, "filler"), "wb") as f:
        f.write(b"\0" * (st.f_bavail * st.f_frsize - st.f_frsize))
    st = os.statvfs(prog.cwd)
    check(st.f_bavail == 1, f"{st.f_bavail} pages free, not one")

    prog.choose_next_port("COM2")
    saved = now_ns()
    prog.click("push button", "Použít jako default")
    prog.wait_status(INI_WRITE_FAILED, 5)
    check(prog.ini() == before, "the settings file changed")
    check(sorted(os.listdir(prog.cwd)) == ["TIKOVAR.INI", "filler"],
          f"left in the folder: {sorted(os.listdir(prog.cwd))}")
    button = prog.find("push button", "Použít jako default")
    check(not button.getState().contains(pyatspi.STATE_ENABLED), "saving still enabled")
    # Why, on the button and in one line of the log.
    why = (f"Nastavení nelze uložit: na disku se souborem {prog.cwd}/TIKOVAR.INI "
           "není místo.")
    check(button.description == why, f"the button says {button.description!r}")
    said = [line for line in prog.output_text().splitlines() if "TIKOVAR.INI" in line]
    check(len(said) == 1 and "not saved" in said[0], f"the log says {said}")
    # Apply itself went through: COM2 pulses.
    wait_for("COM2 pulsing", lambda: len(prog.flips("/dev/ttyS1", since=saved)) >= 3)
