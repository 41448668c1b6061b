#!/usr/bin/env python3
"""The notification-area icon under Xvfb, in a real tray host (trayer): with
real-time protection on, the icon shows, closing the window hides it, a left
click (on release) or the menu's "Abrir Veldrin" brings it back shown and
focused, and "Salir de Veldrin" ends the program; without protection there is
no icon and closing ends the program, also when protection stops while the
window is hidden. Screenshots of the menu and the tooltip are kept in
build/screenshots (tray-menu.png, tray-tooltip.png)."""

import os
import shutil
import unittest

from x_session import Desktop, send_close_request, wait_for, window_under_pointer

# In the 1280x800 window: the accent bar of the active first row (Centro), and
# the text of the "Salir" button that the sidebar's quit row brings up.
CENTER_ROW, QUIT_BUTTON = "2x1+38+143", "50x16+56+725"

TOOLS = all(shutil.which(t) for t in ("Xvfb", "xwininfo", "xprop", "xdotool", "trayer", "import"))


class TrayCase(Desktop):
    """A session with a notification area, and the ways a person uses the icon."""

    tray = True

    def icon(self):
        """(id, centre x, centre y) of the icon when the tray shows it."""
        for wid, w, h, x, y in self.tree_windows(name="veldrin", klass="Veldrin", under="trayer"):
            if self.viewable(wid):
                return wid, x + w // 2, y + h // 2
        return None

    def opened(self):
        """The main window and the icon, once the first pass has shown it."""
        wid = wait_for("ventana de 1280x800 titulada Veldrin", self.window_id)
        wait_for("ventana visible", lambda: self.viewable(wid))
        _, x, y = wait_for("icono en el área de notificación", self.icon)
        return wid, x, y

    def hidden_by_close(self, wid):
        send_close_request(self.display, wid)
        wait_for("ventana oculta", lambda: self.map_state(wid) == "IsUnMapped")
        self.assert_running()

    def point_at_icon(self):
        """Moves the pointer onto the icon until the innermost window under it
        is the icon's own (a tray that is still laying out moves its icons),
        so a click there reaches the program."""
        def pointing():
            icon = self.icon()
            if icon is None:
                return False
            wid, x, y = icon
            self.x("xdotool", "mousemove", str(x), str(y))
            under = window_under_pointer(self.display)
            return under is not None and int(under, 16) == int(wid, 16)
        wait_for("puntero sobre el icono", pointing)

    def open_menu(self):
        """Right-clicks the icon and waits for its menu. The click is never
        repeated: a second one would close a menu that is merely slow to show."""
        self.point_at_icon()
        self.x("xdotool", "click", "3")
        try:
            return wait_for("menú del icono", lambda: self.popups("POPUP_MENU"))
        except AssertionError:
            self.shot("tray-menu-missing.png")
            raise

    def focused(self, wid):
        """Whether the keyboard focus is in the window or one of its children."""
        focus = self.x("xdotool", "getwindowfocus").strip()
        if not focus:
            return False
        tree = self.x("xwininfo", "-id", wid, "-tree")
        return int(focus) == int(wid, 16) or ("0x%x" % int(focus)) in tree

    def quit_from_menu(self):
        self.opened()
        self.open_menu()
        self.x("xdotool", "key", "Down", "Down", "Return")
        self.assert_ended_with_success()


@unittest.skipUnless(TOOLS, "Xvfb, xwininfo, xprop, xdotool, trayer e ImageMagick hacen falta")
class Tray(TrayCase):
    protect = True

    def test_close_hides_and_a_left_click_brings_it_back(self):
        wid, _, _ = self.opened()
        self.hidden_by_close(wid)
        self.point_at_icon()
        self.x("xdotool", "mousedown", "1")
        # The press alone shows nothing. Checked at once, this only catches a
        # window shown on the press, which it did before.
        self.assertEqual(self.map_state(wid), "IsUnMapped")
        self.x("xdotool", "mouseup", "1")
        wait_for("ventana mostrada", lambda: self.viewable(wid))
        wait_for("foco en la ventana", lambda: self.focused(wid))
        self.assertEqual(self.popups("POPUP_MENU"), [])
        self.assert_running()

    def test_menu_opens_the_window_and_its_first_item_is_only_the_state(self):
        wid, _, _ = self.opened()
        self.hidden_by_close(wid)
        self.open_menu()
        self.shot("tray-menu.png")
        self.assertEqual(self.map_state(wid), "IsUnMapped")
        # The first selectable item is "Abrir Veldrin": the state line above it is greyed.
        self.x("xdotool", "key", "Down", "Return")
        wait_for("ventana mostrada", lambda: self.viewable(wid))
        wait_for("foco en la ventana", lambda: self.focused(wid))
        wait_for("menú cerrado", lambda: not self.popups("POPUP_MENU"))
        self.assert_running()

    def test_tooltip_names_the_protection_state(self):
        self.opened()
        self.point_at_icon()
        tip = wait_for("globo del icono", lambda: self.popups("TOOLTIP"))
        self.shot("tray-tooltip.png")
        _, w, h, _, _ = tip[0]
        # "Veldrin — Protección en tiempo real activa", not the bare "Veldrin".
        self.assertGreater(w, 4 * h)

    def test_quit_ends_the_program_while_protected(self):
        self.quit_from_menu()

    def test_program_ends_when_protection_stops_while_hidden(self):
        wid, _, _ = self.opened()
        self.hidden_by_close(wid)
        self.set_protection(False)
        # At the next pass of the status loop, within about 5 s and one request.
        self.assert_ended_with_success()


@unittest.skipUnless(TOOLS, "Xvfb, xwininfo, xprop, xdotool, trayer e ImageMagick hacen falta")
class TrayWithoutProtection(TrayCase):
    def test_no_icon_and_closing_ends_the_program(self):
        wid = wait_for("ventana de 1280x800 titulada Veldrin", self.window_id)
        wait_for("ventana visible", lambda: self.viewable(wid))
        for win, *_ in self.tree_windows(name="veldrin", klass="Veldrin", under="trayer"):
            self.assertFalse(self.viewable(win), "el icono se ve sin protección")
        send_close_request(self.display, wid)
        self.assert_ended_with_success()


class TrayWithoutService(TrayWithoutProtection):
    serve = False


@unittest.skipUnless(TOOLS, "Xvfb, xwininfo, xprop, xdotool, trayer e ImageMagick hacen falta")
class TrayAsAnOrdinaryUser(Tray):
    user = 65534


@unittest.skipUnless(TOOLS, "Xvfb, xwininfo, xprop, xdotool, trayer e ImageMagick hacen falta")
class NoNotificationArea(Desktop):
    """Protection on, but no tray host on the display (as on many desktops):
    nothing could bring a hidden window back, so closing it ends the program."""

    protect = True

    def icon_offered(self):
        """Whether the program offers its icon (an XEmbed client window): the
        status loop has seen the protection on."""
        return any("_XEMBED_INFO(" in self.x("xprop", "-id", wid, "_XEMBED_INFO")
                   for wid, *_ in self.tree_windows(name="veldrin", klass="Veldrin"))

    def test_closing_ends_the_program(self):
        wid = wait_for("ventana de 1280x800 titulada Veldrin", self.window_id)
        wait_for("ventana visible", lambda: self.viewable(wid))
        wait_for("icono ofrecido", self.icon_offered)
        send_close_request(self.display, wid)
        self.assert_ended_with_success()


class NoNotificationAreaAsAnOrdinaryUser(NoNotificationArea):
    user = 65534


def portable_children(pid, folder_program):
    """The service processes that `pid` started from its portable folder."""
    found = []
    for tid in os.listdir("/proc/%d/task" % pid):
        # Threads (and WebKit's helper processes) come and go meanwhile.
        try:
            with open("/proc/%d/task/%s/children" % (pid, tid)) as f:
                kids = f.read().split()
        except OSError:
            continue
        for kid in kids:
            try:
                with open("/proc/%s/cmdline" % kid, "rb") as c:
                    argv = c.read().split(b"\0")
            except OSError:
                continue
            if argv[0] == folder_program.encode():
                found.append(int(kid))
    return found


def gone(pid):
    try:
        os.kill(pid, 0)
        return False
    except ProcessLookupError:
        return True


@unittest.skipUnless(TOOLS, "Xvfb, xwininfo, xprop, xdotool, trayer e ImageMagick hacen falta")
class PortableWindow(TrayCase):
    """The window's ways out end the service that veldrin started itself."""

    portable = True

    def started_service(self):
        wid = wait_for("ventana de 1280x800 titulada Veldrin", self.window_id)
        program = os.path.join(os.path.dirname(self.desktop.args[0]), "veldrin-service")
        # The window opens only after the portable service answers.
        kids = portable_children(self.desktop.pid, program)
        self.assertEqual(len(kids), 1, kids)
        return wid, kids[0]

    def test_quit_from_the_menu_ends_the_portable_service(self):
        _, service = self.started_service()
        self.set_protection(True)
        self.quit_from_menu()
        self.assertTrue(gone(service), "el servicio portátil sigue en marcha")

    def test_closing_the_last_window_ends_the_portable_service(self):
        wid, service = self.started_service()
        send_close_request(self.display, wid)
        self.assert_ended_with_success()
        self.assertTrue(gone(service), "el servicio portátil sigue en marcha")

    def test_quit_command_ends_the_portable_service(self):
        self.quit_by_command()

    def quit_by_command(self):
        wid, service = self.started_service()

        def accented(box):
            now = self.capture(wid)
            return now is not None and now.accented(box)
        wait_for("página dibujada", lambda: accented(CENTER_ROW))
        # The sidebar's quit row asks first; the answer "Salir" runs quit_app.
        self.x("xdotool", "mousemove", "--window", wid, "110", "743", "click", "1")
        self.x("xdotool", "mousemove", "0", "0")
        wait_for("pregunta antes de salir", lambda: accented(QUIT_BUTTON))
        self.x("xdotool", "mousemove", "--window", wid, "81", "733", "click", "1")
        self.assert_ended_with_success()
        self.assertTrue(gone(service), "el servicio portátil sigue en marcha")


@unittest.skipUnless(TOOLS, "Xvfb, xwininfo, xprop, xdotool, trayer e ImageMagick hacen falta")
class PortableWindowOfAnOrdinaryUser(TrayCase):
    """uid 65534 runs its own portable copy, no socket path given: the service
    serves in the user's runtime folder, and the window's ways out end it."""

    portable = True
    user = 65534

    def started_service(self):
        wid = wait_for("ventana de 1280x800 titulada Veldrin", self.window_id)
        program = os.path.join(os.path.dirname(self.desktop.args[0]), "veldrin-service")
        kids = portable_children(self.desktop.pid, program)
        self.assertEqual(len(kids), 1, kids)
        socket = os.path.join(self.env["XDG_RUNTIME_DIR"], "veldrin", "veldrin-service")
        self.assertTrue(os.path.exists(socket), self.log("veldrin"))
        return wid, kids[0]

    def test_closing_the_last_window_ends_the_portable_service(self):
        PortableWindow.test_closing_the_last_window_ends_the_portable_service(self)

    def test_quit_command_ends_the_portable_service(self):
        PortableWindow.quit_by_command(self)


if __name__ == "__main__":
    unittest.main()
