#!/usr/bin/env python3
"""End-to-end checks of veldrin-service: console mode over its socket, the
command line's action words and exit codes. Usage: service_e2e.py PROGRAM"""

import json
import mmap
import os
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

PROGRAM = None


def frame(body: bytes) -> bytes:
    return struct.pack("<I", len(body)) + body


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def call(sock, body: bytes):
    sock.sendall(frame(body))
    head = recv_exact(sock, 4)
    if head is None:
        return None
    return recv_exact(sock, struct.unpack("<I", head)[0])


def sanitized(program):
    """Whether the program was built with UndefinedBehaviorSanitizer."""
    with open(program, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as image:
        return image.find(b"__ubsan_handle_") != -1


class Console:
    """The service in console mode on a private endpoint and data folder."""

    def __init__(self, tmp, endpoint=None, **extra_env):
        self.endpoint = endpoint or os.path.join(tmp, "veldrin.sock")
        env = dict(os.environ, VELDRIN_ENDPOINT=self.endpoint, VELDRIN_DATA_DIR=os.path.join(tmp, "data"),
                   NO_COLOR="1", **extra_env)
        env.pop("NOTIFY_SOCKET", None)
        self.proc = subprocess.Popen([PROGRAM, "--console"], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)

    def wait_listening(self, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                try:
                    s.connect(self.endpoint)
                    return True
                except OSError:
                    pass
            time.sleep(0.02)
        return False

    def connect(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(60)
        s.connect(self.endpoint)
        return s

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            out, _ = self.proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, _ = self.proc.communicate()
        return self.proc.returncode, out.decode("utf-8", "replace")


class ConsoleMode(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.service = Console(self.tmp.name)
        self.assertTrue(self.service.wait_listening(), "the service did not start listening")

    def tearDown(self):
        self.service.stop()
        self.tmp.cleanup()

    def test_ping_and_malformed_frames(self):
        s = self.service.connect()
        self.assertEqual(call(s, b'{"id":1,"call":{"method":"ping"}}'), b'{"id":1,"reply":{"type":"pong"}}')
        self.assertEqual(call(s, b""),
                         b'{"id":0,"reply":{"type":"error","code":"bad_request",'
                         b'"message":"EOF while parsing a value at line 1 column 0"}}')
        self.assertEqual(call(s, b'{"id":2,"call":{"method":"nope"}}')[:60],
                         b'{"id":0,"reply":{"type":"error","code":"bad_request","messag')
        self.assertEqual(call(s, b'{"id":3,"call":{"method":"ping"}}'), b'{"id":3,"reply":{"type":"pong"}}',
                         "the connection survives bad requests")
        s.close()

        # An announced 2,000,000-byte frame ends that connection without a reply.
        big = self.service.connect()
        big.sendall(struct.pack("<I", 2_000_000))
        self.assertEqual(big.recv(1), b"")
        big.close()

        # Many clients at once, each on its own connection.
        clients = [self.service.connect() for _ in range(16)]
        for i, c in enumerate(clients):
            c.sendall(frame(b'{"id":%d,"call":{"method":"ping"}}' % (i + 10)))
        for i, c in enumerate(clients):
            self.assertEqual(recv_exact(c, 4 + len(b'{"id":%d,"reply":{"type":"pong"}}' % (i + 10)))[4:],
                             b'{"id":%d,"reply":{"type":"pong"}}' % (i + 10))
            c.close()

        code, out = self.service.stop()
        self.assertEqual(code, 0, out)
        self.assertIn("vd_service: Veldrin service 0.1.0 escuchando en " + self.service.endpoint, out)
        self.assertIn("conexión cerrada con error: mensaje demasiado grande (2000000 bytes)", out)
        self.assertFalse(os.path.exists(self.service.endpoint), "the socket goes with the server")

    def test_second_instance_fails_with_exit_code_1(self):
        second = Console(self.tmp.name, self.service.endpoint)
        code, out = second.stop() if second.proc.wait(timeout=60) is not None else (None, "")
        self.assertEqual(code, 1, out)
        self.assertIn("veldrin_service: el servicio terminó con error: error de entrada/salida: ", out)
        s = self.service.connect()
        self.assertEqual(call(s, b'{"id":1,"call":{"method":"ping"}}'), b'{"id":1,"reply":{"type":"pong"}}')
        s.close()

    def test_closed_standard_output_does_not_end_the_service(self):
        # Whoever started it has gone: the next log line must not kill it.
        quiet = Console(self.tmp.name, os.path.join(self.tmp.name, "quiet.sock"))
        self.assertTrue(quiet.wait_listening())
        quiet.proc.stdout.close()
        big = quiet.connect()
        big.sendall(struct.pack("<I", 2_000_000))  # logged as a warning
        self.assertEqual(big.recv(1), b"")
        big.close()
        s = quiet.connect()
        self.assertEqual(call(s, b'{"id":1,"call":{"method":"ping"}}'), b'{"id":1,"reply":{"type":"pong"}}')
        s.close()
        quiet.proc.send_signal(signal.SIGINT)
        self.assertEqual(quiet.proc.wait(timeout=60), 0)

    def test_sigterm_stops_too(self):
        self.service.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.service.proc.wait(timeout=60), 0)


class DescriptorLimit(unittest.TestCase):
    def test_running_out_of_descriptors_is_waited_out(self):
        # A user who holds connections until the service has no descriptor
        # left must not stop it: once they close, it serves again.
        if sanitized(PROGRAM):
            # UBSan's type check probes memory through a pipe of its own; with
            # no descriptor left it takes a sound object for a bad one and ends
            # the program, so only the plain build can run out of them.
            self.skipTest("a sanitizer build needs descriptors of its own")
        with tempfile.TemporaryDirectory() as tmp:
            service = Console(tmp)
            try:
                self.assertTrue(service.wait_listening(), "the service did not start listening")
                pid = service.proc.pid
                fds = "/proc/%d/fd" % pid
                limit = len(os.listdir(fds)) + 16
                resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, limit))
                held = []
                for _ in range(limit + 40):
                    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    held.append(s)
                    try:
                        s.connect(service.endpoint)
                    except OSError:
                        break  # no longer listening: seen below
                # Until every descriptor it may have is taken (or it has ended).
                deadline = time.monotonic() + 120
                while service.proc.poll() is None and time.monotonic() < deadline:
                    try:
                        if len(os.listdir(fds)) >= limit:
                            break
                    except FileNotFoundError:
                        break
                    time.sleep(0.01)
                ended = service.proc.poll()
                for s in held:
                    s.close()
                answer = None
                if ended is None:
                    s = service.connect()
                    s.settimeout(120)
                    try:
                        answer = call(s, b'{"id":1,"call":{"method":"ping"}}')
                    except OSError as e:
                        answer = e
                    s.close()
            finally:
                code, out = service.stop()
            self.assertIsNone(ended, "the service ended:\n" + out)
            self.assertEqual(answer, b'{"id":1,"reply":{"type":"pong"}}', out)
            self.assertEqual(code, 0, out)
            self.assertIn("WARN vd_ipc::server::transport: no se pudo aceptar una conexión: Too many open files", out)


def read_history(data_dir):
    with open(os.path.join(data_dir, "history.jsonl"), encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


class CleaningStop(unittest.TestCase):
    """A stop during a long cleaning: the job ends between files, closes its
    own record with what it removed, and the service exits in time."""

    FILES = 300_000

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("cleaning a profile of another user needs root")
        self.tmp = tempfile.TemporaryDirectory()
        root = self.tmp.name
        self.data = os.path.join(root, "data")
        self.drive_c = os.path.join(root, "c")
        self.dumps = os.path.join(self.drive_c, "Users", "ana", "AppData", "Local", "CrashDumps")
        os.makedirs(self.dumps)
        # One flat folder: the first removal changes its time, which the test
        # watches. One byte each, sparse, so no data block makes removal slow.
        fd = os.open(self.dumps, os.O_RDONLY | os.O_DIRECTORY)
        try:
            for i in range(self.FILES):
                f = os.open("dump%06d.dmp" % i, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644, dir_fd=fd)
                os.ftruncate(f, 1)
                os.close(f)
        finally:
            os.close(fd)

    def tearDown(self):
        self.tmp.cleanup()

    def start(self):
        service = Console(self.tmp.name, VELDRIN_DRIVES="C=" + self.drive_c)
        self.assertTrue(service.wait_listening(), "the service did not start listening")
        return service

    def clean_run(self, sock):
        sock.sendall(frame(b'{"id":5,"call":{"method":"clean_run","params":{"categories":["crash_dumps"]}}}'))

    def answer(self, sock):
        head = recv_exact(sock, 4)
        return None if head is None else json.loads(recv_exact(sock, struct.unpack("<I", head)[0]))

    def test_a_stop_ends_the_cleaning_between_files(self):
        service = self.start()
        before = os.stat(self.dumps).st_mtime_ns
        s = service.connect()
        self.clean_run(s)
        deadline = time.monotonic() + 120  # bounds a hang only
        while os.stat(self.dumps).st_mtime_ns == before and time.monotonic() < deadline:
            pass
        self.assertNotEqual(os.stat(self.dumps).st_mtime_ns, before, "the cleaning did not begin")
        service.proc.send_signal(signal.SIGTERM)
        # A second signal would end it at once: only its own end is awaited.
        out = service.proc.communicate(timeout=60)[0].decode("utf-8", "replace")
        self.assertEqual(service.proc.returncode, 0, out)
        left = len(os.listdir(self.dumps))
        removed = self.FILES - left
        self.assertTrue(0 < left < self.FILES, "the stop should cut the cleaning short: %d left" % left)
        stopped = "Limpieza detenida al cerrarse el servicio: %d archivo(s) eliminados, %d bytes liberados" % (
            removed, removed)
        # The answer, when it went out before the end, says the same.
        try:
            reply = self.answer(s)
        except OSError:
            reply = None
        s.close()
        if reply is not None:
            self.assertEqual(reply["reply"], {"type": "error", "code": "cancelled", "message": stopped})
        self.assertIn("INFO veldrin_service: deteniendo el servicio: 1 operación(es) en curso terminan primero", out)
        self.assertIn("INFO vd_clean: limpieza detenida category=crash_dumps files=%d" % removed, out)
        self.assertIn("INFO veldrin_service: operaciones en curso terminadas", out)

        def cleaning_records():
            return [r for r in read_history(self.data) if r["action"] == "Limpieza de archivos"]

        # Closed by the job itself, not left running for the next start to call interrupted.
        first = cleaning_records()
        self.assertEqual(len(first), 1, first)
        self.assertEqual((first[0]["status"], first[0].get("error"), first[0].get("target")),
                         ("cancelled", stopped, "crash_dumps"), first[0])
        self.assertIsNotNone(first[0].get("end"), first[0])

        service = self.start()
        s = service.connect()
        self.assertEqual(cleaning_records()[0], first[0], "the next start leaves the closed record as it is")
        self.clean_run(s)
        reply = self.answer(s)["reply"]
        s.close()
        code, out = service.stop()
        self.assertEqual(code, 0, out)
        self.assertEqual((reply["type"], reply["files_deleted"], reply["bytes_freed"]), ("clean_run", left, left),
                         reply)
        self.assertEqual(os.listdir(self.dumps), [])
        records = cleaning_records()
        self.assertEqual([r["status"] for r in records], ["cancelled", "completed"], records)


def find_tool(name):
    return shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")


def sparse_image(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


class RecoveryLists(unittest.TestCase):
    """The volume and disk lists over images mapped with VELDRIN_DEVICES."""

    def setUp(self):
        for tool in ("mkntfs", "sfdisk"):
            if not find_tool(tool):
                self.skipTest("falta la herramienta %s (scripts/install-deps)" % tool)
        self.tmp = tempfile.TemporaryDirectory()
        root = self.tmp.name
        self.volume = os.path.join(root, "usb.img")
        sparse_image(self.volume, 8 << 20)
        subprocess.run([find_tool("mkntfs"), "-F", "-q", "-f", "-L", "Copias", "-p", "0", "-H", "0", "-S", "0",
                        self.volume], check=True, capture_output=True, timeout=60)
        self.disk = os.path.join(root, "disk.img")
        sparse_image(self.disk, 3 << 20)
        subprocess.run([find_tool("sfdisk"), "-q", self.disk], input=b"label: gpt\nstart=2048, size=2048\n",
                       check=True, capture_output=True, timeout=60)
        drive_c = os.path.join(root, "c")
        os.mkdir(drive_c)
        # Disk 0 is mapped too, so a disk the mounts behind C: give that number is replaced.
        self.service = Console(root, VELDRIN_DRIVES="C=" + drive_c,
                               VELDRIN_DEVICES="E=%s,0=%s,3=%s" % (self.volume, self.disk, self.volume))
        self.assertTrue(self.service.wait_listening(), "the service did not start listening")

    def tearDown(self):
        self.service.stop()
        self.tmp.cleanup()

    def recover(self, sock, op):
        body = json.dumps({"id": 7, "call": {"method": "recover", "params": {"op": op}}}).encode()
        response = json.loads(call(sock, body))
        self.assertEqual(response["id"], 7)
        return response["reply"]

    def test_volumes_and_disks_list_the_mapped_images(self):
        s = self.service.connect()
        if os.geteuid() != 0:
            # The client is not elevated: refused before any list is built.
            for op in ("volumes", "disks", "status"):
                self.assertEqual(self.recover(s, op)["code"], "needs_admin", op)
            s.close()
            return
        volumes = self.recover(s, "volumes")
        self.assertEqual((volumes["type"], volumes["kind"]), ("recover", "volumes"), volumes)
        self.assertEqual([v["letter"] for v in volumes["items"]], ["C", "E"])
        e = volumes["items"][1]
        self.assertEqual((e["label"], e["fs"], e["total"], e["kind"]), ("Copias", "NTFS", 8 << 20, "fija"))
        self.assertTrue(0 < e["free"] < e["total"], e)
        self.assertEqual(self.recover(s, "disks"),
                         {"type": "recover", "kind": "disks",
                          "items": [{"number": 0, "size": 3 << 20}, {"number": 3, "size": 8 << 20}]})
        status = self.recover(s, "status")
        self.assertEqual((status["kind"], status["phase"], status["mode"]), ("status", "idle", None), status)
        # Before any partition search its list answers its own refusal, and the connection stays.
        self.assertEqual(self.recover(s, "partition_list")["code"], "no_scan")
        self.assertEqual(call(s, b'{"id":1,"call":{"method":"ping"}}'), b'{"id":1,"reply":{"type":"pong"}}')
        s.close()

    def recover_params(self, sock, params):
        body = json.dumps({"id": 8, "call": {"method": "recover", "params": params}}).encode()
        return json.loads(call(sock, body))["reply"]

    def test_a_deleted_file_scan_runs_to_its_end(self):
        if os.geteuid() != 0:
            self.skipTest("the recovery calls need an elevated client")
        s = self.service.connect()
        started = self.recover_params(s, {"op": "scan_start", "source": {"kind": "volume", "target": "e"},
                                          "mode": "deleted"})
        self.assertEqual((started["kind"], started["phase"], started["source_label"]), ("status", "scanning", "Unidad E:"))
        busy = self.recover_params(s, {"op": "scan_start", "source": {"kind": "volume", "target": "e"},
                                       "mode": "deleted"})
        # Either the first scan still runs, or it has already ended and a second one started.
        self.assertIn(busy.get("code", busy.get("kind")), ("busy", "status"))
        deadline = time.monotonic() + 120  # bounds a hang only
        status = self.recover(s, "status")
        while status["phase"] == "scanning" and time.monotonic() < deadline:
            status = self.recover(s, "status")
        self.assertEqual((status["phase"], status["message"], status["found"]), ("done", "Análisis terminado", 0))
        results = self.recover_params(s, {"op": "results", "offset": 0, "limit": 50, "query": None})
        self.assertEqual((results["kind"], results["total"], results["items"]), ("results", 0, []))
        s.close()

    def test_a_client_that_is_not_root_needs_admin(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to call as another user")
        os.chmod(self.tmp.name, 0o711)  # the socket itself is open to every local user
        client = ("import json, socket, struct, sys\n"
                  "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
                  "s.settimeout(10)\n"
                  "s.connect(sys.argv[1])\n"
                  "for op in ('volumes', 'disks'):\n"
                  "    body = json.dumps({'id': 1, 'call': {'method': 'recover', 'params': {'op': op}}}).encode()\n"
                  "    s.sendall(struct.pack('<I', len(body)) + body)\n"
                  "    n = struct.unpack('<I', s.recv(4, socket.MSG_WAITALL))[0]\n"
                  "    print(json.loads(s.recv(n, socket.MSG_WAITALL))['reply']['code'])\n")
        # The system's Python: another user may not reach the one running this test.
        python = "/usr/bin/python3"
        if not os.access(python, os.X_OK):
            self.skipTest("no system python3 to run the client as another user")
        r = subprocess.run([python, "-c", client, self.service.endpoint], capture_output=True, timeout=60,
                           user=65534, group=65534, extra_groups=[])
        self.assertEqual((r.returncode, r.stdout), (0, b"needs_admin\nneeds_admin\n"), r.stderr)


class CommandLine(unittest.TestCase):
    def run_program(self, args, **extra):
        env = dict(os.environ, NO_COLOR="1", **extra)
        env.pop("NOTIFY_SOCKET", None)
        return subprocess.run([PROGRAM] + args, env=env, capture_output=True, timeout=60)

    def test_outside_the_service_manager(self):
        for args in ([], ["--INSTALL"], ["-install"], ["otra-cosa"]):
            r = self.run_program(args)
            self.assertEqual(r.returncode, 1, args)
            self.assertIn("ERROR veldrin_service: no se pudo iniciar como servicio: ", r.stdout.decode(), args)

    def test_empty_endpoint_is_used_as_it_stands(self):
        # Console mode wherever --console stands, unless an action word comes first.
        for args in (["--console"], ["--console", "--install"], ["-install", "--console"],
                     ["--Stop", "x", "--console"]):
            with tempfile.TemporaryDirectory() as tmp:
                r = self.run_program(args, VELDRIN_ENDPOINT="", VELDRIN_DATA_DIR=os.path.join(tmp, "data"))
                out = r.stdout.decode()
                self.assertEqual(r.returncode, 1, (args, out))
                self.assertIn("Veldrin service 0.1.0 escuchando en \n", out, args)
                self.assertIn("ERROR veldrin_service: el servicio terminó con error: error de entrada/salida: ", out,
                              args)

    def test_endpoint_that_is_not_text_gives_the_fixed_name(self):
        # A surrogate, a lead byte past U+10FFFF, an overlong form: none is text.
        had_dir = os.path.exists("/run/veldrin")
        try:
            for raw in (b"/tmp/\xed\xa0\x80.sock", b"/tmp/\xf5\x80\x80\x80.sock", b"/tmp/\xe0\x80\xaf.sock"):
                with tempfile.TemporaryDirectory() as tmp:
                    env = {k: v for k, v in os.environb.items() if k != b"NOTIFY_SOCKET"}
                    env.update({b"VELDRIN_ENDPOINT": raw, b"VELDRIN_DATA_DIR": os.fsencode(tmp), b"NO_COLOR": b"1"})
                    proc = subprocess.Popen([PROGRAM, "--console"], env=env, stdout=subprocess.PIPE,
                                            stderr=subprocess.STDOUT)
                    line = b""
                    while b"escuchando en" not in line and proc.poll() is None:
                        line = proc.stdout.readline()
                    if proc.poll() is None:
                        proc.send_signal(signal.SIGINT)
                    proc.communicate(timeout=60)
                    self.assertTrue(line.endswith(b"escuchando en \\\\.\\pipe\\veldrin-service\n"), (raw, line))
        finally:
            if not had_dir and os.path.isdir("/run/veldrin"):
                try:
                    os.rmdir("/run/veldrin")
                except OSError:
                    pass

    def test_actions_print_their_outcome(self):
        with tempfile.TemporaryDirectory() as tmp:
            units = os.path.join(tmp, "units")
            os.mkdir(units)
            ctl = os.path.join(tmp, "systemctl")
            with open(ctl, "w") as f:
                f.write("#!/usr/bin/env python3\nimport sys\n"
                        "open(%r, 'a').write(' '.join(sys.argv[1:]) + '\\n')\n"
                        "if sys.argv[1:2] == ['show']: print('inactive')\n"
                        "if sys.argv[1:2] == ['--version']: print('systemd 252')\n" % os.path.join(tmp, "calls"))
            os.chmod(ctl, 0o755)
            actions = os.path.join(tmp, "actions")
            env = {"VELDRIN_UNIT_DIR": units, "VELDRIN_SYSTEMCTL": ctl, "VELDRIN_POLKIT_DIR": actions}
            for _ in range(2):
                r = self.run_program(["--install", "--console"], **env)
                self.assertEqual((r.returncode, r.stdout), (0, b"Hecho.\n"), r.stderr)
            with open(os.path.join(units, "VeldrinService.service")) as f:
                unit = f.read()
            self.assertIn("ExecStart=" + os.path.realpath(PROGRAM) + "\n", unit)
            policy = os.path.join(actions, "org.veldrin.service.policy")
            with open(policy) as f:
                self.assertIn('<action id="org.veldrin.service.cleaning">', f.read())
            r = self.run_program(["--stop"], **env)
            self.assertEqual((r.returncode, r.stdout), (0, b"Hecho.\n"), r.stderr)
            r = self.run_program(["--uninstall"], **env)
            self.assertEqual((r.returncode, r.stdout), (0, b"Hecho.\n"), r.stderr)
            self.assertFalse(os.path.exists(policy))
            r = self.run_program(["--uninstall"], **env)
            self.assertEqual((r.returncode, r.stdout), (0, b"Hecho.\n"), "nothing to remove")

            r = self.run_program(["--start"], VELDRIN_UNIT_DIR=units, VELDRIN_SYSTEMCTL=os.path.join(tmp, "none"))
            self.assertEqual(r.returncode, 1)
            self.assertTrue(r.stderr.startswith(b"Error: "), r.stderr)
            self.assertTrue(r.stderr.endswith(b"\n"))

            r = self.run_program(["--install"], VELDRIN_UNIT_DIR=os.path.join(tmp, "missing"),
                                 VELDRIN_SYSTEMCTL=ctl, VELDRIN_POLKIT_DIR=actions)
            self.assertEqual(r.returncode, 1)
            self.assertIn("Error: No se pudo abrir el Administrador de servicios (¿ejecutas como administrador?): ",
                          r.stderr.decode())


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
