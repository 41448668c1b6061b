#!/usr/bin/env python3
"""End-to-end checks of the desktop program's command layer: every command
through veldrin-invoke against the real service in console mode, and the
portable start of `veldrin`. Usage: desktop_e2e.py SERVICE_PROGRAM
(veldrin and veldrin-invoke sit beside it)."""

import json
import os
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SERVICE = None
BIN = None


def wait_until(done, seconds=120):
    """Polls a state; the bound only ends a hang on a busy machine."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if done():
            return True
        time.sleep(0.01)
    return done()


def listening(path):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        try:
            s.connect(path)
            return True
        except OSError:
            return False


def stand_in(folder, name, code, out=""):
    """A program that records its arguments, prints `out` and ends with `code`."""
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write('#!/bin/sh\nfor a in "$@"; do printf "%%s\\n" "$a"; done > "%s.args"\nprintf "%%s" "%s"\nexit %d\n'
                % (path, out, code))
    os.chmod(path, 0o755)
    return path


def children(pid):
    found = []
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/children" % (pid, tid)) as f:
            found += [int(c) for c in f.read().split()]
    return found


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


class WithService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        root = cls.tmp.name
        os.makedirs(os.path.join(root, "c"))
        cls.endpoint = os.path.join(root, "veldrin.sock")
        cls.env = dict(os.environ, VELDRIN_ENDPOINT=cls.endpoint, VELDRIN_DATA_DIR=os.path.join(root, "data"),
                       VELDRIN_DRIVES="C=" + os.path.join(root, "c"), NO_COLOR="1",
                       VELDRIN_ZENITY=stand_in(root, "zenity", 0, "/srv/informe.txt"),
                       VELDRIN_OPENER=stand_in(root, "opener", 0),
                       VELDRIN_PKEXEC=stand_in(root, "pkexec", 126))
        for name in ("NOTIFY_SOCKET", "VELDRIN_SERVER", "USERNAME"):
            cls.env.pop(name, None)
        cls.service = subprocess.Popen([SERVICE, "--console"], env=cls.env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        assert wait_until(lambda: listening(cls.endpoint) or cls.service.poll() is not None)

    @classmethod
    def tearDownClass(cls):
        cls.service.send_signal(signal.SIGINT)
        try:
            cls.service.wait(timeout=60)
        except subprocess.TimeoutExpired:
            cls.service.kill()
            cls.service.wait()
        cls.tmp.cleanup()

    def invoke(self, *args, env=None):
        done = subprocess.run([os.path.join(BIN, "veldrin-invoke"), *args], env=env or self.env,
                              capture_output=True, timeout=300)
        return done.returncode, done.stdout.decode(), done.stderr.decode()

    def answer(self, name, args="{}", env=None):
        code, out, err = self.invoke(name, args, env=env)
        self.assertEqual(code, 0, err)
        self.assertTrue(out.endswith("\n") and out.count("\n") == 1, out)
        value = json.loads(out)
        self.assertEqual(len(value), 1, out)
        return value

    def test_every_command(self):
        # (name, args, expected): a dict of members the result must hold, a
        # type the result must be, the value itself, ("error", TEXT) /
        # ("error", None) for any text, or "either" for a result object or a refusal.
        cases = [
            ("service_status", "{}", {"version": "0.1.0"}),
            ("clean_scan", "{}", dict),
            ("clean_run", '{"categories":["nope"]}', ("error", "categoría desconocida: nope")),
            ("clean_run", '{"categories":[]}', ("error", "no se ha indicado ninguna categoría")),
            ("optimize_summary", "{}", dict),
            ("optimize_apply", '{"actions":["nope"]}', ("error", "acción desconocida: nope")),
            ("optimize_apply", '{"actions":[]}', ("error", "no se ha indicado ninguna acción")),
            ("startup_list", "{}", dict),
            ("startup_set", '{"id":"no-such-entry","enabled":false}', ("error", None)),
            ("process_list", "{}", dict),
            ("process_end", '{"pid":4294967295,"startTime":1}', ("error", None)),
            ("advanced_state", "{}",
             ("error", "powercfg no pudo aplicar el cambio: no hay combinaciones de energía en el registro de este equipo")),
            ("advanced_apply", '{"action":{"action":"set_power_plan","guid":"nope"}}', ("error", None)),
            ("security", '{"call":{"op":"exclusion_list"}}', {"kind": "exclusions"}),
            ("recover", '{"call":{"op":"volumes"}}', {"kind": "volumes"}),
            ("uninstall", '{"call":{"op":"list"}}', "either"),
            ("support", '{"call":{"op":"list"}}', ("error", None)),
            # The service's management arm is still being built: its state or its refusal.
            ("manage", '{"call":{"op":"get"}}', "either"),
            ("history", '{"call":{"op":"list","query":{}}}', {"kind": "page"}),
            ("about", "{}", {"app_version": "0.1.0"}),
            ("server", '{"call":{"op":"check"}}', {"configured": False}),
            ("uninstall_run", '{"id":"0123456789abcdef","quiet":false}', ("error", None)),
            ("pick_path", '{"kind":"file"}', "/srv/informe.txt"),
            ("pick_path", '{"kind":"File"}', ("error", "tipo de selección no válido")),
            ("open_url", '{"url":"https://veldrin.example/ayuda"}', None),
            ("open_url", '{"url":"http://veldrin.example"}', ("error", "Solo se pueden abrir enlaces https:// válidos.")),
            ("quit_app", "{}", None),
            ("relaunch_as_admin", "{}", ("error", "No se concedieron los permisos de administrador.")),
            ("remote_start", '{"server":"https://s.example","sessionId":"x","token":"t"}',
             ("error", "sesión remota no válida")),
            ("remote_status", "{}", {"active": False, "state": "none", "mode": "view", "reason": None, "frames": 0,
                                     "error": None}),
            ("remote_control", '{"control":true}', ("error", "no hay sesión remota")),
            ("remote_stop", "{}", None),
            ("remote_chat", "{}", []),
            ("remote_say", '{"text":"hola"}', None),
        ]
        named = {c[0] for c in cases}
        self.assertEqual(len(named), 30, "every command of the table has a case")
        for name, args, expected in cases:
            with self.subTest(name=name, args=args):
                value = self.answer(name, args)
                if expected == "either":
                    self.assertTrue(isinstance(value.get("ok"), dict) or isinstance(value.get("error"), str), value)
                    continue
                if isinstance(expected, tuple):
                    self.assertIn("error", value)
                    if expected[1] is not None:
                        self.assertEqual(value["error"], expected[1])
                    continue
                self.assertIn("ok", value)
                result = value["ok"]
                if isinstance(expected, type):
                    self.assertIsInstance(result, expected)
                elif isinstance(expected, dict):
                    for key, member in expected.items():
                        self.assertEqual(result[key], member, key)
                else:
                    self.assertEqual(result, expected)

    def test_recorded_programs_got_argv(self):
        self.answer("open_url", '{"url":"  https://veldrin.example/a  "}')
        with open(self.env["VELDRIN_OPENER"] + ".args") as f:
            self.assertEqual(f.read(), "https://veldrin.example/a\n")

    def test_unknown_and_bad_arguments_before_any_connection(self):
        nowhere = dict(self.env, VELDRIN_ENDPOINT=os.path.join(self.tmp.name, "nobody.sock"))
        cases = [
            ("nope", "{}", "Command nope not found"),
            ("Service_Status", "{}", "Command Service_Status not found"),
            ("process_end", '{"pid":1,"start_time":2}',
             "invalid args `startTime` for command `process_end`: command process_end missing required key startTime"),
            ("startup_set", '{"enabled":true}',
             "invalid args `id` for command `startup_set`: command startup_set missing required key id"),
            ("pick_path", '{"kind":" file"}', "tipo de selección no válido"),
        ]
        for name, args, text in cases:
            with self.subTest(name=name):
                self.assertEqual(self.answer(name, args, env=nowhere), {"error": text})
        # Without a service the pipe client's own text comes back.
        value = self.answer("service_status", env=nowhere)
        self.assertTrue(value["error"].startswith("error de entrada/salida: "), value)

    def test_args_that_are_not_one_object(self):
        for args in ["[]", "1", "null", "{", '{"a":1} x', '"x"']:
            with self.subTest(args=args):
                code, out, err = self.invoke("service_status", args)
                self.assertEqual(code, 2)
                self.assertEqual(out, "")
                self.assertNotEqual(err, "")
        self.assertEqual(self.invoke()[0], 2, "a name is required")
        self.assertEqual(self.answer("service_status")["ok"]["version"], "0.1.0", "ARGS defaults to {}")


class RecordedUninstallCommand(unittest.TestCase):
    """uninstall_run through veldrin-invoke against a peer that answers the
    uninstall command as the service records it for an application."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("the desktop program trusts only a root peer it did not start")
        self.tmp = tempfile.TemporaryDirectory()
        root = self.tmp.name
        os.makedirs(os.path.join(root, "c", "Apps", "Foo"))
        self.uninstaller = stand_in(os.path.join(root, "c", "Apps", "Foo"), "unins000.exe", 42, "salida propia")
        self.endpoint = os.path.join(root, "peer.sock")
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.endpoint)
        self.listener.listen(4)
        self.requests = []
        reply = {"id": 1, "reply": {"type": "uninstall", "kind": "command", "app_name": "Foo",
                                    "program": "C:\\Apps\\Foo\\unins000.exe",
                                    "args": '/SILENT "/LOG=C:\\Temp\\a b.txt"'}}
        self.answer = json.dumps(reply).encode()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()
        self.env = dict(os.environ, VELDRIN_ENDPOINT=self.endpoint, VELDRIN_DRIVES="C=" + os.path.join(root, "c"))

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn:
                head = conn.recv(4, socket.MSG_WAITALL)
                body = conn.recv(struct.unpack("<I", head)[0], socket.MSG_WAITALL)
                self.requests.append(json.loads(body))
                conn.sendall(struct.pack("<I", len(self.answer)) + self.answer)

    def tearDown(self):
        self.listener.close()
        self.tmp.cleanup()

    def test_runs_the_uninstaller_and_reports_its_exit_code(self):
        done = subprocess.run([os.path.join(BIN, "veldrin-invoke"), "uninstall_run", '{"id":"abc","quiet":true}'],
                              env=self.env, capture_output=True, timeout=300)
        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stdout, b'{"ok":{"exit_code":42}}\n', "the uninstaller's own output stays off the answer")
        self.assertIn(b"salida propia", done.stderr)
        self.assertEqual(self.requests, [{"id": 1, "call": {"method": "uninstall",
                                                             "params": {"op": "command", "id": "abc", "quiet": True}}}])
        with open(self.uninstaller + ".args") as f:
            self.assertEqual(f.read(), "/SILENT\n/LOG=C:\\Temp\\a b.txt\n")


class PortableMode(unittest.TestCase):
    """`veldrin` copied into a folder of its own, with the service beside it."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.folder = os.path.join(self.tmp.name, "portable")
        os.makedirs(os.path.join(self.tmp.name, "c"))
        os.makedirs(self.folder)
        for program in ("veldrin", "veldrin-service"):
            source = os.path.join(BIN, program)
            target = os.path.join(self.folder, program)
            try:
                os.link(source, target)
            except OSError:
                shutil.copy2(source, target)
        self.endpoint = os.path.join(self.tmp.name, "p.sock")
        self.env = dict(os.environ, VELDRIN_ENDPOINT=self.endpoint, VELDRIN_DRIVES="C=" + os.path.join(self.tmp.name, "c"),
                        NO_COLOR="1")
        for name in ("NOTIFY_SOCKET", "VELDRIN_SERVER", "VELDRIN_DATA_DIR"):
            self.env.pop(name, None)
        self.desktop = None

    def tearDown(self):
        if self.desktop is not None:
            if self.desktop.poll() is None:
                self.desktop.kill()
                self.desktop.wait()
            for stream in (self.desktop.stdin, self.desktop.stdout):
                if not stream.closed:
                    stream.close()
        self.tmp.cleanup()

    def start_desktop(self):
        self.desktop = subprocess.Popen([os.path.join(self.folder, "veldrin")], env=self.env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

    def command(self, line):
        """One command line to the running desktop program; its answer."""
        self.desktop.stdin.write(line + "\n")
        self.desktop.stdin.flush()
        return json.loads(self.desktop.stdout.readline())

    def quit(self):
        self.assertEqual(self.command("quit_app"), {"ok": None})
        self.assertEqual(self.desktop.wait(timeout=120), 0)

    def test_starts_the_service_in_console_mode_and_stops_it_on_quit(self):
        with open(os.path.join(self.folder, "portable.flag"), "w"):
            pass
        self.start_desktop()
        # The first answer comes once start-up, probes included, is over.
        status = self.command("service_status")
        self.assertEqual(status.get("ok", {}).get("version"), "0.1.0", status)
        kids = children(self.desktop.pid)
        self.assertEqual(len(kids), 1, kids)
        with open("/proc/%d/cmdline" % kids[0], "rb") as f:
            self.assertEqual(f.read().split(b"\0")[:-1],
                             [os.path.join(self.folder, "veldrin-service").encode(), b"--console"])
        self.assertTrue(os.path.isdir(os.path.join(self.folder, "data")), "the portable service keeps data beside it")
        self.quit()
        self.assertFalse(alive(kids[0]), "the portable service ends with the program")

    def test_a_flag_that_is_a_folder_starts_nothing(self):
        os.makedirs(os.path.join(self.folder, "portable.flag"))
        self.start_desktop()
        self.assertIn("error", self.command("service_status"))
        self.assertEqual(children(self.desktop.pid), [])
        self.quit()

    def test_no_flag_starts_nothing(self):
        self.start_desktop()
        self.assertIn("error", self.command("service_status"))
        self.assertEqual(children(self.desktop.pid), [])
        self.quit()

    def test_a_service_already_answering_is_used(self):
        with open(os.path.join(self.folder, "portable.flag"), "w"):
            pass
        env = dict(self.env, VELDRIN_DATA_DIR=os.path.join(self.tmp.name, "data"))
        service = subprocess.Popen([SERVICE, "--console"], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            self.assertTrue(wait_until(lambda: listening(self.endpoint)))
            self.start_desktop()
            self.assertEqual(self.command("service_status")["ok"]["version"], "0.1.0")
            self.assertEqual(children(self.desktop.pid), [])
            self.quit()
            self.assertIsNone(service.poll(), "a service the program did not start keeps running")
        finally:
            service.send_signal(signal.SIGINT)
            service.wait(timeout=60)

    def test_a_stop_signal_also_stops_the_service(self):
        with open(os.path.join(self.folder, "portable.flag"), "w"):
            pass
        self.start_desktop()
        self.assertIn("ok", self.command("service_status"))
        kids = children(self.desktop.pid)
        self.assertEqual(len(kids), 1)
        self.desktop.send_signal(signal.SIGTERM)
        self.assertEqual(self.desktop.wait(timeout=120), 0)
        self.assertFalse(alive(kids[0]))

    def test_end_of_input_also_stops_the_service(self):
        with open(os.path.join(self.folder, "portable.flag"), "w"):
            pass
        self.start_desktop()
        self.assertIn("ok", self.command("service_status"))
        kids = children(self.desktop.pid)
        self.desktop.stdin.close()
        self.assertEqual(self.desktop.wait(timeout=120), 0)
        self.assertFalse(any(alive(k) for k in kids))



NOBODY = 65534


class PortableForAnOrdinaryUser(unittest.TestCase):
    """A portable copy that uid 65534 runs, with no socket path given: the
    service serves in the user's runtime folder and the program finds it
    there; where it cannot listen, the user is told why."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("hace falta ser root para actuar como el usuario 65534")
        self.tmp = tempfile.TemporaryDirectory()
        root = self.tmp.name
        os.chmod(root, 0o755)
        self.folder = os.path.join(root, "portable")
        self.runtime = os.path.join(root, "runtime")
        for d in (self.folder, self.runtime, os.path.join(root, "c")):
            os.makedirs(d)
        os.chmod(self.runtime, 0o700)
        for program in ("veldrin", "veldrin-service"):
            shutil.copy2(os.path.join(BIN, program), os.path.join(self.folder, program))
        open(os.path.join(self.folder, "portable.flag"), "w").close()
        for d in (self.folder, self.runtime):
            os.chown(d, NOBODY, NOBODY)
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.runtime, "NO_COLOR": "1",
                    "VELDRIN_DRIVES": "C=" + os.path.join(root, "c"), "XDG_RUNTIME_DIR": self.runtime}
        self.desktop = None

    def tearDown(self):
        if self.desktop is not None and self.desktop.poll() is None:
            self.desktop.kill()
            self.desktop.wait()
        self.tmp.cleanup()

    def run_desktop(self, lines, env):
        return subprocess.run([os.path.join(self.folder, "veldrin")], env=env, input="\n".join(lines) + "\n",
                              capture_output=True, text=True, timeout=300, user=NOBODY, group=NOBODY,
                              extra_groups=[])

    def test_serves_in_the_runtime_folder_and_is_found_there(self):
        done = self.run_desktop(["service_status", "quit_app"], self.env)
        answers = [json.loads(line) for line in done.stdout.splitlines()]
        self.assertEqual(answers[0].get("ok", {}).get("version"), "0.1.0", done.stdout + done.stderr)
        self.assertEqual(answers[1], {"ok": None})
        self.assertEqual(done.returncode, 0)
        socket_dir = os.path.join(self.runtime, "veldrin")
        st = os.lstat(socket_dir)
        self.assertTrue(stat.S_ISDIR(st.st_mode))
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (NOBODY, 0o700))

    def test_a_service_that_cannot_listen_is_told_in_words(self):
        env = dict(self.env)
        env.pop("XDG_RUNTIME_DIR")
        done = self.run_desktop(["quit_app"], env)
        self.assertEqual(done.returncode, 0)
        self.assertIn("El servicio portátil no pudo empezar: ", done.stderr)
        self.assertIn("/run/veldrin", done.stderr)


if __name__ == "__main__":
    SERVICE = os.path.abspath(sys.argv[1])
    BIN = os.path.dirname(SERVICE)
    unittest.main(argv=[sys.argv[0], "-v"])
