"""A desktop of its own for the window's end-to-end tests: an Xvfb server,
optionally a notification area (trayer, an XEmbed system-tray host), the real
service in console mode on a fixture drive C, and `veldrin`. The X tools
(xwininfo, xprop, xdotool, import) are driven as a person would: windows are
found by their names and types, clicks and keys go through XTest."""

import ctypes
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

# The size of the Xvfb screen; the window opens centred on it.
SCREEN = (1600, 1000)


def wait_for(what, probe, limit=600):
    """The probe's first true answer; the limit only bounds a hang."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        got = probe()
        if got:
            return got
        time.sleep(0.1)
    raise AssertionError(f"sin {what}")


def x_accepts(display):
    """Whether the X server of `display` takes a client now."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    d = x11.XOpenDisplay(display.encode())
    if not d:
        return False
    x11.XCloseDisplay(d)
    return True


def send_close_request(display, wid):
    """What a window manager sends when the user closes a window: the
    WM_DELETE_WINDOW client message (xdotool of Debian 12 has no windowclose)."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(Event)]
    d = x11.XOpenDisplay(display.encode())
    if not d:
        raise AssertionError(f"no se pudo abrir {display}")
    try:
        event = Event()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = int(wid, 16)
        event.xclient.message_type = x11.XInternAtom(d, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
        if not x11.XSendEvent(d, int(wid, 16), 0, 0, ctypes.byref(event)):
            raise AssertionError("XSendEvent falló")
        x11.XFlush(d)
    finally:
        x11.XCloseDisplay(d)


def window_under_pointer(display):
    """The innermost window the pointer is in now, as "0x..." (None off every
    window): the window a click there goes to."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    ulong, c_int = ctypes.c_ulong, ctypes.c_int
    x11.XQueryPointer.argtypes = [ctypes.c_void_p, ulong, ctypes.POINTER(ulong), ctypes.POINTER(ulong)] + \
        [ctypes.POINTER(c_int)] * 4 + [ctypes.POINTER(ctypes.c_uint)]
    d = x11.XOpenDisplay(display.encode())
    if not d:
        raise AssertionError(f"no se pudo abrir {display}")
    try:
        window, found = x11.XDefaultRootWindow(d), None
        while window:
            root, child = ulong(), ulong()
            ints = [c_int() for _ in range(4)]
            mask = ctypes.c_uint()
            if not x11.XQueryPointer(d, window, ctypes.byref(root), ctypes.byref(child),
                                     *[ctypes.byref(i) for i in ints], ctypes.byref(mask)):
                return None
            found, window = window, child.value
        return "0x%x" % found if found else None
    finally:
        x11.XCloseDisplay(d)


# A line of `xwininfo -tree`: id, name, class, geometry and absolute position.
TREE_LINE = re.compile(r'^(\s*)(0x[0-9a-f]+) (?:"([^"]*)"|\(has no name\)): \((?:"([^"]*)" "([^"]*)")?\)\s+'
                       r'(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)')


class Picture:
    """RGB pixels of a capture, checked in place: comparing and probing them
    here is far cheaper than an ImageMagick run per question."""

    def __init__(self, width, height, rgb):
        self.width, self.height, self.rgb = width, height, rgb

    @staticmethod
    def from_ppm(data):
        m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", data)
        if not m:
            return None
        w, h = int(m.group(1)), int(m.group(2))
        rgb = data[m.end():]
        return Picture(w, h, rgb) if len(rgb) == w * h * 3 else None

    def __eq__(self, other):
        return isinstance(other, Picture) and (self.width, self.height, self.rgb) == \
            (other.width, other.height, other.rgb)

    def pixels(self, box):
        """(r, g, b) of each pixel within the box (WxH+X+Y)."""
        w, h, x0, y0 = map(int, re.match(r"(\d+)x(\d+)\+(\d+)\+(\d+)$", box).groups())
        for y in range(y0, min(y0 + h, self.height)):
            row = y * self.width * 3
            for x in range(x0, min(x0 + w, self.width)):
                i = row + x * 3
                yield self.rgb[i], self.rgb[i + 1], self.rgb[i + 2]

    def accented(self, box):
        """Whether the interface's accent blue is within the box: an active
        row, a primary button's text."""
        return any(b - r > 77 for r, _, b in self.pixels(box))

    def lit(self, box):
        """Whether light text (near white) is drawn within the box."""
        return any(min(p) > 204 for p in self.pixels(box))

    def save(self, name, env):
        """Keeps the picture in build/screenshots as PNG."""
        if not SHOTS:
            return
        os.makedirs(SHOTS, exist_ok=True)
        header = b"P6 %d %d 255\n" % (self.width, self.height)
        subprocess.run(["convert", "ppm:-", os.path.join(SHOTS, name)], input=header + self.rgb, env=env,
                       check=True)


class Desktop(unittest.TestCase):
    """Each test gets its own X server, service and `veldrin`. `tray` runs a
    notification area; `protect` turns real-time protection on first, so the
    status loop shows the icon; without `serve` no service runs; `portable`
    leaves starting the service to veldrin's portable mode; `user`, a uid,
    runs veldrin (and its portable service) as that user, in a home and a
    runtime folder of its own."""

    tray = False
    protect = False
    serve = True
    portable = False
    user = None

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="vd-window-")
        self.procs = []
        read, write = os.pipe()
        self.xvfb = self.spawn(["Xvfb", "-displayfd", str(write), "-screen", "0", "%dx%dx24" % SCREEN,
                                "-nolisten", "tcp"], log="xvfb", pass_fds=(write,))
        os.close(write)
        with os.fdopen(read) as f:
            self.display = ":" + f.readline().strip()

        # Nothing starts before the server takes clients: a client that
        # finds no server gives up at once.
        def serving():
            if self.xvfb.poll() is not None:
                raise AssertionError("Xvfb terminó (%d): %s" % (self.xvfb.returncode, self.log("xvfb")))
            return x_accepts(self.display)
        wait_for("servidor X", serving)
        drive = os.path.join(self.work, "c")
        # Real-time protection watches the profiles' download folders.
        os.makedirs(os.path.join(drive, "Users", "ana", "Downloads"))
        self.env = dict(os.environ, DISPLAY=self.display, VELDRIN_ENDPOINT=os.path.join(self.work, "veldrin.sock"),
                        VELDRIN_DATA_DIR=os.path.join(self.work, "data"), VELDRIN_DRIVES="C=" + drive)
        os.mkdir(self.env["VELDRIN_DATA_DIR"])
        # A sanitizer build reports the GUI libraries' own leftovers at exit.
        supp = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gui-leaks.supp")
        self.env["LSAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("LSAN_OPTIONS"), "suppressions=" + supp]))
        # Without animations (the interface then prefers reduced motion) a
        # screenshot shows a page as it stands, not halfway in.
        gtk = os.path.join(self.work, "config", "gtk-3.0")
        os.makedirs(gtk)
        with open(os.path.join(gtk, "settings.ini"), "w") as f:
            f.write("[Settings]\ngtk-enable-animations=0\n")
        self.env["XDG_CONFIG_HOME"] = os.path.dirname(gtk)
        if self.user is not None:
            os.chmod(self.work, 0o755)
            home, runtime = os.path.join(self.work, "home"), os.path.join(self.work, "runtime")
            for d in (home, runtime):
                os.mkdir(d, 0o700)
                os.chown(d, self.user, self.user)
            self.env.update(HOME=home, XDG_RUNTIME_DIR=runtime, XDG_CACHE_HOME=os.path.join(home, ".cache"),
                            XDG_DATA_HOME=os.path.join(home, ".local", "share"))
        if self.tray:
            # A panel in the bottom right corner, as a taskbar's notification area.
            argv = ["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel", "--width", "200",
                    "--heighttype", "pixel", "--height", "40"]
            trayer = [self.spawn(argv, log="trayer")]

            # On a machine whose every core is busy trayer sometimes gives up
            # at start (exit 1, saying nothing): it is started again until
            # its panel stands.
            def panel():
                if trayer[0].poll() is not None:
                    trayer[0] = self.spawn(argv, log="trayer")
                    return False
                return self.tree_windows(klass="trayer")
            wait_for("área de notificación", panel)
        program = os.path.join(BIN, "veldrin")
        if self.portable:
            program = self.portable_folder()
        elif self.serve:
            self.spawn([SERVICE, "--console"], log="service")
            wait_for("servicio", lambda: os.path.exists(self.env["VELDRIN_ENDPOINT"]))
            if self.protect:
                self.set_protection(True)
        self.desktop = self.spawn([program], log="veldrin", user=self.user)

    def portable_folder(self):
        """veldrin and the service in a folder marked portable; the desktop
        program starts the service itself. Its path to veldrin."""
        folder = os.path.join(self.work, "portable")
        os.mkdir(folder)
        for program in ("veldrin", "veldrin-service"):
            try:
                os.link(os.path.join(BIN, program), os.path.join(folder, program))
            except OSError:
                shutil.copy2(os.path.join(BIN, program), os.path.join(folder, program))
        open(os.path.join(folder, "portable.flag"), "w").close()
        self.env.pop("VELDRIN_DATA_DIR")
        if self.user is not None:
            # The user's own copy keeps its data beside it and serves in its
            # runtime folder: no socket path is given.
            os.chown(folder, self.user, self.user)
            self.env.pop("VELDRIN_ENDPOINT")
        return os.path.join(folder, "veldrin")

    def tearDown(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    def spawn(self, argv, log=None, pass_fds=(), user=None):
        """Starts a program of the session (as `user` when given); its error
        stream goes to the file `log` (a pipe nobody reads would stall it once full)."""
        err = open(os.path.join(self.work, log + ".log"), "wb") if log else subprocess.DEVNULL
        try:
            ids = {} if user is None else {"user": user, "group": user, "extra_groups": []}
            p = subprocess.Popen(argv, env=getattr(self, "env", None), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=err, pass_fds=pass_fds, **ids)
        finally:
            if log:
                err.close()
        self.procs.append(p)
        return p

    def log(self, name):
        with open(os.path.join(self.work, name + ".log"), errors="replace") as f:
            return f.read()[-2000:]

    def x(self, *args):
        return subprocess.run(list(args), env=self.env, capture_output=True, text=True).stdout

    def invoke(self, command, args):
        out = subprocess.run([os.path.join(BIN, "veldrin-invoke"), command, args], env=self.env,
                             capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        return out.stdout

    def set_protection(self, on):
        self.invoke("security", '{"call":{"op":"realtime_set","enabled":%s}}' % ("true" if on else "false"))

    # --- windows -----------------------------------------------------------

    def tree_windows(self, name=None, klass=None, under=None):
        """(id, width, height, x, y) of each window in the tree with that name
        and class; `under` keeps those below the first window of that class."""
        found, depth = [], None
        for line in self.x("xwininfo", "-root", "-tree").splitlines():
            m = TREE_LINE.match(line)
            if not m:
                continue
            indent = len(m.group(1))
            if under is not None:
                if depth is None:
                    if m.group(5) == under:
                        depth = indent
                    continue
                if indent <= depth:
                    break
            if (name is None or m.group(3) == name) and (klass is None or m.group(5) == klass):
                found.append((m.group(2), int(m.group(6)), int(m.group(7)), int(m.group(8)), int(m.group(9))))
        return found

    def window_id(self):
        for wid, w, h, _, _ in self.tree_windows(name="Veldrin", klass="Veldrin"):
            if (w, h) == (1280, 800):
                return wid
        return None

    def map_state(self, wid):
        m = re.search(r"Map State: (\w+)", self.x("xwininfo", "-id", wid))
        return m.group(1) if m else None

    def viewable(self, wid):
        return self.map_state(wid) == "IsViewable"

    def popups(self, kind):
        """The program's own viewable top-level windows of that type (TOOLTIP, POPUP_MENU)."""
        shown = []
        for wid, w, h, x, y in self.tree_windows(name="veldrin", klass="Veldrin"):
            if ("_NET_WM_WINDOW_TYPE_" + kind) in self.x("xprop", "-id", wid, "_NET_WM_WINDOW_TYPE") \
                    and self.viewable(wid):
                shown.append((wid, w, h, x, y))
        return shown

    def shot(self, name, wid="root"):
        """Keeps a picture of a window (or the screen) in build/screenshots."""
        if not (SHOTS and shutil.which("import")):
            return None
        os.makedirs(SHOTS, exist_ok=True)
        path = os.path.join(SHOTS, name)
        subprocess.run(["import", "-window", wid, path], env=self.env, check=False)
        return path

    def capture(self, wid):
        """The window's pixels as they are now; None when it cannot be read."""
        out = subprocess.run(["import", "-window", wid, "-depth", "8", "ppm:-"], env=self.env, capture_output=True)
        return Picture.from_ppm(out.stdout) if out.returncode == 0 else None

    def assert_ended_with_success(self):
        self.assertEqual(self.desktop.wait(timeout=60), 0, self.log("veldrin"))

    def assert_running(self):
        self.assertIsNone(self.desktop.poll(), "veldrin terminó: " + self.log("veldrin"))
