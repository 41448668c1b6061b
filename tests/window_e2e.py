#!/usr/bin/env python3
"""The desktop window under Xvfb: veldrin opens its one window, titled
"Veldrin", at 1280x800 with a minimum of 1100x680, against the real service in
console mode; a screenshot of the screen is kept in build/screenshots."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SERVICE = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else None
BIN = os.path.dirname(SERVICE) if SERVICE else None
SHOTS = os.path.join(os.path.dirname(BIN), "screenshots") if BIN else None


def wait_for(what, probe, limit=120):
    """The probe's first true answer; the limit only bounds a hang."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        got = probe()
        if got:
            return got
        time.sleep(0.1)
    raise AssertionError(f"sin {what}")


@unittest.skipUnless(shutil.which("Xvfb") and shutil.which("xwininfo"), "Xvfb y xwininfo hacen falta")
class Window(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="vd-window-")
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                                     pass_fds=(write,), stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            self.display = ":" + f.readline().strip()
        self.env = dict(os.environ, DISPLAY=self.display, VELDRIN_ENDPOINT=os.path.join(self.work, "veldrin.sock"),
                        VELDRIN_DATA_DIR=os.path.join(self.work, "data"))
        os.mkdir(self.env["VELDRIN_DATA_DIR"])
        self.service = subprocess.Popen([SERVICE, "--console"], env=self.env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        wait_for("servicio", lambda: os.path.exists(self.env["VELDRIN_ENDPOINT"]))
        self.desktop = subprocess.Popen([os.path.join(BIN, "veldrin")], env=self.env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def tearDown(self):
        for p in (self.desktop, self.service, self.xvfb):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if self.desktop.stderr:
            self.desktop.stderr.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def x(self, *args):
        return subprocess.run(list(args), env=self.env, capture_output=True, text=True).stdout

    def window_id(self):
        for line in self.x("xwininfo", "-root", "-tree").splitlines():
            m = re.match(r'\s*(0x[0-9a-f]+) "Veldrin":', line)
            if m and "1280x800" in line:
                return m.group(1)
        return None

    def test_opens_at_its_size_with_its_minimum(self):
        wid = wait_for("ventana de 1280x800 titulada Veldrin", self.window_id)
        hints = self.x("xprop", "-id", wid, "WM_NORMAL_HINTS")
        self.assertIn("program specified minimum size: 1100 by 680", hints)
        info = self.x("xwininfo", "-id", wid)
        self.assertIn("Map State: IsViewable", info)
        if SHOTS and shutil.which("import"):
            os.makedirs(SHOTS, exist_ok=True)
            shot = os.path.join(SHOTS, "ventana.png")

            # The page has been drawn once the window is no longer blank.
            def drawn():
                subprocess.run(["import", "-window", wid, shot], env=self.env, check=False)
                mean = self.x("convert", shot, "-colorspace", "Gray", "-format", "%[fx:mean]", "info:")
                return mean.strip() and float(mean) < 0.999
            wait_for("página dibujada", drawn)
            subprocess.run(["import", "-window", "root", shot], env=self.env, check=False)
        self.assertIsNone(self.desktop.poll(), "veldrin terminó")


if __name__ == "__main__":
    unittest.main()
