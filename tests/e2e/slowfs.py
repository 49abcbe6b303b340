#!/usr/bin/python3
"""A folder that hangs on demand, as a network share does: a FUSE file system
that mirrors BACKING at MOUNTPOINT and passes every call through, except that
the next fsync of a file whose name starts with TIKOVAR.INI, once CONTROL/stall
exists, waits there. CONTROL/stall holds "SECONDS ok" or "SECONDS eio": how long
the fsync hangs, and whether it then succeeds or fails with EIO; it is used
once. CONTROL/hang holds "SECONDS", or "SECONDS settings": from the next
call on, every call but the settings file's (or every call at all) waits
until SECONDS have passed, as a share that stops answering; it too is used
once. CONTROL/log gets "<CLOCK_MONOTONIC ns>
stalled" and "<ns> returned" around a wait, "hung" and "answers" around a
hang. Runs in the foreground until unmounted (python3-fuse).

    slowfs.py BACKING MOUNTPOINT CONTROL
"""

import errno
import os
import sys
import threading
import time

import fuse

fuse.fuse_python_api = (0, 2)


class SlowFs(fuse.Fuse):
    def __init__(self, backing, control, *args, **kw):
        super().__init__(*args, **kw)
        self.backing = backing
        self.control = control
        self.stall_lock = threading.Lock()
        self.hang_until = None
        self.hang_settings = False
        fs = self

        class File:
            def __init__(self, path, flags, *mode):
                self.name = os.path.basename(path)
                fs.wait_hang(self.name)
                self.fd = os.open(fs.real(path), flags, *mode)

            def read(self, length, offset):
                return os.pread(self.fd, length, offset)

            def write(self, buf, offset):
                return os.pwrite(self.fd, buf, offset)

            def fgetattr(self):
                return os.fstat(self.fd)

            def ftruncate(self, length):
                os.ftruncate(self.fd, length)

            def flush(self):
                pass

            def fsync(self, datasync):
                stall = fs.take_stall(self.name)
                if stall:
                    seconds, outcome = stall
                    fs.log("stalled")
                    time.sleep(seconds)
                    fs.log("returned")
                    if outcome == "eio":
                        return -errno.EIO
                os.fsync(self.fd)

            def release(self, flags):
                os.close(self.fd)

        self.file_class = File

    def real(self, path):
        return self.backing + path

    def take_stall(self, name):
        if not name.startswith("TIKOVAR.INI"):
            return None
        path = os.path.join(self.control, "stall")
        with self.stall_lock:
            try:
                with open(path) as f:
                    seconds, outcome = f.read().split()
                os.unlink(path)
            except FileNotFoundError:
                return None
        return float(seconds), outcome

    def wait_hang(self, name):
        """Holds the call while a hang asked for in CONTROL/hang lasts."""
        path = os.path.join(self.control, "hang")
        with self.stall_lock:
            try:
                with open(path) as f:
                    seconds, *what = f.read().split()
                os.unlink(path)
                self.hang_until = time.monotonic() + float(seconds)
                self.hang_settings = what == ["settings"]
                self.log("hung")
                threading.Timer(float(seconds), self.log, ("answers",)).start()
            except FileNotFoundError:
                pass
            until = self.hang_until
            if name.startswith("TIKOVAR.INI") and not self.hang_settings:
                return
        if until is not None:
            time.sleep(max(0.0, until - time.monotonic()))

    def log(self, what):
        with open(os.path.join(self.control, "log"), "a") as f:
            f.write(f"{time.monotonic_ns()} {what}\n")

    def getattr(self, path):
        self.wait_hang(os.path.basename(path))
        return os.lstat(self.real(path))

    def readdir(self, path, offset):
        for name in (".", "..", *os.listdir(self.real(path))):
            yield fuse.Direntry(name)

    def readlink(self, path):
        return os.readlink(self.real(path))

    def unlink(self, path):
        self.wait_hang(os.path.basename(path))
        os.unlink(self.real(path))

    def mkdir(self, path, mode):
        os.mkdir(self.real(path), mode)

    def rmdir(self, path):
        os.rmdir(self.real(path))

    def symlink(self, target, path):
        os.symlink(target, self.real(path))

    def rename(self, old, new):
        self.wait_hang(os.path.basename(old))
        os.rename(self.real(old), self.real(new))

    def link(self, old, new):
        os.link(self.real(old), self.real(new))

    def chmod(self, path, mode):
        self.wait_hang(os.path.basename(path))
        os.chmod(self.real(path), mode)

    def chown(self, path, user, group):
        os.chown(self.real(path), user, group)

    def truncate(self, path, length):
        os.truncate(self.real(path), length)

    def utimens(self, path, accessed, modified):
        os.utime(self.real(path), ns=(accessed.tv_sec * 10**9 + accessed.tv_nsec,
                                      modified.tv_sec * 10**9 + modified.tv_nsec))

    def access(self, path, mode):
        if not os.access(self.real(path), mode):
            return -errno.EACCES

    def statfs(self):
        return os.statvfs(self.backing)


def main():
    backing, mountpoint, control = sys.argv[1:4]
    server = SlowFs(os.path.realpath(backing), os.path.realpath(control),
                    usage="slowfs.py BACKING MOUNTPOINT CONTROL")
    # The kernel checks permissions by the modes; nothing is cached, so the
    # program sees each rename at once.
    server.parse(args=[mountpoint, "-f", "-o",
                       "default_permissions,attr_timeout=0,entry_timeout=0,negative_timeout=0"],
                 errex=1)
    server.main()


if __name__ == "__main__":
    main()
