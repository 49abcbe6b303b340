"""Settings in the window and in TIKOVAR.INI: Apply, "Použít jako default", a
save that the disk refuses, and one that hangs on a share."""

import contextlib
import functools
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import time

from desktop import HERE, OK, check, check_pulse, intervals_ms, now_ns, wait_for, xdotool

from . import Skip, ask_to_close, check_released, scenario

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


class _Share:
    """A folder on slowfs.py: its next fsync of the settings file hangs when
    asked, or every call for a while (hang)."""

    def __init__(self, folder, control):
        self.folder = folder
        self.control = control

    def hang_next_save(self, seconds, outcome):
        """outcome: "ok", or "eio" for a save that fails once the share answers."""
        path = os.path.join(self.control, "stall")
        with open(path + ".tmp", "w") as f:
            f.write(f"{seconds} {outcome}\n")
        os.rename(path + ".tmp", path)

    def hang(self, seconds, settings=False):
        """From the next call on, the share answers nothing for this long; the
        settings file's calls too when settings is set."""
        path = os.path.join(self.control, "hang")
        with open(path + ".tmp", "w") as f:
            f.write(f"{seconds}{' settings' if settings else ''}\n")
        os.rename(path + ".tmp", path)

    def moments(self, what):
        """Every time the log says what ("stalled", "returned", "hung",
        "answers"), CLOCK_MONOTONIC ns, in order."""
        try:
            with open(os.path.join(self.control, "log")) as f:
                return [int(ns) for ns, w in (line.split() for line in f) if w == what]
        except FileNotFoundError:
            return []

    def moment(self, what):
        """When the hang began ("stalled") or ended ("returned"), CLOCK_MONOTONIC ns."""
        return next(iter(self.moments(what)), None)


@contextlib.contextmanager
def _hanging_share():
    """A FUSE file system, mounted for the scenario, that stands for a network
    share which stops answering."""
    if importlib.util.find_spec("fuse") is None:
        raise Skip("python3-fuse is not installed")
    if not os.path.exists("/dev/fuse"):
        raise Skip("no /dev/fuse: FUSE file systems cannot be mounted here")
    base = tempfile.mkdtemp(prefix="tikovar-e2e-share-")
    backing, mount, control = (os.path.join(base, n) for n in ("backing", "mount", "control"))
    for folder in (backing, mount, control):
        os.mkdir(folder)
    errors = open(os.path.join(control, "slowfs.txt"), "w+")
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "slowfs.py"), backing, mount,
                             control], stdout=errors, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 10
        while not os.path.ismount(mount):
            if proc.poll() is not None or time.monotonic() > deadline:
                errors.seek(0)
                raise Skip("a FUSE file system cannot be mounted here: "
                           + (errors.read().strip() or f"slowfs.py exited with {proc.poll()}"))
            time.sleep(0.05)
        yield _Share(mount, control)
    finally:
        for how in (["umount"], ["umount", "--lazy"]):
            if os.path.ismount(mount):
                subprocess.run([*how, mount], check=False, capture_output=True)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        errors.close()
        shutil.rmtree(base, ignore_errors=True)


STALL_S = 8
PULSE_MS = 100


def _save_to_a_hanging_share(run, outcome):
    import pyatspi
    share = run.server(_hanging_share())
    ini = f"[setup]\nCOM_port=1\ninterval={PULSE_MS}\n[other]\nkeep=me\n"
    prog = run.program(ini=ini, cwd=share.folder).start()
    prog.wait_status(OK)
    wait_for("ten DTR changes", lambda: len(prog.flips()) >= 10)
    before = prog.ini()

    def saving_enabled():
        button = prog.find("push button", "Použít jako default")
        return button.getState().contains(pyatspi.STATE_ENABLED)

    share.hang_next_save(STALL_S, outcome)
    clicked = now_ns()
    prog.click("push button", "Použít jako default")
    stalled = wait_for("the save to reach the share", lambda: share.moment("stalled"), 5)
    # Past the pulse's guard (5 s at this pulse): the window must still answer.
    time.sleep(6)
    early = share.moment("returned")
    enabled_while_saving = saving_enabled()
    status_while_saving = prog.status()
    returned = wait_for("the save to return", lambda: share.moment("returned"), STALL_S + 5)

    # The pulse throughout, from the reopen that Apply made to the first DTR
    # change after the save returned: a pulse held meanwhile shows as a long gap.
    reopened = next(ns for ns, v in prog.events() if ns >= clicked and v == "open")
    wait_for("a DTR change after the save", lambda: prog.flips(since=returned), 5)
    after = prog.flips(since=returned)[0]
    flips = [f for f in prog.flips(since=reopened) if f[0] <= after[0]]
    longest = max(intervals_ms([(reopened, None)] + flips))
    expected = (after[0] - reopened) / 1e6 / PULSE_MS
    print(f"save that hung {(returned - stalled) / 1e9:.2f} s on the share, then {outcome}: "
          f"longest half period {longest:.1f} ms at P = {PULSE_MS} ms, "
          f"{len(flips)} DTR changes of {expected:.1f}")
    check_pulse(flips, PULSE_MS, "while the save hung")
    check(longest < PULSE_MS + 50, f"a half period of {longest:.1f} ms while the save hung")
    check(abs(len(flips) - expected) <= 1, f"{len(flips)} DTR changes of {expected:.1f}")

    check(early is None, "the share answered early")
    check(not enabled_while_saving, "saving enabled while a save runs")
    check(status_while_saving == OK, f"status {status_while_saving!r} while the save runs")
    if outcome == "ok":
        wait_for("saving enabled again", saving_enabled, 5)
        check(prog.status() == OK, f"status {prog.status()!r} after the save")
        saved = prog.ini()
        check(saved == f"[setup]\nCOM_port=1\ninterval={PULSE_MS}\nwatching=0\nsnd_warning=1\n"
              "hide_on_start=0\n[other]\nkeep=me\n", f"settings file: {saved!r}")
    else:
        prog.wait_status(INI_WRITE_FAILED, 5)
        check(not saving_enabled(), "saving enabled after a failed save")
        check(prog.ini() == before, "the settings file changed")
    check(sorted(os.listdir(share.folder)) == ["TIKOVAR.INI"],
          f"left in the folder: {sorted(os.listdir(share.folder))}")


for _outcome, _name in (("ok", "save_to_hanging_share"), ("eio", "failed_save_to_hanging_share")):
    scenario(functools.partial(_save_to_a_hanging_share, outcome=_outcome), name=_name)


@scenario
def close_during_hanging_save(run):
    share = run.server(_hanging_share())
    ini = f"[setup]\nCOM_port=1\ninterval={PULSE_MS}\n"
    prog = run.program(ini=ini, cwd=share.folder).start()
    prog.wait_status(OK)
    before = prog.ini()
    share.hang_next_save(STALL_S, "ok")
    prog.click("push button", "Použít jako default")
    wait_for("the save to reach the share", lambda: share.moment("stalled"), 5)
    asked = now_ns()
    ask_to_close(prog)
    # Closing waits 3 s for the save, then lets it be: the window goes and the
    # port is released while the share still hangs.
    wait_for("the window to go", lambda: not prog.visible(), 5)
    gone = now_ns()
    wait_for("the port released", lambda: prog.events()[-1][1] == "close", 1)
    check(share.moment("returned") is None, "the share answered before the window went")
    print(f"window gone {(gone - asked) / 1e9:.2f} s after the close, with the save hung")
    check(gone - asked >= 2.9e9, "closing did not wait for the save")
    # A thread inside a request to the share ends only when the share answers.
    code = prog.wait_exit(STALL_S + 5)
    check(code == 0, f"exit status {code}")
    check_released(prog)
    check("the save had not returned when the program ended" in prog.output_text(),
          "the save left behind was not logged")
    saved = "watching=0\nsnd_warning=1\nhide_on_start=0\n"
    check(prog.ini() in (before, before + saved), f"settings file: {prog.ini()!r}")


@scenario
def lock_at_start(run):
    """Another program keeps the folder flocked for 3.5 s as the program starts
    (anyone who may read the folder can): the file's COM2 and 500 ms run, saving
    stays on, and the start-up's write-back is done once the lock is free."""
    import fcntl
    import pyatspi
    ini = "[setup]\nCOM_port=2\ninterval=500\nwatching=0\nsnd_warning=1\nhide_on_start=0\n"
    prog = run.program(devices=("/dev/ttyS0", "/dev/ttyS1"), ini=ini)
    holder = subprocess.Popen(["flock", "-x", prog.cwd, "sleep", "3.5"])
    run.ending.callback(holder.kill)

    def held():
        fd = os.open(prog.cwd, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
            return False
        except BlockingIOError:
            return True
        finally:
            os.close(fd)

    wait_for("the folder locked", held, 5)
    inode = os.stat(os.path.join(prog.cwd, "TIKOVAR.INI")).st_ino
    prog.start()
    wait_for("COM2 pulsing", lambda: len(prog.flips("/dev/ttyS1")) >= 4)
    check_pulse(prog.flips("/dev/ttyS1"), 500, "on COM2 while the folder is locked")
    check(not prog.events("/dev/ttyS0"), "COM1 was opened")
    prog.wait_status(OK)
    button = prog.find("push button", "Použít jako default")
    check(button.getState().contains(pyatspi.STATE_ENABLED), "saving is off")
    holder.wait()
    wait_for("the write-back after the lock",
             lambda: "written now that the lock is free" in prog.output_text(), 5)
    # It changes nothing, so the file is not rewritten.
    check(os.stat(os.path.join(prog.cwd, "TIKOVAR.INI")).st_ino == inode,
          "the file was replaced by a write that changed nothing")
    check(prog.ini() == ini, f"settings file: {prog.ini()!r}")
    check(prog.find("push button", "Použít jako default").getState().contains(
        pyatspi.STATE_ENABLED), "saving is off after the write-back")
