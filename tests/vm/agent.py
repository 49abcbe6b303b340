#!/usr/bin/python3
"""The guest's end of the test tier: runs the host's commands, one at a time,
read as JSON lines from a virtio-serial port, and answers each with its exit
status and output. Started by systemd in the guest (tikovar-vm-agent.service)."""

import glob
import json
import os
import subprocess
import time

PORT_NAME = "org.tikovar.vm.agent"


def port_path():
    # The kernel names the port vportNpM; its name is in sysfs, with no udev needed.
    while True:
        for name_file in glob.glob("/sys/class/virtio-ports/*/name"):
            with open(name_file) as f:
                if f.read().strip() == PORT_NAME:
                    return "/dev/" + os.path.basename(os.path.dirname(name_file))
        time.sleep(0.1)


def run(request):
    try:
        done = subprocess.run(request["cmd"], input=request.get("input", "").encode(),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=request.get("timeout", 60))
        return {"rc": done.returncode, "out": done.stdout.decode(errors="replace"),
                "err": done.stderr.decode(errors="replace")}
    except subprocess.TimeoutExpired as e:
        return {"rc": None, "out": (e.stdout or b"").decode(errors="replace"),
                "err": f"timed out after {e.timeout} s"}
    except OSError as e:
        return {"rc": None, "out": "", "err": str(e)}


def main():
    fd = os.open(port_path(), os.O_RDWR)
    buf = b""
    while True:
        chunk = os.read(fd, 65536)
        if not chunk:
            # No host on the other end: it comes back with the next scenario.
            time.sleep(0.1)
            continue
        buf += chunk
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            request = json.loads(line)
            if request.get("clock"):
                # The guest's CLOCK_MONOTONIC now, with no process start in between.
                answer = {"rc": 0, "out": repr(time.monotonic()), "err": ""}
            else:
                answer = run(request)
            answer["id"] = request["id"]
            data = (json.dumps(answer) + "\n").encode()
            while data:
                data = data[os.write(fd, data):]


if __name__ == "__main__":
    main()
