#!/usr/bin/env python3
"""The desktop window under Xvfb: veldrin opens its one window, titled
"Veldrin", at 1280x800 with a minimum of 1100x680, against the real service in
console mode, and shows each sidebar page once; screenshots are kept in
build/screenshots (ventana.png, window-<page>.png)."""

import os
import re
import shutil
import signal
import subprocess
import unittest

from x_session import BIN, Desktop, wait_for

PAGES_TS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "web", "src", "lib", "pages.ts")

# Where the sidebar's rows sit in the 1280x800 window: the primary group from
# the top, the secondary group above the quit row at the bottom, one row every
# 34 px (the centre of each row's label).
PRIMARY_TOP, SECONDARY_TOP, ROW, LABEL_X = 143, 554, 34, 110
# The active row's accent bar, left of its icon.
ACCENT_X = 38
# Where each page's title stands.
TITLE_BOX = "400x40+350+58"


def sidebar():
    """(id, group) of each page in sidebar order, as the shell lists them."""
    with open(PAGES_TS, encoding="utf-8") as f:
        text = f.read()
    pages = re.findall(r"\{ id: '([a-z]+)',.*group: '(primary|secondary)' \}", text)
    assert len(pages) == text.count("{ id: '"), "pages.ts ha cambiado de forma"
    return pages


@unittest.skipUnless(shutil.which("Xvfb") and shutil.which("xwininfo"), "Xvfb y xwininfo hacen falta")
class Window(Desktop):
    def drawn(self, wid, row, unlike=None):
        """The window's picture once the page is drawn: the accent bar on its
        sidebar row, its title in place, unlike the picture `unlike`, and the
        same in two captures in a row."""
        last = [None]

        def ready():
            now = self.capture(wid)
            settled = now is not None and now == last[0]
            last[0] = now
            return settled and now.accented("2x1+%d+%d" % (ACCENT_X, row)) and now.lit(TITLE_BOX) and \
                now != unlike and now
        return wait_for("página dibujada", ready)

    def test_opens_at_its_size_with_its_minimum(self):
        wid = wait_for("ventana de 1280x800 titulada Veldrin", self.window_id)
        hints = self.x("xprop", "-id", wid, "WM_NORMAL_HINTS")
        self.assertIn("program specified minimum size: 1100 by 680", hints)
        self.assertTrue(self.viewable(wid))
        if shutil.which("import"):
            self.drawn(wid, PRIMARY_TOP)
            self.shot("ventana.png")
        self.assert_running()

    @unittest.skipUnless(shutil.which("import") and shutil.which("xdotool"), "ImageMagick y xdotool hacen falta")
    def test_shows_each_page_once(self):
        wid = wait_for("ventana de 1280x800 titulada Veldrin", self.window_id)
        pages = sidebar()
        self.assertEqual(pages[0], ("center", "primary"))
        rows = {"primary": PRIMARY_TOP, "secondary": SECONDARY_TOP}
        previous = None
        for page, group in pages:
            y = rows[group]
            rows[group] += ROW
            self.x("xdotool", "mousemove", "--window", wid, str(LABEL_X), str(y), "click", "1")
            # The pointer leaves the window so neither a hover nor a tooltip is in the picture.
            self.x("xdotool", "mousemove", "0", "0")
            previous = self.drawn(wid, y, unlike=previous)
            previous.save(f"window-{page}.png", self.env)
        self.assert_running()


@unittest.skipUnless(shutil.which("Xvfb") and shutil.which("xprop"), "Xvfb y xprop hacen falta")
class RelaunchAsAdministrator(Desktop):
    """"Reiniciar como administrador" through a pkexec that behaves as its
    manual says: the program runs in a cleared environment and pkexec ends
    with it; 126 is a dismissed prompt. The elevated copy is the real veldrin."""

    def pkexec(self, body):
        path = os.path.join(self.work, "pkexec")
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)
        return dict(self.env, VELDRIN_PKEXEC=path)

    def relaunch(self, env):
        ids = {} if self.user is None else {"user": self.user, "group": self.user, "extra_groups": []}
        return subprocess.run([os.path.join(BIN, "veldrin-invoke"), "relaunch_as_admin", "{}"], env=env,
                              capture_output=True, text=True, timeout=600, **ids)

    def windows(self):
        return [wid for wid, w, h, _, _ in self.tree_windows(name="Veldrin", klass="Veldrin") if (w, h) == (1280, 800)]

    def test_succeeds_once_the_elevated_window_is_up(self):
        first = wait_for("ventana de 1280x800 titulada Veldrin", self.window_id)
        done = self.relaunch(self.pkexec('exec /usr/bin/env -i PATH=/usr/bin:/bin "$@"\n'))
        self.assertEqual(done.stdout, '{"ok":null}\n', done.stderr)
        others = [wid for wid in self.windows() if wid != first]
        self.assertEqual(len(others), 1, "la copia elevada no abrió su ventana")
        m = re.search(r"= (\d+)", self.x("xprop", "-id", others[0], "_NET_WM_PID"))
        self.assertIsNotNone(m)
        pid = int(m.group(1))
        try:
            self.assertTrue(self.viewable(others[0]))
            with open("/proc/%d/environ" % pid, "rb") as f:
                env = dict(v.split(b"=", 1) for v in f.read().split(b"\0") if b"=" in v)
            # Only what was handed over on the command line came through.
            self.assertEqual(env.get(b"DISPLAY"), self.display.encode())
            self.assertNotIn(b"VELDRIN_ENDPOINT", env)
        finally:
            os.kill(pid, signal.SIGTERM)

    def test_a_dismissed_prompt_is_the_failure_text(self):
        wait_for("ventana de 1280x800 titulada Veldrin", self.window_id)
        done = self.relaunch(self.pkexec("exit 126\n"))
        self.assertEqual(done.stdout, '{"error":"No se concedieron los permisos de administrador."}\n', done.stderr)

    def test_a_copy_without_a_display_is_the_failure_text(self):
        wait_for("ventana de 1280x800 titulada Veldrin", self.window_id)
        # Only the program reaches the copy, without the display: it runs headless and ends.
        done = self.relaunch(self.pkexec('for last; do :; done; exec /usr/bin/env -i "$last"\n'))
        self.assertEqual(done.stdout, '{"error":"No se concedieron los permisos de administrador."}\n', done.stderr)


class RelaunchAsAdministratorForAnOrdinaryUser(RelaunchAsAdministrator):
    user = 65534


if __name__ == "__main__":
    unittest.main()
