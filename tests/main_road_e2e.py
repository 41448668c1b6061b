#!/usr/bin/env python3
"""The main road through the real program: a fixture installation mapped as C:,
the service in console mode, and a client over the socket that asks for the
status, cleans, reads the history, lists and ends a process, and restarts the
service to find its history again."""

import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HOUR = 3600


def call(endpoint, body):
    data = json.dumps(body).encode()
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(30)
        s.connect(endpoint)
        s.sendall(struct.pack("<I", len(data)) + data)
        head = b""
        while len(head) < 4:
            chunk = s.recv(4 - len(head))
            if not chunk:
                raise ConnectionError("el servicio cerró la conexión")
            head += chunk
        (length,) = struct.unpack("<I", head)
        reply = b""
        while len(reply) < length:
            chunk = s.recv(length - len(reply))
            if not chunk:
                raise ConnectionError("el servicio cerró la conexión")
            reply += chunk
    response = json.loads(reply)
    assert response["id"] == body["id"], response
    return response["reply"]


def write_file(path, size, age_secs):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"x" * size)
    t = time.time() - age_secs
    os.utime(path, (t, t))


def find_old_files(folder, min_age):
    """What an independent find -P -type f reports as old enough."""
    out = subprocess.run(["find", "-P", folder, "-mindepth", "1", "-type", "f", "-printf", "%s %T@\n"],
                         capture_output=True, text=True, check=True).stdout.split("\n")
    now = time.time()
    files = [line.split() for line in out if line]
    old = [(int(size), float(mtime)) for size, mtime in files if now - float(mtime) >= min_age]
    return len(old), sum(size for size, _ in old)


class Service:
    def __init__(self, root, drives, wrapper=()):
        self.endpoint = os.path.join(root, "veldrin.sock")
        env = dict(os.environ, VELDRIN_ENDPOINT=self.endpoint, VELDRIN_DATA_DIR=os.path.join(root, "data"),
                   VELDRIN_DRIVES=drives, NO_COLOR="1")
        for name in ("NOTIFY_SOCKET", "SystemDrive", "SystemRoot"):
            env.pop(name, None)
        self.proc = subprocess.Popen(list(wrapper) + [PROGRAM, "--console"], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                call(self.endpoint, {"id": 1, "call": {"method": "ping"}})
                return
            except OSError:
                time.sleep(0.02)
        raise RuntimeError("the service did not start: " + self.stop())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(2)
        out, _ = self.proc.communicate(timeout=60)
        return out.decode("utf-8", "replace")


class MainRoad(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        root = self.tmp.name
        self.c = os.path.join(root, "c")
        self.temp = os.path.join(self.c, "Users", "ana", "AppData", "Local", "Temp")
        write_file(os.path.join(self.temp, "old1.tmp"), 1000, 2 * HOUR)
        write_file(os.path.join(self.temp, "sub", "old2.tmp"), 2000, 3 * HOUR)
        write_file(os.path.join(self.temp, "recent.tmp"), 500, 60)
        write_file(os.path.join(self.c, "Windows", "Temp", "setup.log"), 4000, 5 * HOUR)
        # A link planted in a temporary folder must never lead the root-run
        # cleaning outside it.
        self.outside = os.path.join(root, "outside")
        write_file(os.path.join(self.outside, "precious.doc"), 300, 10 * HOUR)
        os.symlink(self.outside, os.path.join(self.temp, "link-to-outside"))
        # A record left running by a service that was killed.
        data = os.path.join(root, "data")
        os.makedirs(data)
        with open(os.path.join(data, "history.jsonl"), "w") as f:
            f.write(json.dumps({"id": "1700000000-00000000000000aa", "start": 1700000000, "end": None,
                                "section": "clean", "action": "Limpieza de archivos", "status": "running",
                                "summary": "", "error": None, "target": "user_temp"}) + "\n")
        self.drives = "C=" + self.c
        self.service = Service(root, self.drives)

    def tearDown(self):
        self.service.stop()
        self.tmp.cleanup()

    def history(self):
        reply = call(self.service.endpoint, {"id": 50, "call": {"method": "history", "params": {"op": "list", "query": {}}}})
        self.assertEqual((reply["type"], reply["kind"]), ("history", "page"), reply)
        return reply["entries"]

    def test_status_about_and_a_killed_operation(self):
        status = call(self.service.endpoint, {"id": 2, "call": {"method": "status"}})
        self.assertEqual(status["type"], "status")
        self.assertEqual(status["version"], "0.1.0")
        about = call(self.service.endpoint, {"id": 3, "call": {"method": "about"}})
        self.assertEqual(about["type"], "about")
        entries = self.history()
        self.assertEqual([(e["id"], e["status"]) for e in entries], [("1700000000-00000000000000aa", "cancelled")])

    def test_clean_scan_agrees_with_find_and_clean_run_spares_what_it_must(self):
        scan = call(self.service.endpoint, {"id": 4, "call": {"method": "clean_scan"}})
        self.assertEqual(scan["type"], "clean_scan", scan)
        by_id = {c["id"]: c for c in scan["categories"]}
        self.assertEqual(list(by_id)[:2], ["user_temp", "win_temp"])
        for cid, folder in (("user_temp", self.temp), ("win_temp", os.path.join(self.c, "Windows", "Temp"))):
            files, size = find_old_files(folder, HOUR)
            self.assertEqual((by_id[cid]["files"], by_id[cid]["bytes"]), (files, size), cid)
        self.assertEqual(by_id["user_temp"]["skipped_recent"], 1)

        run = call(self.service.endpoint,
                   {"id": 5, "call": {"method": "clean_run", "params": {"categories": ["user_temp", "user_temp", "win_temp"]}}})
        self.assertEqual(run["type"], "clean_run", run)
        self.assertEqual([o["id"] for o in run["outcomes"]], ["user_temp", "win_temp"])
        self.assertEqual((run["files_deleted"], run["bytes_freed"]), (3, 7000))
        self.assertTrue(os.path.exists(os.path.join(self.temp, "recent.tmp")), "recent files stay")
        self.assertTrue(os.path.islink(os.path.join(self.temp, "link-to-outside")), "links are not removed")
        self.assertTrue(os.path.exists(os.path.join(self.outside, "precious.doc")), "link targets stay")
        self.assertFalse(os.path.exists(os.path.join(self.temp, "sub")), "emptied folders go")

        bad = call(self.service.endpoint, {"id": 6, "call": {"method": "clean_run", "params": {"categories": []}}})
        self.assertEqual((bad["code"], bad["message"]), ("bad_request", "no se ha indicado ninguna categoría"))

        refused, cleaned = self.history()[:2]
        self.assertEqual((refused["status"], refused["target"], refused["error"]),
                         ("failed", "", "no se ha indicado ninguna categoría"))
        self.assertEqual((cleaned["section"], cleaned["action"], cleaned["status"]),
                         ("clean", "Limpieza de archivos", "completed"))
        self.assertEqual(cleaned["target"], "user_temp, user_temp, win_temp")
        self.assertEqual(cleaned["summary"], "3 archivo(s) eliminados, 7000 bytes liberados")

        # The history outlives the process.
        before = self.history()
        self.service.stop()
        self.service = Service(self.tmp.name, self.drives)
        self.assertEqual(self.history(), before)

    def test_a_bind_mount_in_temp_is_not_emptied(self):
        # A mount of a folder of the same file system keeps its device number;
        # it is a mount point all the same, and cleaning must not enter it.
        if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("nsenter"):
            self.skipTest("a bind mount needs root, unshare and nsenter")
        outside = os.path.join(self.tmp.name, "bound")
        write_file(os.path.join(outside, "keep.doc"), 700, 10 * HOUR)
        write_file(os.path.join(outside, "deep", "keep2.doc"), 800, 10 * HOUR)
        target = os.path.join(self.c, "Windows", "Temp", "bindm")
        os.makedirs(target)
        # The service gets a mount namespace of its own: the mount ends with it.
        self.service.stop()
        self.service = Service(self.tmp.name, self.drives, wrapper=["unshare", "--mount", "--propagation", "private"])
        mounted = subprocess.run(["nsenter", "-t", str(self.service.proc.pid), "-m", "mount", "--bind", outside, target],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest("mounting is not permitted here: " + mounted.stderr.strip())

        scan = call(self.service.endpoint, {"id": 10, "call": {"method": "clean_scan"}})
        win_temp = [c for c in scan["categories"] if c["id"] == "win_temp"][0]
        self.assertEqual((win_temp["files"], win_temp["bytes"]), (1, 4000), "setup.log only")
        run = call(self.service.endpoint, {"id": 11, "call": {"method": "clean_run", "params": {"categories": ["win_temp"]}}})
        self.assertEqual(run["type"], "clean_run", run)
        self.assertEqual((run["files_deleted"], run["bytes_freed"]), (1, 4000))
        self.assertTrue(os.path.exists(os.path.join(outside, "keep.doc")))
        self.assertTrue(os.path.exists(os.path.join(outside, "deep", "keep2.doc")))
        self.assertFalse(os.path.exists(os.path.join(self.c, "Windows", "Temp", "setup.log")))

    def test_a_process_is_listed_and_ended(self):
        child = subprocess.Popen(["sleep", "300"])
        try:
            listed = call(self.service.endpoint, {"id": 7, "call": {"method": "process_list"}})
            self.assertEqual(listed["type"], "process_list")
            mine = [p for p in listed["processes"] if p["pid"] == child.pid]
            self.assertEqual(len(mine), 1)
            self.assertEqual(mine[0]["name"], "sleep")
            wrong = call(self.service.endpoint, {"id": 8, "call": {"method": "process_end", "params": {
                "pid": child.pid, "start_time": mine[0]["start_time"] + 1000}}})
            self.assertEqual((wrong["type"], wrong["code"]), ("error", "not_found"))
            ended = call(self.service.endpoint, {"id": 9, "call": {"method": "process_end", "params": {
                "pid": child.pid, "start_time": mine[0]["start_time"]}}})
            self.assertEqual(ended, {"type": "done"})
            self.assertIsNotNone(child.wait(timeout=60))
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
