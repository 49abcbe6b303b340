#!/usr/bin/python3
"""Whole-program cost of tikovar at P = 100 ms, measured from outside beside
floors that do the same line work and nothing else.

The desktop program, under a private Xvfb with a tray (trayer):

- the real tikovar on an emulated port (tests/e2e/libfakeserial.so);
- bare_loop: clock_nanosleep toggling a second emulated port, the same line
  work per tick and nothing else;
- bare_window: a Qt 6 window with a tray icon and an open sound context;
- bare_window --controls: the same with Qt's own controls and texts in it and
  nothing of the program, for reference: what drawing text costs by itself;
- bare_window --leds P (the pass with the LEDs on): the bare window woken by a
  thread of its own at every tick to change two LEDs (child windows' backgrounds),
  for reference: the least the window's thread can spend following the LEDs;
- bare_window --leds-direct P (the same pass): the LEDs changed by that thread
  itself on an X connection of its own, the window's thread never woken: the
  least a program can spend following them, as tikovar draws them.

One pass with the LEDs on ("Sledování" checked) and one with them off.

The service ("tikovar --service", no display), beside bare_loop, bare_core
(a QCoreApplication with one timer at P) and bare_core_journal (the same
linking libsystemd and sending one journal entry at start): one quiet pass, then one with every
core busy (stress-ng --cpu NPROC) where the service runs with its real-time
priority and without it, beside bare_loop with and without SCHED_FIFO; in both,
the service's p99 against bare_loop's at SCHED_FIFO + 0.1 ms. Also
the shared libraries that the service maps: none of the desktop's. In the quiet
pass the service and both bare cores each run in a mount namespace of their own
with a journal socket of the benchmark's at /run/systemd/journal/socket, as a
service under systemd has one (where no namespace can be made, none has one).

Prints CPU s per minute, voluntary context switches, peak RSS and the
half-period error (p50, p99, max) from the stand-in's logs. Figures, not tests.

Under memory pressure, in one run: the service and the window, each in a
memory cgroup of its own beside a hog (a process in the same cgroup that holds
memory and keeps reading a file larger than the cgroup), and in a third such
cgroup bare_loop with its pages locked at SCHED_FIFO. All run from private
copies of the programs and their libraries (through a copied loader with
--library-path), dropped from the page cache after writing: pages shared with
the rest of the machine would be kept by the others' use. Prints the major
page faults, the half-period error (p50, p99, max) and what each program said
of its locked memory. Where no memory cgroup can be made, it says so and skips.

    PYTHONPATH=tests/e2e bench/whole_program.py BUILD_DIR [--seconds 60] [--tikovar PATH]
        [--service-only | --desktop-only] [--no-load] [--no-pressure | --pressure-only]
"""

import argparse
import contextlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import desktop
from desktop import can_unshare

P = 100  # ms
WARM_UP_S = 3.0  # past start-up, the first paint and the start-up hide
CPU_SLACK = {"on": 0.05, "off": 0.05}  # s per minute above the bare loop
SERVICE_CPU_SLACK = 0.02  # s per minute above the bare loop
RT_P99_SLACK_MS = 0.1  # the service's p99 above the bare loop at SCHED_FIFO
RT_PRIORITY = 10  # what the service's pulse thread asks for
# Libraries of the desktop that the service must not load.
DESKTOP_LIBRARIES = ("libQt6Gui", "libQt6Widgets", "libQt6DBus", "libX11", "libxcb",
                     "libcanberra", "libpulse")


def read_status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            out[key] = value.split()
    return out


def cpu_s(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_threads_s(pid):
    """On-CPU time of the threads alive now, to the nanosecond: at P = 100 ms
    the service's cost per minute is below /proc/PID/stat's 10 ms steps."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass  # the thread has just ended
    return total / 1e9


def cpu_main_thread_s(pid):
    """On-CPU time of the main thread (the window's, in the desktop program)."""
    with open(f"/proc/{pid}/task/{pid}/schedstat") as f:
        return int(f.read().split()[0]) / 1e9


def machine_times():
    """(busy, stolen, all) jiffies of every CPU: stolen is what the host took
    from this machine's virtual CPUs."""
    with open("/proc/stat") as f:
        fields = [int(v) for v in f.readline().split()[1:9]]
    idle = fields[3] + fields[4]
    return sum(fields) - idle - fields[7], fields[7], sum(fields)


def switches(pid):
    """Voluntary context switches by thread id; the main thread's id is the pid."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        out[int(tid)] = int(line.split()[1])
        except FileNotFoundError:
            pass  # the thread has just ended
    return out


def switch_rates(pid, before, after, elapsed):
    """Per second: the main thread's, and all threads' that lived to the end."""
    main = (after.get(pid, 0) - before.get(pid, 0)) / elapsed
    total = sum(n - before.get(tid, 0) for tid, n in after.items()) / elapsed
    return main, total


def peak_rss_kib(pid):
    return int(read_status(pid)["VmHWM"][0])


def flips(path, start_ns, end_ns):
    out = []
    with open(path) as f:
        for line in f:
            ns, what = line.split()
            if what in ("0", "1") and start_ns <= int(ns) <= end_ns:
                out.append(int(ns))
    return out


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def errors_ms(stamps):
    return [abs((b - a) / 1e6 - P) for a, b in zip(stamps, stamps[1:])]


def stop(procs):
    for proc in procs.values():
        if proc.poll() is None:
            proc.terminate()
    for proc in procs.values():
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def measure(procs, seconds, while_running=None, cpu=cpu_s):
    """Lets the processes settle, then measures them for the given time and
    ends them. Per name: CPU s per minute and voluntary context switches per
    second (main thread, all threads); also the span measured, in
    CLOCK_MONOTONIC as the stand-in's logs, each one's peak RSS and the
    machine's busy and stolen shares. while_running(procs) is called at the
    end, before they are ended."""
    try:
        time.sleep(WARM_UP_S)
        for name, proc in procs.items():
            if proc.poll() is not None:
                sys.exit(f"{name} ended early with {proc.returncode}")
        t0 = time.monotonic()
        start_ns = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
        machine_before = machine_times()
        before = {n: (cpu(p.pid), switches(p.pid), cpu_main_thread_s(p.pid))
                  for n, p in procs.items()}
        time.sleep(seconds)
        after = {n: (cpu(p.pid), switches(p.pid), cpu_main_thread_s(p.pid))
                 for n, p in procs.items()}
        machine = [b - a for a, b in zip(machine_before, machine_times())]
        end_ns = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
        elapsed = time.monotonic() - t0
        peaks = {n: peak_rss_kib(p.pid) for n, p in procs.items()}
        if while_running:
            while_running(procs)
    finally:
        stop(procs)
    out = {"elapsed": elapsed, "start_ns": start_ns, "end_ns": end_ns, "peak": peaks,
           "busy": machine[0] / max(1, machine[2]), "stolen": machine[1] / max(1, machine[2])}
    for name in procs:
        used = (after[name][0] - before[name][0]) / elapsed * 60
        main, total = switch_rates(procs[name].pid, before[name][1], after[name][1], elapsed)
        main_cpu = (after[name][2] - before[name][2]) / elapsed * 60
        out[name] = {"cpu": used, "main": main, "total": total, "main cpu": main_cpu}
    return out


def run_pass(build, tikovar, leds, seconds):
    folder = tempfile.mkdtemp(prefix=f"tikovar-bench-{leds}-")
    with open(os.path.join(folder, "TIKOVAR.INI"), "w") as f:
        f.write(f"[setup]\nCOM_port=1\ninterval={P}\nwatching={int(leds == 'on')}\n"
                "snd_warning=0\nhide_on_start=0\n")
    for name in ("ttyS0", "ttyS1"):
        with open(os.path.join(folder, name + ".wiring"), "w") as f:
            f.write("looped\n")
    env = dict(os.environ, QT_QPA_PLATFORM="xcb",
               LD_PRELOAD=os.path.join(build, "tests/e2e/libfakeserial.so"),
               FAKESERIAL_DEVICES="/dev/ttyS0:/dev/ttyS1", FAKESERIAL_DIR=folder)
    quiet = dict(cwd=folder, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs = {
        "tikovar": subprocess.Popen([tikovar], **quiet),
        "bare loop": subprocess.Popen([os.path.join(build, "bench/bare_loop"), "/dev/ttyS1",
                                       str(P)], **quiet),
        "bare window": subprocess.Popen([os.path.join(build, "bench/bare_window")], **quiet),
        "+ controls": subprocess.Popen([os.path.join(build, "bench/bare_window"), "--controls"],
                                       **quiet),
    }
    if leds == "on":
        procs["+ LEDs"] = subprocess.Popen([os.path.join(build, "bench/bare_window"), "--leds",
                                            str(P)], **quiet)
        procs["+ LEDs direct"] = subprocess.Popen(
            [os.path.join(build, "bench/bare_window"), "--leds-direct", str(P)], **quiet)
    rss = {}

    def read_rss(procs):
        for name in ("tikovar", "bare window", "+ controls"):
            rss[name] = rss_by_mapping(procs[name].pid)

    # From the threads' schedstat: the 10 ms steps of /proc/PID/stat are a fifth
    # of the margin measured here.
    m = measure(procs, seconds, read_rss, cpu=cpu_threads_s)
    elapsed, start_ns, end_ns, peaks = m["elapsed"], m["start_ns"], m["end_ns"], m["peak"]
    ticks_per_s = 1000 / P
    result = {"folder": folder, "peak": peaks}
    for name in procs:
        result[name] = m[name]
    for name, device in (("tikovar", "ttyS0"), ("bare loop", "ttyS1")):
        stamps = flips(os.path.join(folder, device + ".log"), start_ns, end_ns)
        errs = errors_ms(stamps)
        result[name]["errors"] = errs
        result[name]["flips"] = len(stamps)

    print(f"\nLEDs {leds}: {elapsed:.1f} s measured at P = {P} ms ({ticks_per_s:g} ticks/s)")
    print(f"  {'':14} {'CPU s/min':>10} {'main thread':>12} {'vcsw/s main':>12} "
          f"{'vcsw/s all':>11} {'peak RSS':>10} {'p50 ms':>8} {'p99 ms':>8} {'max ms':>8} "
          f"{'flips':>6}")
    for name in procs:
        r = result[name]
        line = (f"  {name:14} {r['cpu']:10.3f} {r['main cpu']:12.3f} {r['main']:12.1f} "
                f"{r['total']:11.1f} {peaks[name] / 1024:8.1f}MB")
        if "errors" in r and r["errors"]:
            e = r["errors"]
            line += (f" {percentile(e, 0.5):8.3f} {percentile(e, 0.99):8.3f} {max(e):8.3f} "
                     f"{r['flips']:6d}")
        print(line)

    t, loop, win = result["tikovar"], result["bare loop"], result["bare window"]
    # The pulse thread's wake-ups are the timer's own (the bare loop has as
    # many); every one of the window's event loop counts beyond them.
    loop_wakes = t["main"] / ticks_per_s
    extra_wakes = (t["total"] - loop["total"]) / ticks_per_s
    targets = [
        (f"CPU <= bare loop + {CPU_SLACK[leds]} s/min",
         f"{t['cpu']:.3f} vs {loop['cpu'] + CPU_SLACK[leds]:.3f}",
         t["cpu"] <= loop["cpu"] + CPU_SLACK[leds]),
        ("event-loop wake-ups <= 1 per tick (window thread)",
         f"{loop_wakes:.2f} per tick; all threads {extra_wakes:.2f} beyond the bare loop's",
         loop_wakes <= 1.02),  # a stray X or D-Bus event now and then is no tick's
        ("peak RSS <= 1.1 x bare window",
         f"{peaks['tikovar'] / peaks['bare window']:.3f} x",
         peaks["tikovar"] <= 1.1 * peaks["bare window"]),
    ]
    print(f"  (for reference: Qt's controls alone are {peaks['+ controls'] / peaks['bare window']:.3f} x "
          f"the bare window; tikovar is {peaks['tikovar'] / peaks['+ controls']:.3f} x that)")
    print_rss_beyond(rss["+ controls"], rss["bare window"], ("+ controls", "bare window"))
    print_rss_beyond(rss["tikovar"], rss["+ controls"], ("tikovar", "+ controls"))
    if "+ LEDs" in result:
        floor = result["+ LEDs"]
        print(f"  (for reference: following the LEDs costs a bare window {floor['cpu'] - win['cpu']:.3f} "
              f"s/min, {floor['main cpu']:.3f} of it on the window's thread; tikovar is bare loop + "
              f"{t['cpu'] - loop['cpu']:.3f}, {t['main cpu']:.3f} on the window's thread)")
    if "+ LEDs direct" in result:
        direct = result["+ LEDs direct"]
        print(f"  (for reference: drawn from its ticking thread, the LEDs cost a bare window "
              f"{direct['cpu'] - win['cpu']:.3f} s/min, ticks included, "
              f"{direct['main cpu']:.3f} on the window's thread)")
    if t["errors"] and loop["errors"]:
        p50, p99 = percentile(t["errors"], 0.5), percentile(t["errors"], 0.99)
        loop99 = percentile(loop["errors"], 0.99)
        targets.append(("half-period p50 <= 0.1 ms", f"{p50:.3f} ms", p50 <= 0.1))
        targets.append(("half-period p99 <= 2 x bare loop's",
                        f"{p99:.3f} vs {2 * loop99:.3f} ms", p99 <= 2 * loop99))
    for what, figure, met in targets:
        print(f"  {'met    ' if met else 'NOT met'} {what}: {figure}")
    shutil.rmtree(folder, ignore_errors=True)
    return result


# -- the service ----------------------------------------------------------------


def own_folder(tag):
    """A working folder for one process, with the stand-in's /dev/ttyS0 in it, looped."""
    folder = tempfile.mkdtemp(prefix=f"tikovar-bench-{tag}-")
    with open(os.path.join(folder, "ttyS0.wiring"), "w") as f:
        f.write("looped\n")
    return folder


def start_headless(build, cmd, folder, journal=None):
    """The command in its folder on the stand-in, with no display to reach,
    sending to the JournalSink given, if any. stderr goes to the folder's
    stderr.txt."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY")}
    env.update(LD_PRELOAD=os.path.join(build, "tests/e2e/libfakeserial.so"),
               FAKESERIAL_DEVICES="/dev/ttyS0", FAKESERIAL_DIR=folder)
    if journal:
        cmd = journal.wrap(cmd)
    with open(os.path.join(folder, "stderr.txt"), "w") as err:
        proc = subprocess.Popen(cmd, cwd=folder, env=env, stdout=subprocess.DEVNULL, stderr=err)
    proc.folder = folder
    return proc


class JournalSink:
    """A journal socket of the benchmark's that counts the entries sent to it
    and lets them go. wrap(cmd) runs the command in a mount namespace where
    /run/systemd/journal/socket is this one: the process itself is the
    command, exec'd in place."""

    SCRIPT = ("set -e; mount -t tmpfs tmpfs /run/systemd; mkdir /run/systemd/journal; "
              'touch /run/systemd/journal/socket; mount --bind "$0" /run/systemd/journal/socket; '
              'shift; exec "$@"')

    def __init__(self, tag):
        self.folder = tempfile.mkdtemp(prefix=f"tikovar-bench-journal-{tag}-")
        self.path = os.path.join(self.folder, "socket")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(0.2)
        self.entries = 0
        self._open = True
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        while self._open:
            try:
                _, anc, _, _ = self.sock.recvmsg(1 << 17, socket.CMSG_SPACE(4))
            except TimeoutError:
                continue
            except OSError:
                return
            for level, kind, payload in anc:  # a large entry comes as a memfd
                if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                    os.close(int.from_bytes(payload[:4], sys.byteorder))
            self.entries += 1

    def wrap(self, cmd):
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c", self.SCRIPT,
                self.path, "--", *cmd]

    def close(self):
        self._open = False
        self._thread.join()
        self.sock.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def without_realtime():
    """A prefix that takes the real-time priority away: no RLIMIT_RTPRIO and,
    for root, no CAP_SYS_NICE to get past it, in this exec nor the next one."""
    prefix = ["prlimit", "--rtprio=0"]
    if os.geteuid() == 0:
        prefix += ["setpriv", "--inh-caps=-sys_nice", "--bounding-set=-sys_nice"]
    return prefix


def fifo_allowed():
    return subprocess.run(["chrt", "-f", str(RT_PRIORITY), "true"],
                          stderr=subprocess.DEVNULL).returncode == 0


def start_service(build, tikovar, tag, realtime, journal=None):
    folder = own_folder(tag)
    with open(os.path.join(folder, "TIKOVAR.INI"), "w") as f:
        f.write(f"[setup]\nCOM_port=1\ninterval={P}\n")
    prefix = [] if realtime else without_realtime()
    return start_headless(build, prefix + [tikovar, "--service"], folder, journal)


def start_bare_loop(build, tag, realtime=False):
    prefix = ["chrt", "-f", str(RT_PRIORITY)] if realtime else []
    return start_headless(build, prefix + [os.path.join(build, "bench/bare_loop"), "/dev/ttyS0",
                                           str(P)], own_folder(tag))


def start_bare_core(build, program="bare_core", journal=None):
    return start_headless(build, [os.path.join(build, "bench", program), str(P)],
                          own_folder("core"), journal)


def service_scheduling(proc):
    """What the service said of its pulse's priority."""
    with open(os.path.join(proc.folder, "stderr.txt"), errors="replace") as f:
        text = f.read()
    if "the pulse runs with real-time scheduling" in text:
        return "real-time"
    refused = re.search(r"no real-time scheduling for the pulse \(([^)]*)\)", text)
    if refused:
        return f"refused: {refused.group(1)}"
    return "not said"


def pulse(proc, start_ns, end_ns):
    stamps = flips(os.path.join(proc.folder, "ttyS0.log"), start_ns, end_ns)
    halves = [(b - a) / 1e6 for a, b in zip(stamps, stamps[1:])]
    return {"flips": len(stamps), "errors": [abs(h - P) for h in halves],
            "longest": max(halves, default=0.0)}


def shared_libraries(pid):
    """Paths of the shared objects mapped into the process."""
    found = set()
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            fields = line.split(maxsplit=5)
            if len(fields) < 6:
                continue
            path = fields[5].strip().removesuffix(" (deleted)")
            if path.startswith("/") and re.search(r"\.so(\.\d+)*$", path):
                found.add(path)
    return sorted(found)


def rss_by_mapping(pid):
    """Resident kB per mapped file, from /proc/PID/smaps; anonymous memory as
    "[heap]", "[stack]" (the main thread's) and "anon" for the rest (other
    threads' stacks and arenas, large allocations)."""
    out = {}
    name = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            fields = line.split()
            if not fields[0].endswith(":"):  # a mapping's header line
                name = fields[5] if len(fields) > 5 else "anon"
                if not name.startswith(("/", "[heap]", "[stack]")):
                    name = "anon"
            elif fields[0] == "Rss:":
                out[name] = out.get(name, 0) + int(fields[1])
    return out


def anonymous(rss):
    return {p: kb for p, kb in rss.items() if not p.startswith("/")}


def print_table(m, pulses):
    ticks_per_s = 1000 / P
    print(f"  {'':16} {'CPU s/min':>10} {'wake/tick':>10} {'peak RSS':>10} {'p50 ms':>8} "
          f"{'p99 ms':>8} {'max ms':>8} {'longest':>8} {'flips':>6}")
    for name in m["names"]:
        r = m[name]
        line = (f"  {name:16} {r['cpu']:10.3f} {r['total'] / ticks_per_s:10.2f} "
                f"{m['peak'][name] / 1024:8.1f}MB")
        e = pulses.get(name, {}).get("errors")
        if e:
            line += (f" {percentile(e, 0.5):8.3f} {percentile(e, 0.99):8.3f} {max(e):8.3f} "
                     f"{pulses[name]['longest']:8.3f} {pulses[name]['flips']:6d}")
        print(line)


def print_machine(m):
    print(f"  the machine's CPUs: {100 * m['busy']:.0f}% busy, {100 * m['stolen']:.1f}% "
          f"taken by the host (steal)")


def print_rss_beyond(service, core, names=("service", "bare core")):
    """Where one program's resident memory beyond another's is, at the end."""
    mine, theirs = names
    files = {p: kb for p, kb in service.items() if p.startswith("/")}
    only = {p: kb for p, kb in files.items() if p not in core}
    both = {p: kb - core[p] for p, kb in files.items() if p in core}
    anon, core_anon = anonymous(service), anonymous(core)
    top = sorted(only.items(), key=lambda item: -item[1])[:6]
    grown = sorted(both.items(), key=lambda item: -item[1])[:6]
    print(f"  resident now, {mine} vs {theirs}: {sum(service.values()) / 1024:.1f} vs "
          f"{sum(core.values()) / 1024:.1f} MB; beyond it: anonymous "
          f"{(sum(anon.values()) - sum(core_anon.values())) / 1024:+.1f} MB ("
          + ", ".join(f"{k} {anon.get(k, 0) - core_anon.get(k, 0):+d} kB"
                      for k in ("[heap]", "[stack]", "anon")) + "), files both map "
          f"{sum(both.values()) / 1024:+.1f} MB, files only the {mine} maps "
          f"{sum(only.values()) / 1024:.1f} MB")
    print("    only the " + mine + "'s: " + ", ".join(f"{os.path.basename(p)} {kb} kB"
                                                     for p, kb in top))
    print("    more of: " + ", ".join(f"{os.path.basename(p)} {kb:+d} kB" for p, kb in grown))


def print_targets(targets):
    for what, figure, met in targets:
        print(f"  {'met    ' if met else 'NOT met'} {what}: {figure}")


def service_quiet_pass(build, tikovar, seconds):
    """The service beside bare_loop and both bare cores on an otherwise quiet
    machine; also what the service maps."""
    no_namespace = can_unshare()
    journals = {}
    if no_namespace is None:
        journals = {n: JournalSink(n.replace(" ", "-")) for n in ("service", "core", "core-journal")}
    procs = {
        "service": start_service(build, tikovar, "service", realtime=True,
                                 journal=journals.get("service")),
        "bare loop": start_bare_loop(build, "loop"),
        "bare core": start_bare_core(build, journal=journals.get("core")),
        "+ journal": start_bare_core(build, "bare_core_journal",
                                     journal=journals.get("core-journal")),
    }
    if fifo_allowed():
        procs["bare loop, RT"] = start_bare_loop(build, "loop-rt", realtime=True)
    maps = {}

    def read_maps(procs):
        maps["exe"] = os.readlink(f"/proc/{procs['service'].pid}/exe")
        for name in ("service", "bare core", "+ journal"):
            maps[name] = shared_libraries(procs[name].pid)
            maps[name + " rss"] = rss_by_mapping(procs[name].pid)

    try:
        m = measure(procs, seconds, read_maps, cpu=cpu_threads_s)
    finally:
        entries = {n: j.entries for n, j in journals.items()}
        for j in journals.values():
            j.close()
    m["names"] = list(procs)
    pulses = {n: pulse(p, m["start_ns"], m["end_ns"]) for n, p in procs.items()
              if n not in ("bare core", "+ journal")}
    print(f"\nservice, quiet: {m['elapsed']:.1f} s measured at P = {P} ms; the service's pulse: "
          f"{service_scheduling(procs['service'])}")
    if journals:
        print(f"  each of the service and the bare cores with a journal socket of its own: "
              f"{entries['service']}, {entries['core']} and {entries['core-journal']} entries sent")
    else:
        print(f"  no journal socket for any of them (no mount namespace: {no_namespace})")
    print("  (+ journal: the bare core linking libsystemd, one journal entry sent at start)")
    print_machine(m)
    print_table(m, pulses)
    service, loop = m["service"], m["bare loop"]
    peak, core_peak, journal_peak = m["peak"]["service"], m["peak"]["bare core"], m["peak"]["+ journal"]
    targets = [
        (f"CPU <= bare loop + {SERVICE_CPU_SLACK} s/min",
         f"{service['cpu']:.3f} vs {loop['cpu'] + SERVICE_CPU_SLACK:.3f}",
         service["cpu"] <= loop["cpu"] + SERVICE_CPU_SLACK),
        ("peak RSS <= 1.1 x bare QCoreApplication with libsystemd and one journal entry",
         f"{peak / journal_peak:.3f} x ({peak / 1024:.1f} vs {journal_peak / 1024:.1f} MB)",
         peak <= 1.1 * journal_peak),
    ]
    print(f"  (for reference: the service's peak RSS is {peak / core_peak:.3f} x the plain bare "
          f"QCoreApplication's, {core_peak / 1024:.1f} MB; libsystemd and the entry make that "
          f"{journal_peak / core_peak:.3f} x)")

    targets.append(p99_beside_rt_loop(pulses["service"], pulses.get("bare loop, RT")))

    names = [os.path.basename(p) for p in maps["service"]]
    desktop_ones = [n for n in names if n.startswith(DESKTOP_LIBRARIES)]
    print(f"  shared libraries mapped by the service ({maps['exe']}): {len(names)} "
          f"(bare core: {len(maps['bare core'])}); the stand-in's preload among them")
    print("    " + " ".join(names))
    print_rss_beyond(maps["service rss"], maps["+ journal rss"], ("service", "bare core + journal"))
    targets.append((f"none of {', '.join(DESKTOP_LIBRARIES)}",
                    ", ".join(desktop_ones) or "none", not desktop_ones))
    print_targets(targets)
    for proc in procs.values():
        shutil.rmtree(proc.folder, ignore_errors=True)


def p99_beside_rt_loop(service, loop_rt):
    """The service's p99 against the locked-down floor: the bare loop at
    SCHED_FIFO, in the same run."""
    what = f"p99 <= bare loop at SCHED_FIFO's p99 + {RT_P99_SLACK_MS} ms"
    if not loop_rt or not loop_rt["errors"]:
        return (what, "no bare loop with SCHED_FIFO here", False)
    if not service["errors"]:
        return (what, "the service logged no DTR changes", False)
    mine, floor = percentile(service["errors"], 0.99), percentile(loop_rt["errors"], 0.99)
    return (what, f"{mine:.3f} vs {floor + RT_P99_SLACK_MS:.3f} ms", mine <= floor + RT_P99_SLACK_MS)


def service_loaded_pass(build, tikovar, seconds):
    """Every core busy: the service with its real-time priority and without it,
    beside bare_loop with SCHED_FIFO and without, all at once."""
    if shutil.which("stress-ng") is None:
        sys.exit("stress-ng is missing (scripts/setup test installs it)")
    cpus = os.cpu_count() or 2
    stress = subprocess.Popen(["stress-ng", "--cpu", str(cpus), "--quiet"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        time.sleep(1.0)  # its workers up
        if stress.poll() is not None:
            sys.exit(f"stress-ng ended early with {stress.returncode}")
        procs = {
            "service, RT": start_service(build, tikovar, "service-rt", realtime=True),
            "service, no RT": start_service(build, tikovar, "service-nort", realtime=False),
            "bare loop": start_bare_loop(build, "loop"),
        }
        if fifo_allowed():
            procs["bare loop, RT"] = start_bare_loop(build, "loop-rt", realtime=True)
        m = measure(procs, seconds, cpu=cpu_threads_s)
    finally:
        desktop.end(stress)
        try:
            os.killpg(stress.pid, signal.SIGKILL)  # a worker that outlived it
        except ProcessLookupError:
            pass

    m["names"] = list(procs)
    pulses = {n: pulse(p, m["start_ns"], m["end_ns"]) for n, p in procs.items()}
    said = {n: service_scheduling(procs[n]) for n in ("service, RT", "service, no RT")}
    print(f"\nservice, every core busy (stress-ng --cpu {cpus}): {m['elapsed']:.1f} s measured at "
          f"P = {P} ms")
    print(f"  the services' pulses: with the priority {said['service, RT']}; "
          f"without it {said['service, no RT']}")
    print_machine(m)
    if "bare loop, RT" not in procs:
        print(f"  (no bare loop with SCHED_FIFO: chrt -f {RT_PRIORITY} is refused here)")
    print_table(m, pulses)
    rt = pulses["service, RT"]
    targets = []
    if said["service, RT"] != "real-time":
        print("  the service got no real-time priority: the targets below are not its to meet")
    if said["service, no RT"] == "real-time":
        print("  the service meant to run without the priority got it: that row is no such run")
    if rt["errors"]:
        p99 = percentile(rt["errors"], 0.99)
        targets.append(("with the priority, p99 <= 1 ms", f"{p99:.3f} ms", p99 <= 1.0))
        targets.append(("with the priority, no half period beyond P + 5 ms",
                        f"longest {rt['longest']:.3f} ms", rt["longest"] <= P + 5))
        what, figure, met = p99_beside_rt_loop(rt, pulses.get("bare loop, RT"))
        targets.append(("with the priority, " + what, figure, met))
    else:
        targets.append(("the service with the priority pulsed", "no DTR changes logged", False))
    print_targets(targets)
    for proc in procs.values():
        shutil.rmtree(proc.folder, ignore_errors=True)


# -- memory pressure ------------------------------------------------------------

# Each cgroup's memory, and what its hog holds of it: a few MiB are left
# beyond what the program uses, so that the hog's reading keeps taking them.
PRESSURE_LIMIT_MIB = {"service": 56, "unlocked": 56, "window": 96, "loop": 56}
HOG_HOLDS_MIB = {"service": 40, "unlocked": 40, "window": 58, "loop": 40}
HOG_FILE_MIB = 192  # larger than any of the cgroups: reading it evicts their pages
HOG = """
import os, sys
held = bytearray(int(sys.argv[1]) << 20)
for i in range(0, len(held), 4096):
    held[i] = 1
while True:
    with open(sys.argv[2], "rb", buffering=0) as f:
        while f.read(1 << 20):
            pass
"""


def cgroup_version():
    """1 or 2 from the file system type at /sys/fs/cgroup, None without one."""
    try:
        kind = subprocess.run(["stat", "-fc", "%T", "/sys/fs/cgroup"], capture_output=True,
                              text=True).stdout.strip()
    except FileNotFoundError:
        return None
    if kind == "cgroup2fs":
        return 2
    if os.path.isdir("/sys/fs/cgroup/memory"):
        return 1
    return None


def own_cgroup(version):
    """This process's cgroup folder in the memory hierarchy."""
    with open("/proc/self/cgroup") as f:
        for line in f:
            _, controllers, path = line.rstrip("\n").split(":", 2)
            if version == 2 and controllers == "":
                return "/sys/fs/cgroup" + path
            if version == 1 and "memory" in controllers.split(","):
                return "/sys/fs/cgroup/memory" + path
    return None


class MemoryCgroup:
    """A memory cgroup of its own below this process's, limited to limit_mib."""

    def __init__(self, version, parent, name, limit_mib):
        self.path = os.path.join(parent, f"tikovar-bench-{os.getpid()}-{name}")
        os.mkdir(self.path)
        limit = str(limit_mib << 20)
        if version == 1:
            self._write("memory.limit_in_bytes", limit)
        else:
            self._write("memory.max", limit)
            self._write("memory.swap.max", "0", missing_ok=True)

    def _write(self, name, value, missing_ok=False):
        try:
            with open(os.path.join(self.path, name), "w") as f:
                f.write(value)
        except FileNotFoundError:
            if not missing_ok:
                raise

    def add(self, pid):
        self._write("cgroup.procs", str(pid))

    def remove(self):
        for _ in range(50):
            try:
                os.rmdir(self.path)
                return
            except OSError:
                time.sleep(0.1)  # its processes are still ending


def memory_cgroups(names):
    """The cgroups, or the reason there are none to make."""
    version = cgroup_version()
    if version is None:
        return None, "no cgroup file system at /sys/fs/cgroup"
    parent = own_cgroup(version)
    if parent is None:
        return None, f"cgroup v{version}: this process is in no memory hierarchy"
    if version == 2:
        try:
            with open(os.path.join(parent, "cgroup.subtree_control")) as f:
                if "memory" not in f.read().split():
                    return None, (f"cgroup v2: the memory controller is not delegated below "
                                  f"{parent}")
        except OSError as e:
            return None, f"cgroup v2: {e}"
    made = {}
    try:
        for name in names:
            made[name] = MemoryCgroup(version, parent, name, PRESSURE_LIMIT_MIB[name])
    except OSError as e:
        for group in made.values():
            group.remove()
        return None, f"cgroup v{version}: cannot make a memory cgroup below {parent} ({e})"
    return (version, made), None


def drop_from_page_cache(path):
    with open(path, "rb") as f:
        os.fsync(f.fileno())
        os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)


def shared_objects(path):
    """What the loader maps for the file, by ldd: {name: path}, and the loader."""
    out, loader = {}, None
    text = subprocess.run(["ldd", path], capture_output=True, text=True).stdout
    for line in text.splitlines():
        line = line.strip()
        m = re.match(r"(\S+) => (/\S+)", line)
        if m:
            out[m.group(1)] = m.group(2)
        elif line.startswith("/"):
            loader = line.split()[0]
    return out, loader


class PrivateCopy:
    """The programs, their libraries, Qt's plugins and the loader, copied into
    a folder of their own and dropped from the page cache, so that no other
    process on the machine keeps their pages in memory."""

    def __init__(self, programs, preload, qt_plugins=None):
        self.folder = tempfile.mkdtemp(prefix="tikovar-bench-copy-")
        self.lib = os.path.join(self.folder, "lib")
        os.mkdir(self.lib)
        self.loader = None
        self.programs = {}
        files = []
        for program in programs:
            files.append(program)
            libs, loader = shared_objects(program)
            self.loader = self.loader or loader
            files += libs.values()
        self.plugins = None
        if qt_plugins:
            self.plugins = os.path.join(self.folder, "plugins")
            shutil.copytree(qt_plugins, self.plugins, symlinks=False)
            for root, _, names in os.walk(self.plugins):
                for name in names:
                    if name.endswith(".so"):
                        files.append(os.path.join(root, name))
                        files += shared_objects(os.path.join(root, name))[0].values()
        files.append(preload)
        for path in dict.fromkeys(files):
            if path.startswith(self.folder):
                continue
            target = os.path.join(self.folder if path in programs else self.lib,
                                  os.path.basename(path))
            if not os.path.exists(target):
                shutil.copy2(path, target)
            if path in programs:
                self.programs[path] = target
        self.preload = os.path.join(self.lib, os.path.basename(preload))
        self.loader_copy = os.path.join(self.folder, os.path.basename(self.loader))
        shutil.copy2(self.loader, self.loader_copy)
        for root, _, names in os.walk(self.folder):
            for name in names:
                drop_from_page_cache(os.path.join(root, name))

    def command(self, program, args):
        return [self.loader_copy, "--library-path", self.lib, self.programs[program]] + args

    def remove(self):
        shutil.rmtree(self.folder, ignore_errors=True)


def major_faults(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[9])


def memory_lock_said(proc):
    with open(os.path.join(proc.folder, "stderr.txt"), errors="replace") as f:
        for line in f:
            if "memory" in line and "locked" in line:
                return line.split("tikovar: ", 1)[-1].strip()
    return "nothing said"


def without_ipc_lock():
    """As a user without CAP_IPC_LOCK: RLIMIT_MEMLOCK then counts."""
    if os.geteuid() != 0:
        return []
    return ["setpriv", "--inh-caps=-ipc_lock", "--bounding-set=-ipc_lock"]


def pressure_pass(build, tikovar, seconds, desktop_too):
    names = ["service", "unlocked", "loop"] + (["window"] if desktop_too else [])
    made, why = memory_cgroups(names)
    print(f"\nunder memory pressure: P = {P} ms, {seconds:g} s")
    if made is None:
        print(f"  skipped: {why}")
        return
    version, groups = made
    hog_file = os.path.join(tempfile.gettempdir(), f"tikovar-bench-hog-{os.getpid()}")
    copy = None
    procs, hogs = {}, []
    try:
        with open(hog_file, "wb") as f:
            for _ in range(HOG_FILE_MIB):
                f.write(os.urandom(1 << 20))
        drop_from_page_cache(hog_file)
        bare = os.path.join(build, "bench/bare_loop")
        # What "tikovar --service" runs, started straight: from a loader,
        # tikovar would look for it beside the loader.
        service = os.path.join(os.path.dirname(tikovar), "tikovar-service")
        copy = PrivateCopy([tikovar, service, bare], os.path.join(build, "tests/e2e/libfakeserial.so"),
                           "/usr/lib/x86_64-linux-gnu/qt6/plugins" if desktop_too else None)
        fifo = ["chrt", "-f", str(RT_PRIORITY)] if fifo_allowed() else []

        def start(name, prefix, program, args, env_extra=None):
            folder = own_folder(name)
            if name != "loop":  # the service and the window
                with open(os.path.join(folder, "TIKOVAR.INI"), "w") as f:
                    f.write(f"[setup]\nCOM_port=1\ninterval={P}\nwatching=1\nsnd_warning=0\n"
                            "hide_on_start=0\n")
            env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
            if name != "window":
                for k in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"):
                    env.pop(k, None)
            env.update(LD_PRELOAD=copy.preload, FAKESERIAL_DEVICES="/dev/ttyS0",
                       FAKESERIAL_DIR=folder, **(env_extra or {}))
            with open(os.path.join(folder, "stderr.txt"), "w") as err:
                # Into its cgroup before it maps a page: a shell that moves
                # itself, then becomes the program.
                cmd = ["sh", "-c", f'echo $$ > {groups[name].path}/cgroup.procs && exec "$@"',
                       "sh"] + prefix + copy.command(program, args)
                proc = subprocess.Popen(cmd, cwd=folder, env=env, stdout=subprocess.DEVNULL,
                                        stderr=err)
            proc.folder = folder
            return proc

        procs["service"] = start("service", [], service, ["--service"])
        # For comparison: the same with nothing locked.
        procs["unlocked"] = start("unlocked", ["prlimit", "--memlock=0"] + without_ipc_lock(),
                                  service, ["--service"])
        if desktop_too:
            procs["window"] = start("window", without_ipc_lock(), tikovar, [],
                                    {"QT_QPA_PLATFORM": "xcb", "QT_PLUGIN_PATH": copy.plugins})
        procs["locked loop"] = start("loop", fifo, bare, ["--lock", "/dev/ttyS0", str(P)])
        time.sleep(WARM_UP_S)  # past start-up, before the pressure
        for name in names:
            hog = subprocess.Popen(["sh", "-c", f'echo $$ > {groups[name].path}/cgroup.procs && '
                                    f'exec python3 -c "$0" {HOG_HOLDS_MIB[name]} {hog_file}', HOG])
            hogs.append(hog)
        time.sleep(1.0)  # the hogs' memory held, their reading begun
        for name, proc in procs.items():
            if proc.poll() is not None:
                with open(os.path.join(proc.folder, "stderr.txt"), errors="replace") as f:
                    sys.exit(f"{name} ended early with {proc.returncode}: {f.read()[-500:]}")
        faults_before = {n: major_faults(p.pid) for n, p in procs.items()}
        start_ns = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
        time.sleep(seconds)
        end_ns = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
        faults = {n: major_faults(p.pid) - faults_before[n] for n, p in procs.items()}
        peaks = {n: peak_rss_kib(p.pid) for n, p in procs.items()}
        locked = {n: int(read_status(p.pid)["VmLck"][0]) for n, p in procs.items()}
    finally:
        for hog in hogs:
            desktop.end(hog)
        stop(procs)
        for group in groups.values():
            group.remove()
        if copy:
            copy.remove()
        with contextlib.suppress(FileNotFoundError):
            os.remove(hog_file)

    print(f"  cgroup v{version}; each program in a memory cgroup with a hog reading a "
          f"{HOG_FILE_MIB} MiB file and holding memory: "
          + ", ".join(f"{n} {PRESSURE_LIMIT_MIB[n]} MiB (hog {HOG_HOLDS_MIB[n]})" for n in names))
    print(f"  from private copies (loader --library-path), dropped from the page cache; "
          f"the locked loop {'at SCHED_FIFO ' + str(RT_PRIORITY) if fifo else 'without SCHED_FIFO (refused here)'}"
          f"; the window without CAP_IPC_LOCK (RLIMIT_MEMLOCK "
          f"{subprocess.run(['sh', '-c', 'ulimit -l'], capture_output=True, text=True).stdout.strip()} kB)")
    print(f"  {'':12} {'major faults':>12} {'p50 ms':>8} {'p99 ms':>8} {'max ms':>8} "
          f"{'flips':>6} {'peak RSS':>10} {'VmLck':>9}")
    result = {}
    for name, proc in procs.items():
        r = pulse(proc, start_ns, end_ns)
        result[name] = r
        line = f"  {name:12} {faults[name]:12d}"
        if r["errors"]:
            e = r["errors"]
            line += (f" {percentile(e, 0.5):8.3f} {percentile(e, 0.99):8.3f} {max(e):8.3f} "
                     f"{r['flips']:6d}")
        else:
            line += f" {'no flips logged':>33}"
        line += f" {peaks[name] / 1024:8.1f}MB {locked[name] / 1024:7.1f}MB"
        print(line)
    for name in ("service", "unlocked", "window"):
        if name in procs:
            print(f"  the {name} said: {memory_lock_said(procs[name])}".replace(
                "the unlocked said", "the service with RLIMIT_MEMLOCK 0 said"))
    loop = result["locked loop"]
    targets = []
    for name in ("service", "window"):
        if name not in procs:
            continue
        r = result[name]
        targets.append((f"{name}: no major fault after start-up", f"{faults[name]}",
                        faults[name] == 0))
        if r["errors"] and loop["errors"]:
            targets.append((f"{name}: max <= the locked loop's max + 1 ms",
                            f"{max(r['errors']):.3f} vs {max(loop['errors']) + 1:.3f} ms",
                            max(r["errors"]) <= max(loop["errors"]) + 1))
    print_targets(targets)
    for proc in procs.values():
        shutil.rmtree(proc.folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", help="build folder with tikovar, bench/ and tests/e2e/")
    parser.add_argument("--seconds", type=float, default=60, help="per pass (60 by default)")
    parser.add_argument("--tikovar", help="another tikovar binary to measure (an older build)")
    only = parser.add_mutually_exclusive_group()
    only.add_argument("--service-only", action="store_true",
                      help="only the service's passes (no X server)")
    only.add_argument("--desktop-only", action="store_true", help="only the desktop program's")
    parser.add_argument("--no-load", action="store_true",
                        help="without the service's pass with every core busy")
    pressure = parser.add_mutually_exclusive_group()
    pressure.add_argument("--no-pressure", action="store_true",
                          help="without the pass under memory pressure")
    pressure.add_argument("--pressure-only", action="store_true",
                          help="only the pass under memory pressure")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    tikovar = os.path.abspath(args.tikovar) if args.tikovar else os.path.join(build, "tikovar")

    if args.pressure_only:
        if args.service_only:
            pressure_pass(build, tikovar, args.seconds, desktop_too=False)
        else:
            with desktop.x_server(), desktop.tray():
                pressure_pass(build, tikovar, args.seconds, desktop_too=True)
        return 0
    if not args.service_only:
        with desktop.x_server(), desktop.tray():
            print(f"whole program: {tikovar}, P = {P} ms, {args.seconds:g} s per pass, "
                  f"{os.cpu_count()} CPUs")
            for leds in ("on", "off"):
                run_pass(build, tikovar, leds, args.seconds)
            if not args.no_pressure and not args.desktop_only:
                pressure_pass(build, tikovar, args.seconds, desktop_too=True)
    if not args.desktop_only:
        print(f"\nservice: {tikovar} --service, P = {P} ms, {args.seconds:g} s per pass, "
              f"{os.cpu_count()} CPUs")
        service_quiet_pass(build, tikovar, args.seconds)
        if not args.no_load:
            service_loaded_pass(build, tikovar, args.seconds)
        if args.service_only and not args.no_pressure:
            pressure_pass(build, tikovar, args.seconds, desktop_too=False)
    return 0

if __name__ == "__main__":
    sys.exit(main())
