"""A QEMU guest on Debian's own kernel, with this machine's root file system
read-only below a tmpfs, real systemd as PID 1, and real serial hardware
emulated below the kernel: an FTDI adapter on USB and a second 16550 UART,
whose modem lines end in libfakeserial.so, preloaded into QEMU.

The guest lives longer than one test: `boot()` starts it and leaves it
running, `Guest(state)` reaches it again from a later process through the
files in the state folder, `halt()` ends it."""

import glob
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
QEMU = shutil.which("qemu-system-x86_64") or "/usr/bin/qemu-system-x86_64"
BUSYBOX = "/bin/busybox"
AGENT_PORT = "org.tikovar.vm.agent"
# What the initramfs needs to reach the root file system: 9p over virtio, and overlayfs.
BOOT_MODULES = ["virtio_pci", "9pnet_virtio", "9p", "overlay"]
# The guest's second UART and its USB adapter, as QEMU opens them: paths that the
# stand-in emulates (nothing is there on disk). Their basenames name its files.
UART = "uart1"
USB = "usb0"
# The adapter's USB port: plugged back on the same port, udev gives it the same by-id name.
USB_PORT = "1"
# Generous: QEMU's TCG on a loaded 2-core machine.
BOOT_TIMEOUT_S = 240
# Nothing of the tier is left behind after this, whatever became of its tests.
LIFETIME_S = 3600


sys.path.append(os.path.join(HERE, "..", "e2e"))
from desktop import Failure  # noqa: E402


class Skip(Exception):
    pass


def kernel():
    """The newest Debian kernel image with its modules, as (version, image)."""
    found = []
    for image in glob.glob("/boot/vmlinuz-*"):
        version = image[len("/boot/vmlinuz-"):]
        if os.path.isdir(f"/lib/modules/{version}/kernel"):
            found.append((version, image))
    if not found:
        raise Skip("no kernel image in /boot with its modules (apt-get install linux-image-amd64)")
    found.sort(key=lambda v: [(0, int(x), "") if x.isdigit() else (1, 0, x)
                              for x in re.split(r"[.-]", v[0])])
    if not os.access(found[-1][1], os.R_OK):
        raise Skip(f"{found[-1][1]} is not readable by this user")
    return found[-1]


def check_host():
    if not os.access(QEMU, os.X_OK):
        raise Skip("no qemu-system-x86_64 (apt-get install qemu-system-x86)")
    # The initramfs has no C library: its busybox must be the static one.
    if not os.access(BUSYBOX, os.X_OK) or subprocess.run(
            ["ldd", BUSYBOX], capture_output=True).returncode == 0:
        raise Skip("no static busybox (apt-get install busybox-static)")
    return kernel()


def accelerator():
    """KVM only when the CPU itself offers virtualisation; a /dev/kvm of a
    nested hypervisor in software runs an unmodified kernel far slower than TCG."""
    with open("/proc/cpuinfo") as f:
        flags = re.search(r"^flags\s*:(.*)$", f.read(), re.M)
    hardware = flags and {"vmx", "svm"} & set(flags.group(1).split())
    if hardware and os.access("/dev/kvm", os.R_OK | os.W_OK):
        return ["-accel", "kvm", "-cpu", "host"]
    return ["-accel", "tcg,thread=multi", "-cpu", "max"]


# ---- initramfs ----------------------------------------------------------------

def modules_in_order(version):
    """The boot modules and what they need, in `modprobe --show-depends` order,
    each once; built-in ones need nothing."""
    paths = []
    for module in BOOT_MODULES:
        modprobe = shutil.which("modprobe") or "/usr/sbin/modprobe"
        out = subprocess.run([modprobe, "-S", version, "--show-depends", module],
                             capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            words = line.split()
            if words and words[0] == "insmod" and words[1] not in paths:
                paths.append(words[1])
    return paths


class Cpio:
    """The kernel's initramfs format (newc), written without a cpio program."""

    def __init__(self, path):
        self.f = open(path, "wb")
        self.ino = 1

    def add(self, name, data=b"", mode=0o100644):
        header = "070701" + "".join(f"{v:08x}" for v in [
            self.ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name) + 1, 0])
        self.ino += 1
        self.f.write(header.encode() + name.encode() + b"\0")
        self.f.write(b"\0" * (-(110 + len(name) + 1) % 4))
        self.f.write(data)
        self.f.write(b"\0" * (-len(data) % 4))

    def dir(self, name):
        self.add(name, mode=0o040755)

    def file(self, name, source, mode=None):
        with open(source, "rb") as f:
            data = f.read()
        self.add(name, data, mode or (0o100000 | (os.stat(source).st_mode & 0o777)))

    def close(self):
        self.add("TRAILER!!!")
        self.f.close()


INIT = r"""#!/bin/busybox sh
/bin/busybox mkdir -p /proc /sys /dev /lower /upper /root
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t devtmpfs dev /dev
/bin/busybox --install -s /bin
for m in $(cat /modules.list); do insmod "/modules/$m" || echo "init: insmod $m failed"; done
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=512000,cache=loose hostroot /lower || exec sh
mount -t tmpfs -o mode=0755 upper /upper
mkdir -p /upper/data /upper/work
mount -t overlay -o lowerdir=/lower,upperdir=/upper/data,workdir=/upper/work root /root || exec sh
cp -a /guest/. /root/
# The host's container marker would make systemd take the guest for a container.
rm -f /root/.dockerenv /root/run/.containerenv
mkdir -p /root/mnt/vmshare
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 share /root/mnt/vmshare
umount /proc
mount --move /dev /root/dev
exec switch_root /root /lib/systemd/systemd --unit=tikovar-vm.target
"""

TARGET = """[Unit]
Description=Tikovar test guest
Wants=systemd-journald.service systemd-udevd.service systemd-udev-trigger.service
Wants=dbus.service tikovar-vm-agent.service
AllowIsolate=yes
"""

AGENT_UNIT = """[Unit]
Description=Runs the host's test commands
DefaultDependencies=no
After=systemd-journald.socket

[Service]
ExecStart=/usr/bin/python3 /usr/local/lib/tikovar-vm/agent.py
Restart=always
RestartSec=1
"""

# The host's own units have no business in the guest: what the target does not
# start does not run, and these would be pulled in along the way.
MASKED = [
    "systemd-remount-fs.service", "systemd-firstboot.service", "systemd-hwdb-update.service",
    "ldconfig.service", "systemd-journal-catalog-update.service", "systemd-update-done.service",
    "systemd-binfmt.service", "proc-sys-fs-binfmt_misc.automount", "systemd-pstore.service",
    "systemd-random-seed.service", "systemd-repart.service", "systemd-sysusers.service",
    "systemd-machine-id-commit.service", "console-setup.service", "keyboard-setup.service",
    "apparmor.service", "cryptsetup.target", "swap.target", "systemd-timesyncd.service",
    "e2scrub_reap.service",
]


def build_initramfs(path, version):
    cpio = Cpio(path)
    for d in ["bin", "modules", "guest", "guest/etc", "guest/etc/systemd",
              "guest/etc/systemd/system", "guest/usr", "guest/usr/local",
              "guest/usr/local/lib", "guest/usr/local/lib/tikovar-vm"]:
        cpio.dir(d)
    cpio.file("bin/busybox", BUSYBOX, 0o100755)
    names = []
    for i, module in enumerate(modules_in_order(version)):
        name = f"{i:02d}-{os.path.basename(module)}"
        cpio.file(f"modules/{name}", module)
        names.append(name)
    cpio.add("modules.list", ("\n".join(names) + "\n").encode())
    cpio.add("init", INIT.encode(), 0o100755)
    units = "guest/etc/systemd/system"
    cpio.add(f"{units}/tikovar-vm.target", TARGET.encode())
    cpio.add(f"{units}/tikovar-vm-agent.service", AGENT_UNIT.encode())
    for unit in MASKED:
        cpio.add(f"{units}/{unit}", b"/dev/null", 0o120777)
    # No file systems of the host's own to mount, no swap.
    cpio.add("guest/etc/fstab", b"")
    cpio.file("guest/usr/local/lib/tikovar-vm/agent.py", os.path.join(HERE, "agent.py"), 0o100755)
    cpio.close()


# ---- the running guest ---------------------------------------------------------

class Guest:
    """A guest booted by boot(), reached through its state folder."""

    def __init__(self, state):
        self.state = state
        self.fs = os.path.join(state, "fs")
        self.share = os.path.join(state, "share")
        self.next_id = int(time.time() * 1000)
        self.agent = None
        self.qmp_sock = None
        with open(os.path.join(state, "guest.json")) as f:
            self.info = json.load(f)

    # -- the agent --

    def connect(self, timeout):
        end = time.monotonic() + timeout
        while True:
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(os.path.join(self.state, "agent.sock"))
                self.agent = s
                self.agent_buf = b""
                return
            except OSError:
                s.close()
                if time.monotonic() > end or not self.alive():
                    raise Failure("cannot reach the guest's agent socket")
                time.sleep(0.2)

    def run(self, cmd, timeout=60, input="", check=True):
        """The command's (exit status, output, error output) in the guest."""
        rc, out, err = self.request({"cmd": cmd, "timeout": timeout, "input": input})
        if check and rc != 0:
            raise Failure(f"in the guest, {cmd} ended with {rc}:\n{out}{err}")
        return rc, out, err

    def request(self, request):
        if self.agent is None:
            self.connect(30)
        self.next_id += 1
        rid = self.next_id
        timeout = request.get("timeout", 10)
        self.agent.sendall((json.dumps(dict(request, id=rid)) + "\n").encode())
        end = time.monotonic() + timeout + 60
        while True:
            while b"\n" in self.agent_buf:
                line, self.agent_buf = self.agent_buf.split(b"\n", 1)
                answer = json.loads(line)
                if answer.get("id") == rid:
                    return answer["rc"], answer["out"], answer["err"]
            left = end - time.monotonic()
            if left <= 0:
                raise Failure(f"no answer from the guest's agent to {request}")
            self.agent.settimeout(min(left, 5))
            try:
                chunk = self.agent.recv(65536)
            except socket.timeout:
                if not self.alive():
                    raise Failure("the guest is gone")
                continue
            if not chunk:
                raise Failure("the guest's agent closed its port")
            self.agent_buf += chunk

    def clock(self):
        """The guest's CLOCK_MONOTONIC in seconds, as its journal stamps entries."""
        return float(self.request({"clock": True})[1])

    def sh(self, script, timeout=60, check=True):
        rc, out, err = self.run(["sh", "-c", script], timeout=timeout, check=check)
        return out if check else (rc, out, err)

    # -- QMP --

    def qmp(self, command, **arguments):
        if self.qmp_sock is None:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(os.path.join(self.state, "qmp.sock"))
            self.qmp_file = s.makefile("rwb")
            self.qmp_sock = s
            json.loads(self.qmp_file.readline())  # the greeting
            self._qmp_send({"execute": "qmp_capabilities"})
        return self._qmp_send({"execute": command, "arguments": arguments})

    def _qmp_send(self, message):
        self.qmp_file.write((json.dumps(message) + "\n").encode())
        self.qmp_file.flush()
        while True:
            answer = json.loads(self.qmp_file.readline())
            if "event" in answer:
                continue
            if "error" in answer:
                raise Failure(f"QMP {message}: {answer['error']}")
            return answer.get("return")

    def unplug(self):
        """The adapter pulled out of its USB port."""
        self.qmp("device_del", id="adapter")
        end = time.monotonic() + 30
        while time.monotonic() < end:
            devices = self.qmp("qom-list", path="/machine/peripheral")
            if not any(d["name"] == "adapter" for d in devices):
                return
            time.sleep(0.1)
        raise Failure("the adapter stayed in after device_del")

    def plug(self):
        """The adapter back in the same port, so that its by-id name is the same."""
        self.qmp("device_add", **adapter_device())

    # -- the stand-in's lines --

    def wiring(self, line, word):
        path = os.path.join(self.fs, f"{line}.wiring")
        with open(path + ".tmp", "w") as f:
            f.write(word + "\n")
        os.replace(path + ".tmp", path)

    def flips(self, line, since_ns=0):
        """The DTR changes the stand-in saw, as (host CLOCK_MONOTONIC ns, level)."""
        out = []
        try:
            with open(os.path.join(self.fs, f"{line}.log")) as f:
                for entry in f:
                    words = entry.split()
                    if len(words) == 2 and words[1] in ("0", "1"):
                        ns = int(words[0])
                        if ns >= since_ns:
                            out.append((ns, int(words[1])))
        except FileNotFoundError:
            pass
        return out

    def alive(self):
        try:
            os.kill(self.info["pid"], 0)
            return True
        except OSError:
            return False

    def console(self, lines=40):
        try:
            with open(os.path.join(self.state, "console.log"), errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return ""


def adapter_device():
    return {"driver": "usb-serial", "id": "adapter", "bus": "xhci.0", "port": USB_PORT,
            "chardev": "usbline", "always-plugged": True}


def boot(state, fakeserial):
    """Starts the guest in the background and waits for its agent."""
    version, image = check_host()
    halt(state)
    shutil.rmtree(state, ignore_errors=True)
    os.makedirs(os.path.join(state, "fs"))
    os.makedirs(os.path.join(state, "share"))
    os.chmod(os.path.join(state, "share"), 0o777)
    initramfs = os.path.join(state, "initramfs.cpio")
    build_initramfs(initramfs, version)
    for line in (UART, USB):
        with open(os.path.join(state, "fs", f"{line}.wiring"), "w") as f:
            f.write("looped\n")
    dev = os.path.join(state, "dev")
    adapter = adapter_device()
    cmd = [
        "timeout", "-s", "KILL", str(LIFETIME_S), QEMU, *accelerator(),
        "-machine", "pc", "-smp", "2", "-m", "1536",
        "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot", "-nic", "none",
        "-kernel", image, "-initrd", initramfs,
        "-append", "console=ttyS0 rdinit=/init panic=-1 loglevel=4 systemd.unit=tikovar-vm.target"
                   " systemd.show_status=yes systemd.log_color=no",
        "-chardev", f"file,id=console,path={state}/console.log",
        "-device", "isa-serial,chardev=console,index=0",
        "-chardev", f"serial,id=uart,path={dev}/{UART}",
        "-device", "isa-serial,chardev=uart,index=1",
        "-chardev", f"serial,id=usbline,path={dev}/{USB}",
        "-device", "qemu-xhci,id=xhci",
        "-device", ",".join([adapter["driver"]] + [
            f"{k}={'on' if v is True else v}" for k, v in adapter.items() if k != "driver"]),
        "-device", "virtio-serial-pci,id=vser",
        "-chardev", f"socket,id=agent,path={state}/agent.sock,server=on,wait=off",
        "-device", f"virtserialport,bus=vser.0,chardev=agent,name={AGENT_PORT}",
        "-fsdev", "local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap",
        "-device", "virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot",
        "-fsdev", f"local,id=share,path={state}/share,security_model=none,multidevs=remap",
        "-device", "virtio-9p-pci,fsdev=share,mount_tag=share",
        "-qmp", f"unix:{state}/qmp.sock,server=on,wait=off",
    ]
    env = dict(os.environ, LD_PRELOAD=fakeserial, FAKESERIAL_DIR=os.path.join(state, "fs"),
               FAKESERIAL_DEVICES=f"{dev}/{UART}:{dev}/{USB}")
    started = time.monotonic()
    with open(os.path.join(state, "qemu.log"), "wb") as log:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env,
                                start_new_session=True)
    with open(os.path.join(state, "guest.json"), "w") as f:
        json.dump({"pid": proc.pid, "kernel": version, "accel": accelerator()[1],
                   "started": time.time()}, f)
    guest = Guest(state)
    try:
        guest.connect(30)
        guest.run(["true"], timeout=BOOT_TIMEOUT_S)
    except Failure as e:
        with open(os.path.join(state, "qemu.log"), errors="replace") as f:
            qemu_log = f.read()[-3000:]
        raise Failure(f"{e}\nQEMU: {qemu_log}\nconsole:\n{guest.console(60)}")
    guest.info["boot_s"] = round(time.monotonic() - started, 1)
    with open(os.path.join(state, "guest.json"), "w") as f:
        json.dump(guest.info, f)
    return guest


def halt(state):
    """Ends a guest left running in this state folder, if any."""
    try:
        with open(os.path.join(state, "guest.json")) as f:
            pid = json.load(f)["pid"]
    except (OSError, ValueError, KeyError):
        return
    try:
        os.killpg(pid, signal.SIGKILL)
    except OSError:
        pass
    end = time.monotonic() + 10
    while time.monotonic() < end:
        try:
            os.kill(pid, 0)
            if os.waitpid(pid, os.WNOHANG)[0] == pid:
                return
        except ChildProcessError:
            # Not ours: its parent's process gone, it is only a matter of the kernel.
            pass
        except OSError:
            return
        time.sleep(0.05)
