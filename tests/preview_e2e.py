#!/usr/bin/env python3
"""veldrin-preview as a stranger would meet it: no secret on any command line
(a private page that redirects, a one-time code for the session), only
loopback peers of its own user (or root), the session checked before a body is
read and bodies bounded while they are read, and slow clients that cannot stop
the bridge. Usage: preview_e2e.py SERVICE_PROGRAM (veldrin-preview beside it)."""

import http.client
import os
import re
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

BIN = None
NOBODY = 65534


def request(port, method, path, body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, dict(r.getheaders()), r.read()
    finally:
        conn.close()


class Preview(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        os.chmod(self.tmp.name, 0o755)
        env = dict(os.environ, VELDRIN_ENDPOINT=os.path.join(self.tmp.name, "none.sock"),
                   XDG_RUNTIME_DIR=self.tmp.name)
        self.preview = subprocess.Popen([os.path.join(BIN, "veldrin-preview")], env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        self.printed = self.preview.stdout.readline().strip()
        self.assertTrue(self.printed.startswith("file://"), self.printed)
        self.page = self.printed[len("file://"):]
        with open(self.page) as f:
            self.login = re.search(r'url=([^"]+)"', f.read()).group(1)
        self.port = urllib.parse.urlsplit(self.login).port

    def tearDown(self):
        self.preview.kill()
        self.preview.wait()
        self.preview.stdout.close()
        self.tmp.cleanup()

    def exchange(self):
        path = urllib.parse.urlsplit(self.login)
        status, headers, _ = request(self.port, "GET", path.path + "?" + path.query)
        self.assertEqual(status, 303)
        token = urllib.parse.parse_qs(urllib.parse.urlsplit(headers["Location"]).query)["token"][0]
        cookie = headers["Set-Cookie"]
        return token, cookie

    def test_no_secret_on_a_command_line_and_the_code_works_once(self):
        st = os.stat(self.page)
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid), (0o600, os.geteuid()))
        self.assertNotIn("token", self.printed)
        token, cookie = self.exchange()
        self.assertRegex(cookie, r"^vd_session=[0-9a-f]{64}; HttpOnly; SameSite=Strict; Path=/$")
        with open("/proc/%d/cmdline" % self.preview.pid, "rb") as f:
            argv = f.read()
        self.assertNotIn(token.encode(), argv)
        path = urllib.parse.urlsplit(self.login)
        status, _, _ = request(self.port, "GET", path.path + "?" + path.query)
        self.assertEqual(status, 403, "a used code opens nothing")

    def test_the_bridge_takes_the_session_token_or_cookie_only(self):
        token, cookie = self.exchange()
        session = cookie.split(";")[0]
        body = '{"cmd":"nope"}'
        cases = [
            ({}, 403),
            ({"X-Veldrin-Token": "0" * 48}, 403),
            ({"Cookie": "vd_session=" + "0" * 64}, 403),
            ({"X-Veldrin-Token": token}, 200),
            ({"Cookie": session}, 200),
            ({"Cookie": "other=1; " + session}, 200),
        ]
        for headers, want in cases:
            status, _, answer = request(self.port, "POST", "/invoke", body, headers)
            self.assertEqual(status, want, (headers, answer))

    def test_a_peer_of_another_user_is_refused(self):
        code = ("import http.client,sys; c=http.client.HTTPConnection('127.0.0.1',%d,timeout=120); "
                "c.request('GET','/'); print(c.getresponse().status)" % self.port)
        done = subprocess.run(["/usr/bin/python3", "-c", code], capture_output=True, text=True, user=NOBODY,
                              group=NOBODY, extra_groups=[], timeout=300)
        self.assertEqual(done.stdout.strip(), "403", done.stderr)
        # Root and the preview's own user get the page.
        self.assertEqual(request(self.port, "GET", "/")[0], 200)

    def test_a_chunked_body_without_the_session_is_refused_before_it_is_read(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=120) as s:
            s.sendall(b"POST /invoke HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                      b"10000\r\n" + b"a" * 0x10000 + b"\r\n")
            # The answer comes with the body far from its end (1 GiB was once read whole first).
            head = s.recv(4096)
        self.assertTrue(head.startswith(b"HTTP/1.1 403"), head)

    def test_a_body_over_the_bound_is_refused_while_it_is_read(self):
        token, _ = self.exchange()
        with socket.create_connection(("127.0.0.1", self.port), timeout=120) as s:
            s.sendall(b"POST /invoke HTTP/1.1\r\nHost: x\r\nX-Veldrin-Token: " + token.encode() +
                      b"\r\nTransfer-Encoding: chunked\r\n\r\n")
            chunk = b"100000\r\n" + b"a" * 0x100000 + b"\r\n"
            answer = b""
            try:
                for _ in range(64):  # up to 64 MiB; the bound is 1 MiB
                    s.sendall(chunk)
            except (BrokenPipeError, ConnectionResetError):
                pass
            try:
                answer = s.recv(4096)
            except ConnectionResetError:
                pass
        self.assertTrue(answer.startswith(b"HTTP/1.1 413") or answer == b"", answer)
        self.assertEqual(request(self.port, "GET", "/")[0], 200, "the bridge still serves")

    def test_slow_clients_do_not_stop_the_bridge(self):
        stop = threading.Event()
        opened = []

        def slow():
            with socket.create_connection(("127.0.0.1", self.port), timeout=120) as s:
                s.sendall(b"GET / HTTP/1.1\r\n")
                opened.append(s)
                # One header line a second, never the end of the headers.
                while not stop.wait(1):
                    try:
                        s.sendall(b"X-Slow: 1\r\n")
                    except OSError:
                        return
        threads = [threading.Thread(target=slow) for _ in range(14)]
        for t in threads:
            t.start()
        try:
            deadline = time.monotonic() + 120
            while len(opened) < 14 and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertEqual(len(opened), 14)
            self.assertEqual(request(self.port, "GET", "/")[0], 200)
        finally:
            stop.set()
            for t in threads:
                t.join()


if __name__ == "__main__":
    BIN = os.path.dirname(os.path.abspath(sys.argv.pop(1)))
    unittest.main()
