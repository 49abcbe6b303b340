#!/usr/bin/python3
"""Does the window look the same as another build's? Both binaries run, one
after the other, under the same private Xvfb with a tray, on the e2e preload
stand-in, in each display state with the LEDs on and off. Each is captured
many times as the X server shows it (child windows included) and the distinct
pictures are compared pixel by pixel. The LEDs and the text cursor change
while capturing, so a state is a small set of pictures, and the two sets must
be equal.

    PYTHONPATH=tests/e2e bench/looks.py BUILD_DIR --before OLD_TIKOVAR [--keep FOLDER]

Prints one line per state and exits 1 when any differs. A figure for the
notes, not a test.
"""

import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

import desktop

# name: (wiring of the port, settings)
STATES = {
    "running, LEDs on": ("looped", "interval=100\nwatching=1\n"),
    "running, LEDs off": ("looped", "interval=100\nwatching=0\n"),
    "alarm, LEDs on": ("low", "interval=100\nwatching=1\n"),
    "alarm, LEDs off": ("low", "interval=100\nwatching=0\n"),
    # No port to open leaves the monitor stopped.
    "stopped, LEDs on": ("absent", "interval=100\nwatching=1\n"),
    "stopped, LEDs off": ("absent", "interval=100\nwatching=0\n"),
}
SHOTS = 40
SETTLE_S = 2.0


def capture_set(build, tikovar, wiring, settings):
    from Xlib import X
    folder = tempfile.mkdtemp(prefix="tikovar-looks-")
    with open(os.path.join(folder, "TIKOVAR.INI"), "w") as f:
        f.write(f"[setup]\nCOM_port=1\nsnd_warning=0\nhide_on_start=0\n{settings}")
    # Every port the program may fall back to is emulated, never a real one.
    devices = [f"/dev/ttyS{n}" for n in range(4)]
    for device in devices:
        with open(os.path.join(folder, os.path.basename(device) + ".wiring"), "w") as f:
            f.write((wiring if device.endswith("S0") or wiring == "absent" else "looped") + "\n")
    env = dict(os.environ, QT_QPA_PLATFORM="xcb",
               LD_PRELOAD=os.path.join(build, "tests/e2e/libfakeserial.so"),
               FAKESERIAL_DEVICES=":".join(devices), FAKESERIAL_DIR=folder)
    proc = subprocess.Popen([tikovar], cwd=folder, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    d = desktop.display()
    pictures = {}
    try:
        try:
            window = d.create_resource_object("window", desktop.wait_for(
                "the window", lambda: desktop.program_window(proc.pid)))
        except desktop.Failure:
            sys.exit(f"{tikovar}: no window")
        geometry = window.get_geometry()
        width, height = geometry.width, geometry.height
        time.sleep(SETTLE_S)  # past the first paint, and the alarm's 5 pulses
        for i in range(SHOTS):
            raw = window.get_image(0, 0, width, height, X.ZPixmap, 0xFFFFFFFF).data
            pixels = bytearray(len(raw) // 4 * 3)  # BGRX to BGR
            for c in range(3):
                pixels[c::3] = raw[c::4]
            pixels = bytes(pixels)
            pictures.setdefault(hashlib.sha1(pixels).hexdigest(), (width, height, pixels))
            time.sleep(0.037 + 0.011 * (i % 5))  # not in step with the pulse
    finally:
        proc.terminate()
        proc.wait(10)
        shutil.rmtree(folder, ignore_errors=True)
    return pictures


def differing_pixels(a, b):
    if a[:2] != b[:2]:
        return a[0] * a[1]
    pa, pb = a[2], b[2]
    return sum(1 for k in range(0, len(pa), 3) if pa[k:k + 3] != pb[k:k + 3])


def save_ppm(path, picture):
    width, height, pixels = picture
    bgr = bytearray(pixels)
    bgr[0::3], bgr[2::3] = pixels[2::3], pixels[0::3]
    with open(path, "wb") as f:
        f.write(b"P6 %d %d 255\n" % (width, height) + bytes(bgr))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", help="build folder with tikovar and tests/e2e/")
    parser.add_argument("--before", required=True, help="the tikovar binary to compare with")
    parser.add_argument("--keep", help="folder for the pictures that differ (PPM)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    binaries = {"before": os.path.abspath(args.before), "now": os.path.join(build, "tikovar")}

    differs = False
    with desktop.x_server(), desktop.tray():
        for state, (wiring, settings) in STATES.items():
            sets = {name: capture_set(build, path, wiring, settings)
                    for name, path in binaries.items()}
            before, now = sets["before"], sets["now"]
            line = f"{state:18} {len(before)} / {len(now)} distinct pictures: "
            if set(before) == set(now):
                print(line + "identical")
                continue
            differs = True
            worst = max(min(differing_pixels(p, q) for q in before.values())
                        for p in now.values())
            print(line + f"DIFFERENT, up to {worst} pixels from the nearest earlier picture")
            if args.keep:
                os.makedirs(args.keep, exist_ok=True)
                for name, pictures in sets.items():
                    for key, picture in pictures.items():
                        save_ppm(os.path.join(args.keep, f"{state}-{name}-{key[:8]}.ppm"),
                                 picture)
    return 1 if differs else 0


if __name__ == "__main__":
    sys.exit(main())
