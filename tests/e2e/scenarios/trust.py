"""Whose [notify] runs: a settings file that others could have written runs
no command, for a member of a shared group folder as for root; the user's own
file in a folder of theirs still does. Real users, through setpriv."""

import os
import shutil
import time

from desktop import OK, check

from . import Skip, scenario
from .service import service

MEMBER, OTHER_MEMBER, GROUP = 1234, 4321, 7777


def as_user(uid, groups=()):
    def wrap(command):
        ids = [f"--reuid={uid}", f"--regid={uid}"]
        ids += [f"--groups={','.join(map(str, groups))}"] if groups else ["--clear-groups"]
        return ["setpriv", *ids, *command]
    return wrap


def recorder(folder):
    """A command that leaves a mark for each event it is run for."""
    path = os.path.join(folder, "heard.sh")
    with open(path, "w") as f:
        f.write('#!/bin/sh\necho "$TIKOVAR_EVENT" >> "$(dirname "$0")/heard.log"\n')
    os.chmod(path, 0o755)
    return path


def ini_with(command):
    return f"[setup]\nCOM_port=1\ninterval=300\n\n[notify]\ncommand={command}\n"


def layout(folder_owner, folder_group, folder_mode, file_owner, file_group, file_mode):
    def prepare(folder):
        for name in os.listdir(folder):
            os.chown(os.path.join(folder, name), file_owner, file_group)
        # What the program writes there: the stand-in's logs, the socket it sends to.
        for name in os.listdir(folder):
            if name.endswith(".sock"):
                os.chmod(os.path.join(folder, name), 0o777)
        ini = os.path.join(folder, "TIKOVAR.INI")
        with open(ini, "r+") as f:
            text = f.read()
            f.seek(0)
            f.write(text.replace("COMMAND", recorder(folder)))
        os.chmod(ini, file_mode)
        os.chown(folder, folder_owner, folder_group)
        os.chmod(folder, folder_mode)
    return prepare


def heard(folder):
    try:
        with open(os.path.join(folder, "heard.log")) as f:
            return f.read().split()
    except FileNotFoundError:
        return []


@scenario(desktop=False)
def trust_notify(run):
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        raise Skip("needs root and setpriv to act as other users")
    cases = [
        # what, folder (owner, group, mode), file (owner, group, mode), user, runs
        ("a member's [notify] in a shared group folder, started by another member",
         (0, GROUP, 0o2775), (OTHER_MEMBER, GROUP, 0o664), as_user(MEMBER, [GROUP]), False),
        ("root in a folder that anyone may write",
         (0, 0, 0o777), (0, 0, 0o644), None, False),
        ("the user's own [notify] in a folder only they may write",
         (MEMBER, MEMBER, 0o755), (MEMBER, MEMBER, 0o644), as_user(MEMBER), True),
    ]
    for what, folder, file, wrap, runs in cases:
        svc = service(run, ini=ini_with("COMMAND"), wrap=wrap,
                      prepare=layout(*folder, *file))
        svc.notify.wait_for(lambda m: m == "READY=1", 10, f"READY=1 ({what})")
        svc.notify.wait_status(OK, 5)
        if runs:
            deadline = time.monotonic() + 5
            while "start" not in heard(svc.dir) and time.monotonic() < deadline:
                time.sleep(0.05)
            check("start" in heard(svc.dir), f"{what}: the command did not run")
        else:
            # The start's event is what a command would have heard first.
            deadline = time.monotonic() + 10
            while "ignored" not in svc.stderr_text() and time.monotonic() < deadline:
                time.sleep(0.05)
            said = [l for l in svc.stderr_text().splitlines() if "ignored" in l]
            check(len(said) == 1 and "[notify] command" in said[0],
                  f"{what}: no one line about the ignored key in {svc.stderr_text()!r}")
            time.sleep(1)
            check(heard(svc.dir) == [], f"{what}: the command ran for {heard(svc.dir)}")
        check(svc.stop() == 0, f"{what}: exit status")
