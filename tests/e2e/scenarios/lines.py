"""The serial line: the pulse, the echo and the alarm, and ports that go away
or do not open."""

import functools
import os
import time

from desktop import ALARM, OK, check, check_pulse, intervals_ms, now_ns, wait_for, xdotool

from . import P, Skip, ask_to_close, check_alarm_beeps, scenario


@scenario
def first_run(run):
    prog = run.program().start()
    wait_for("six DTR changes", lambda: len(prog.flips()) >= 6)
    events = prog.events()
    check(events[0][1] == "open", "the port was not opened first")
    flips = prog.flips()
    check(flips[0][1] == 1, "the first tick did not raise DTR")
    first_ms = (flips[0][0] - events[0][0]) / 1e6
    # Its own delay is load; a tick missed or one too early is a fault.
    check(P - 5 <= first_ms < 2 * P, f"first tick {first_ms:.1f} ms after the open")
    check_pulse(flips, P, "first run")
    check(prog.ini() == "[setup]\nCOM_port=1\ninterval=300\n", f"settings file: {prog.ini()!r}")
    check(prog.status() == OK, f"status {prog.status()!r}")
    check(prog.state() == "Running", f"state {prog.state()}")


@scenario
def cable(run):
    prog = run.program().start()
    wait_for("three DTR changes", lambda: len(prog.flips()) >= 3)
    last_ns, _ = prog.pull_between_ticks("low")
    prog.wait_status(ALARM)
    check(prog.state() == "Alarm", f"state {prog.state()}")
    wait_for("three beeps", lambda: len(prog.beeps()) >= 3, 5)
    # The first tick that raises DTR after the pull is the first wrong echo.
    first_wrong = next(ns for ns, v in prog.flips(since=last_ns + 1) if v == 1)
    check_alarm_beeps(prog.beeps(), first_wrong, 3)

    prog.wire("/dev/ttyS0", "looped")
    back = now_ns()
    prog.wait_status(OK, 3)
    check(prog.state() == "Running", f"state {prog.state()}")
    recovered = now_ns()
    time.sleep(1.2)
    late = [b for b in prog.beeps(since=recovered)]
    check(not late, f"{len(late)} beeps after the echo came back")
    good = prog.flips(since=back)
    check(len(good) >= 2, "the pulse stopped")


@scenario
def replug(run):
    prog = run.program().start()
    wait_for("three DTR changes", lambda: len(prog.flips()) >= 3)
    last_ns, last_level = prog.pull_between_ticks("unplugged")
    pulled = now_ns()
    # Ticks keep their absolute deadlines; a dead line reads as low, so the first
    # wrong echo is the first tick after the pull that would raise DTR.
    first_wrong = last_ns + (2 if last_level == 1 else 1) * P * 1_000_000
    prog.wait_status(ALARM)
    check(prog.state() == "Alarm", f"state {prog.state()}")
    wait_for("two beeps", lambda: len(prog.beeps()) >= 2, 5)
    # first_wrong is reckoned from the last flip's stamp, which carries that
    # tick's own wake-up latency: the alarm may seem a fraction of a ms early.
    check_alarm_beeps(prog.beeps(since=pulled), first_wrong, 2, early_ms=2)
    time.sleep(2.0)

    back = now_ns()
    prog.wire("/dev/ttyS0", "looped")
    attempts = prog.open_attempts(since=pulled, until=back)
    rate = len(attempts) / ((back - pulled) / 1e9)
    check(attempts, "no attempt to open the device again while it was gone")
    check(rate <= 1000 / P + 0.5, f"{rate:.1f} open attempts per second while the device was gone")
    # At most one a tick: a tick late by load brings the next one closer, by as
    # much as it was late; a retry loop brings them together.
    gaps = intervals_ms([(ns, 0) for ns in attempts])
    check(not gaps or min(gaps) >= P / 10, f"open attempts {min(gaps or [0]):.1f} ms apart")

    reopened = wait_for("the device reopened", lambda: next(
        (ns for ns, v in prog.events() if ns >= back and v == "open"), None), 3)
    prog.wait_status(OK, 3)
    check(prog.state() == "Running", f"state {prog.state()}")
    recovered = now_ns()
    wait_for("four DTR changes on the new descriptor",
             lambda: len(prog.flips(since=reopened)) >= 4, 3)
    check_pulse(prog.flips(since=reopened), P, "after the replug")
    time.sleep(1.0)
    check(not prog.beeps(since=recovered + 50_000_000), "beeps after the echo came back")
    events = prog.events()
    opens = sum(1 for _, v in events if v == "open")
    closes = sum(1 for _, v in events if v == "close")
    check(opens - closes == 1, f"{opens} opens against {closes} closes: a descriptor leaked")


@scenario
def denied(run):
    prog = run.program()
    prog.wire("/dev/ttyS0", "denied")
    prog.start()
    prog.wait_status("Chyba při přístupu na defaultní COM!")
    # A port that never opened is not tried again behind the user's back.
    time.sleep(3 * P / 1000)
    attempts = prog.open_attempts()
    check(len(attempts) == 1, f"{len(attempts)} open attempts for a port refused at start-up")
    description = prog.status_description()
    check("/dev/ttyS0" in description and "sudo adduser $USER dialout" in description,
          f"status description {description!r}")
    wait_for("the reason on standard error", lambda: "dialout" in prog.output_text(), 3)
    # The port's own lines; the start-up's line names it too.
    lines = [line for line in prog.output_text().splitlines() if "/dev/ttyS0:" in line]
    check(len(lines) == 1 and "dialout" in lines[0], f"standard error: {lines!r}")

    # Once the port can be opened, Apply clears the reason.
    prog.wire("/dev/ttyS0", "looped")
    xdotool("windowfocus", "--sync", prog.window)
    prog.click("push button", "Použít")
    prog.wait_status(OK, 3)
    check(not prog.status_description(), f"status description {prog.status_description()!r}")


def _denied_line(run, locale, system_text):
    """The line on standard error is English but for the system's text, which
    follows the locale's messages; the window's reason stays Czech."""
    if system_text != "Permission denied" and not os.path.exists(
            "/usr/share/locale/cs/LC_MESSAGES/libc.mo"):
        raise Skip("the C library's Czech messages are not installed")
    prog = run.program()
    prog.wire("/dev/ttyS0", "denied")
    prog.start(env_extra=locale)
    prog.wait_status("Chyba při přístupu na defaultní COM!")
    line = "tikovar: /dev/ttyS0: " + system_text + " (the user is not in the dialout group; " \
        'run "sudo adduser $USER dialout" and log in again)'
    wait_for("the reason on standard error", lambda: "dialout" in prog.output_text(), 3)
    lines = [x for x in prog.output_text().splitlines() if "/dev/ttyS0:" in x]
    check(lines == [line], f"standard error: {lines!r}")
    description = prog.status_description()
    check(description.startswith("/dev/ttyS0: Přístup k portu odepřen"),
          f"status description {description!r}")


# LANGUAGE asks for Czech in both; the C locale has no translations.
for name, locale, system_text in (
        ("denied_line_c", {"LC_ALL": "C", "LANGUAGE": "cs"}, "Permission denied"),
        ("denied_line_czech", {"LC_ALL": "C.UTF-8", "LANGUAGE": "cs"}, "Operace zamítnuta")):
    scenario(functools.partial(_denied_line, locale=locale, system_text=system_text), name=name)


CZECH_DEVICE = "/dev/serial/by-id/usb-Zařízení_Č-if00"


@scenario
def czech_path(run):
    ini = f"[setup]\nCOM_port=1\ninterval={P}\n\n[ports]\nCOM1={CZECH_DEVICE}\n"
    prog = run.program(devices=(CZECH_DEVICE,), ini=ini).start()
    wait_for("four DTR changes", lambda: len(prog.flips(CZECH_DEVICE)) >= 4, 5)
    check(prog.events(CZECH_DEVICE)[0][1] == "open", "the device was not opened first")
    check(prog.status() == OK, f"status {prog.status()!r}")


@scenario
def linked_path(run):
    """[ports] names a link to the device, as /dev/serial/by-id has them: the
    link is followed to a serial port of the tty class, and opened."""
    prog = run.program(devices=(CZECH_DEVICE,))
    link = os.path.join(prog.cwd, "adapter")
    os.symlink(CZECH_DEVICE, link)
    with open(os.path.join(prog.cwd, "TIKOVAR.INI"), "w", encoding="utf-8") as f:
        f.write(f"[setup]\nCOM_port=1\ninterval={P}\n\n[ports]\nCOM1={link}\n")
    prog.start()
    wait_for("four DTR changes", lambda: len(prog.flips(CZECH_DEVICE)) >= 4, 5)
    check(prog.events(CZECH_DEVICE)[0][1] == "open", "the device was not opened first")
    check(prog.status() == OK, f"status {prog.status()!r}")


@scenario
def interrupted_ioctls(run):
    """Signals that interrupt one modem ioctl in ten: each is made again at
    once, and no wrong echo, let alone an alarm, comes of them."""
    prog = run.program().start()
    wait_for("two DTR changes", lambda: len(prog.flips()) >= 2)
    started = now_ns()
    prog.fault("eintr=10")
    time.sleep(20)
    prog.fault("")
    faults = [ns for ns, v in prog.events() if v == "fault=EINTR" and ns >= started]
    check(len(faults) >= 10, f"only {len(faults)} interrupted ioctls in 20 s")
    check(prog.status() == OK, f"status {prog.status()!r}")
    check(prog.state() == "Running", f"state {prog.state()}")
    # Every echo the program read was the level it had just driven.
    level, wrong = None, 0
    for ns, v in prog.events():
        if v in (0, 1):
            level = v
        elif v in ("dsr=0", "dsr=1") and ns >= started and level is not None:
            wrong += v != f"dsr={level}"
    check(wrong == 0, f"{wrong} wrong echoes")
    check_pulse(prog.flips(since=started), P, "with interrupted ioctls")


HUNG = "Port neodpovídá ..."


def _hang(prog, seconds):
    """Every modem ioctl from now on blocks until `seconds` from now; returns
    that moment once the pulse's thread is in one."""
    asked = now_ns()
    until = time.monotonic_ns() + int(seconds * 1e9)
    prog.fault(f"hang_until={until}")
    wait_for("an ioctl hung", lambda: any(
        ns >= asked and v.startswith("hang=T") for ns, v in prog.events() if isinstance(v, str)), 3)
    return until


@scenario
def hung_ioctl(run):
    """A USB device whose driver hangs an ioctl for 8 s: Apply comes back
    within its second, says so, and shows its outcome once the call returns;
    closing during a hang ends the program within its second too."""
    prog = run.program().start()
    wait_for("three DTR changes", lambda: len(prog.flips()) >= 3)
    until = _hang(prog, 8)
    xdotool("windowfocus", "--sync", prog.window)
    clicked = time.monotonic()
    prog.click("push button", "Použít")
    # Within the hang, which Apply must not wait out; its exact second is
    # checked on virtual time, the rest here is the desktop's load.
    prog.wait_status(HUNG, 6)
    answered = time.monotonic() - clicked
    check(answered < 1.0 + 3.0, f"Apply came back after {answered:.2f} s")
    check(time.monotonic_ns() < until, "the hang ended before Apply came back")
    # The outcome once the driver answers, and the pulse going on after it.
    prog.wait_status(OK, (until - time.monotonic_ns()) / 1e9 + 3)
    check(time.monotonic_ns() >= until, "Apply's outcome came before the hang ended")
    resumed = now_ns()
    wait_for("DTR changes after the hang", lambda: len(prog.flips(since=resumed)) >= 3, 3)

    until = _hang(prog, 8)
    asked = time.monotonic()
    ask_to_close(prog)
    code = prog.wait_exit(8)
    ended = time.monotonic() - asked
    check(code == 0, f"exit status {code}")
    check(ended < 1.0 + 3.0, f"closing took {ended:.2f} s")
    check(time.monotonic_ns() < until, "the program ended only after the hang")
