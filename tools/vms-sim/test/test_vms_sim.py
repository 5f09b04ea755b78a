"""What the simulated VMS puts on the wire, read back with a strict reader of
our own (chunk framing, multipart split, MP4 box walk)."""

import base64
import json
import os
import re
import socket
import ssl
import struct
import subprocess
import tempfile
import time
import unittest
import urllib.parse

SIM = os.environ.get("VMS_SIM", "")
MEDIA = os.environ.get("VMS_SIM_MEDIA", "")
BEGIN = 1765447200000  # 2025-12-11T10:00:00.000Z
MAKE_CERTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing", "make-test-certs.sh")


def start_sim(*args):
    proc = subprocess.Popen([SIM, "--port", "0", "--quiet", "--exit-on-stdin-eof", *args],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    port = int(proc.stdout.readline())
    return proc, port


def stop_sim(proc):
    proc.stdin.close()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    proc.stdout.close()


def target(stream, begin=BEGIN, end=BEGIN + 60000):
    return f"{stream}/export?format=isom&begin={begin}&end={end}&summary=basic"


class Response:
    def __init__(self, status_line, headers, body, chunks, reader):
        self.status_line = status_line
        self.headers = headers      # lower-case name -> value
        self.body = body
        self.chunks = chunks        # chunk sizes, None when not chunked
        self.reader = reader

    @property
    def closed(self):
        """The server closed the connection right after the message."""
        return self.reader.closed_soon()


class Reader:
    """Reads HTTP/1.1 responses from one socket, strictly."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def _more(self):
        data = self.sock.recv(1 << 16)
        if not data:
            raise EOFError("connection closed")
        self.buf += data

    def _until(self, marker):
        while marker not in self.buf:
            self._more()
        i = self.buf.index(marker)
        out, self.buf = self.buf[:i], self.buf[i + len(marker):]
        return out

    def _take(self, n):
        while len(self.buf) < n:
            self._more()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def response(self):
        head = self._until(b"\r\n\r\n").decode("latin-1").split("\r\n")
        headers = {}
        for line in head[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        chunks = None
        if headers.get("transfer-encoding") == "chunked":
            chunks, body = [], b""
            while True:
                size = int(self._until(b"\r\n"), 16)
                if size == 0:
                    if self._until(b"\r\n") != b"":
                        raise AssertionError("trailer after last chunk")
                    break
                body += self._take(size)
                if self._take(2) != b"\r\n":
                    raise AssertionError("chunk not followed by CR LF")
                chunks.append(size)
        else:
            body = self._take(int(headers.get("content-length", "0")))
        return Response(head[0], headers, body, chunks, self)

    def closed_soon(self):
        self.sock.settimeout(0.2)
        try:
            data = self.sock.recv(1)
            if data:
                self.buf += data
            return not data
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True
        finally:
            self.sock.settimeout(30)


def check_stall(case, sock, path, with_head):
    """That `path`, asked on `sock`, answers with the start of an export (its
    head when with_head, else not even that) and then nothing: never the
    whole recording of the test case."""
    sock.sendall(f"GET {target(path)} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    reader = Reader(sock)
    if with_head:
        reader._until(b"\r\n\r\n")
    # the stall is the behaviour under test: a short wait shows it
    sock.settimeout(1.0)
    with case.assertRaises(socket.timeout):
        while True:
            reader._more()
            case.assertLess(len(reader.buf), len(case.recording))


def split_multipart(content_type, body):
    """Returns (preamble, [(headers, content)], complete)."""
    param = content_type.split("boundary=", 1)[1]
    if param.startswith('"'):
        param = param[1:param.index('"', 1)]
    delim = b"--" + param.encode()
    i = body.find(delim)
    preamble = body[:i]
    pieces = body[i + len(delim):].split(b"\r\n" + delim)
    parts, complete = [], False
    for piece in pieces:
        if piece.startswith(b"--"):
            complete = True
            break
        assert piece.startswith(b"\r\n"), piece[:20]
        raw_headers, _, content = piece[2:].partition(b"\r\n\r\n")
        headers = dict(line.split(": ", 1) for line in raw_headers.decode().split("\r\n"))
        parts.append((headers, content))
    return preamble, parts, complete


def mp4_boxes(data):
    """Top-level boxes as (type, size); raises when they do not tile the data."""
    pos, out = 0, []
    while pos < len(data):
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        if size == 1:
            size = struct.unpack(">Q", data[pos + 8:pos + 16])[0]
        if size < 8 or pos + size > len(data):
            raise AssertionError(f"box {kind} at {pos} runs past the end")
        out.append((kind.decode("latin-1"), size))
        pos += size
    return out


@unittest.skipUnless(SIM and MEDIA, "VMS_SIM and VMS_SIM_MEDIA name the tool and its recording")
class VmsSimTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proc, cls.port = start_sim()
        cls.recordings = {}
        for seconds in range(1, 11):
            with open(os.path.join(MEDIA, f"recording-{seconds}s.mp4"), "rb") as f:
                cls.recordings[seconds] = f.read()
        cls.recording = cls.recordings[10]  # the one for the default interval

    @classmethod
    def tearDownClass(cls):
        stop_sim(cls.proc)

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        self.addCleanup(sock.close)
        return sock

    def get(self, path, sock=None):
        sock = sock or self.connect()
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: TARN/0.37.x\r\n\r\n".encode())
        return Reader(sock).response()

    def stats(self):
        return json.loads(self.get("/sim/stats").body)

    def check_export(self, r, begin=BEGIN, end=BEGIN + 60000, video=None):
        """The good export: a video part, then a summary that describes it."""
        _, parts, complete = split_multipart(r.headers["content-type"], r.body)
        self.assertTrue(complete)
        self.assertEqual([h["Content-Type"] for h, _ in parts], ["video/mp4", "application/json"])
        content = parts[0][1]
        self.assertEqual(content, self.recording if video is None else video)
        summary = json.loads(parts[1][1])
        self.assertEqual(summary["length"], len(content))
        h264 = [t for t in summary["tracks"] if t["codec"] == "H264"]
        self.assertEqual(len(h264), 1)
        self.assertEqual((h264[0]["width"], h264[0]["height"]), (640, 360))
        return summary, h264[0]

    def test_export_is_chunked_multipart_with_a_summary_of_the_recording(self):
        r = self.get(target("/cam1", BEGIN, BEGIN + 4000))
        self.assertEqual(r.status_line, "HTTP/1.1 200 OK")
        self.assertTrue(r.headers["content-type"].startswith("multipart/mixed; boundary="))
        self.assertIsNotNone(r.chunks)
        self.assertIn(("ftyp", 32), mp4_boxes(self.recording))
        _, track = self.check_export(r, video=self.recordings[4])
        self.assertEqual(track["interval"], ["2025-12-11T10:00:00.000Z", "2025-12-11T10:00:04.000Z"])
        # an interval is covered by the recording of its length in whole seconds
        for ms, seconds in [(0, 1), (1, 1), (999, 1), (1000, 1), (1001, 2), (9999, 10), (10000, 10)]:
            with self.subTest(ms=ms):
                self.check_export(self.get(target("/cam1", BEGIN, BEGIN + ms)), video=self.recordings[seconds])
        # the longest recording lasts ten seconds: a longer interval is cut there
        r = self.get(target("/cam1", BEGIN + 1, BEGIN + 60000))
        _, track = self.check_export(r)
        self.assertEqual(track["interval"], ["2025-12-11T10:00:00.001Z", "2025-12-11T10:00:10.001Z"])
        self.assertFalse(r.closed)

    def test_misbehaviour_by_stream_path(self):
        def ok(r):
            self.check_export(r)

        def only_audio(r):
            _, parts, _ = split_multipart(r.headers["content-type"], r.body)
            self.assertEqual([t["codec"] for t in json.loads(parts[-1][1])["tracks"]], ["AAC"])

        cases = [
            # path, status, framing, check of the body
            ("/a/no-content-type", "200 OK", "chunked", None),
            ("/a/content-length", "200 OK", "length", ok),
            ("/a/empty-body", "200 OK", "empty", None),
            ("/a/status-404", "404 Not Found", "chunked", ok),
            ("/a/close-after-last-chunk", "200 OK", "chunked", ok),
            ("/a/tiny-chunks", "200 OK", "tiny", ok),
            ("/a/slow/200", "200 OK", "chunked", ok),
            ("/a/delay/50/tiny-chunks/status-404", "404 Not Found", "tiny", ok),
            ("/a/audio-first", "200 OK", "chunked", ok),
            ("/a/quoted-boundary", "200 OK", "chunked", ok),
            ("/a/no-video-track", "200 OK", "chunked", only_audio),
            ("/a/no-summary", "200 OK", "chunked", None),
            ("/a/truncated", "200 OK", "chunked", None),
        ]
        for path, status, framing, check in cases:
            with self.subTest(path=path):
                r = self.get(target(path))
                self.assertEqual(r.status_line, "HTTP/1.1 " + status)
                if framing == "length":
                    self.assertNotIn("transfer-encoding", r.headers)
                    self.assertEqual(int(r.headers["content-length"]), len(r.body))
                    self.assertGreater(len(r.body), len(self.recording))
                elif framing == "empty":
                    self.assertEqual((r.headers["content-length"], r.body), ("0", b""))
                else:
                    self.assertIsNotNone(r.chunks)
                    if framing == "tiny":
                        self.assertLessEqual(max(r.chunks), 13)
                if check:
                    check(r)
                self.assertEqual(r.closed, path.endswith("close-after-last-chunk"))

        r = self.get(target("/a/no-content-type"))
        self.assertNotIn("content-type", r.headers)
        r = self.get(target("/a/quoted-boundary"))
        self.assertRegex(r.headers["content-type"], r'boundary="[^"]+"$')
        preamble, _, _ = split_multipart(r.headers["content-type"], r.body)
        self.assertTrue(preamble)
        r = self.get(target("/a/audio-first"))
        _, parts, _ = split_multipart(r.headers["content-type"], r.body)
        self.assertEqual([t["codec"] for t in json.loads(parts[1][1])["tracks"]], ["AAC", "H264"])
        r = self.get(target("/a/no-summary"))
        _, parts, complete = split_multipart(r.headers["content-type"], r.body)
        self.assertEqual(([h["Content-Type"] for h, _ in parts], complete), (["video/mp4"], True))
        r = self.get(target("/a/truncated"))
        _, parts, complete = split_multipart(r.headers["content-type"], r.body)
        self.assertEqual((len(parts), complete), (2, False))

    def test_big_export_has_exactly_the_asked_size(self):
        n_rec = len(self.recording)
        for n in [5 * 1024 * 1024 + 3, n_rec + 16, 100, 0]:
            with self.subTest(n=n):
                r = self.get(target(f"/big/{n}"))
                video = split_multipart(r.headers["content-type"], r.body)[1][0][1]
                self.assertEqual(len(video), n)
                summary, _ = self.check_export(r, video=video)
                self.assertEqual(summary["length"], n)
                if n >= n_rec + 16:
                    self.assertTrue(video.startswith(self.recording))
                    self.assertEqual(mp4_boxes(video)[-1], ("free", n - n_rec))

    def test_faults_on_the_connection(self):
        sock = self.connect()
        sock.sendall(f"GET {target('/a/garbage-status')} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        self.assertTrue(Reader(sock)._until(b"\r\n").startswith(b"HTTX/"))

        sock = self.connect()
        sock.sendall(f"GET {target('/a/close-before-answer')} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        self.assertEqual(sock.recv(100), b"")

        sock = self.connect()
        sock.sendall(f"GET {target('/a/reset-mid-body')} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        with self.assertRaises((ConnectionResetError, EOFError)):
            Reader(sock).response()

        r = self.get(target("/a/huge-header"))
        self.assertGreaterEqual(len(r.headers["x-padding"]), 64 * 1024)
        self.check_export(r)

        r = self.get(target("/a", BEGIN + 1, BEGIN))
        self.assertEqual(r.status_line, "HTTP/1.1 400 Bad Request")
        r = self.get("/a/nothing-here")
        self.assertEqual(r.status_line, "HTTP/1.1 404 Not Found")

    def test_stall_sends_the_start_then_nothing(self):
        for path, expect_header in [("/a/stall", True), ("/a/stall-header", False)]:
            with self.subTest(path=path):
                check_stall(self, self.connect(), path, expect_header)

    def test_stats_count_concurrent_exports_and_keep_request_heads(self):
        before = len(self.stats()["requests"])
        socks = [self.connect() for _ in range(3)]
        for i, sock in enumerate(socks):
            sock.sendall(f"GET {target(f'/held{i}/delay/400')} HTTP/1.1\r\nHost: h{i}\r\n\r\n".encode())
        for _ in range(200):  # bounded: the three arrive within a few ms
            if self.stats()["active"] == 3:
                break
            time.sleep(0.01)
        stats = self.stats()
        self.assertEqual(stats["active"], 3)
        self.assertGreaterEqual(stats["max_active"], 3)
        heads = [r["head"] for r in stats["requests"][before:]]
        self.assertEqual(heads, [f"GET {target(f'/held{i}/delay/400')} HTTP/1.1\r\nHost: h{i}\r\n\r\n"
                                 for i in range(3)])
        for sock in socks:
            self.check_export(Reader(sock).response())

    def test_one_connection_serves_several_requests(self):
        sock = self.connect()
        for i in range(3):
            self.check_export(self.get(target(f"/cam{i}"), sock))


def ending(sock):
    """How the peer ends the connection after what was read: "close_notify"
    (TLS closed cleanly), "eof" (TCP closed without a TLS alert), "reset", or
    "open". The socket must come from wrap_socket(suppress_ragged_eofs=False)."""
    sock.settimeout(2)
    try:
        return "close_notify" if sock.recv(1) == b"" else "data"
    except ssl.SSLEOFError:
        return "eof"
    except ssl.SSLError as e:
        # older Pythons (Debian's 3.11.2 among them) raise OpenSSL 3's unexpected
        # EOF as a plain SSLError
        if e.reason == "UNEXPECTED_EOF_WHILE_READING":
            return "eof"
        raise
    except ConnectionResetError:
        return "reset"
    except socket.timeout:
        return "open"


def normalized(r):
    """A response with its random boundary replaced, to compare two answers."""
    boundary = r.headers["content-type"].split("boundary=", 1)[1].strip('"').encode()
    headers = {k: v.replace(boundary.decode(), "B") for k, v in r.headers.items()}
    return r.status_line, headers, r.chunks, r.body.replace(boundary, b"B")


@unittest.skipUnless(SIM and MEDIA, "VMS_SIM and VMS_SIM_MEDIA name the tool and its recording")
class VmsSimTlsTest(unittest.TestCase):
    """The same server over TLS, with certificates made for this run."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.certs = cls.tmp.name
        subprocess.run([MAKE_CERTS, cls.certs], check=True)
        cls.plain, cls.plain_port = start_sim()
        cls.tls, cls.port = start_sim(*cls.cert_args("good"))
        cls.context = ssl.create_default_context(cafile=cls.cert("ca.pem"))
        # ending() tells a close_notify from a bare TCP close; some builds of
        # Python (Debian's) ignore an unexpected EOF by default and would
        # report the bare close as a clean one.
        cls.context.options &= ~getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
        with open(os.path.join(MEDIA, "recording-10s.mp4"), "rb") as f:
            cls.recording = f.read()

    @classmethod
    def tearDownClass(cls):
        stop_sim(cls.tls)
        stop_sim(cls.plain)
        cls.tmp.cleanup()

    @classmethod
    def cert(cls, name):
        return os.path.join(cls.certs, name)

    @classmethod
    def cert_args(cls, name):
        return ["--tls-cert", cls.cert(name + ".pem"), "--tls-key", cls.cert(name + ".key")]

    def connect(self, port=None, host="localhost", address="127.0.0.1"):
        raw = socket.create_connection((address, port or self.port), timeout=30)
        self.addCleanup(raw.close)
        sock = self.context.wrap_socket(raw, server_hostname=host, suppress_ragged_eofs=False)
        self.addCleanup(sock.close)
        return sock

    def get(self, path, sock):
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
        return Reader(sock).response()

    def test_exports_over_tls_are_the_plain_ones(self):
        stats = lambda sock: json.loads(self.get("/sim/stats", sock).body)
        sock = self.connect()  # one connection for all: keep-alive works over TLS
        exports = stats(sock)["exports"]
        paths = [target("/cam1", BEGIN, BEGIN + 4000), target("/cam1"), target("/a/content-length"),
                 target("/a/tiny-chunks"), target("/a/slow/200"), target(f"/big/{3 * 1024 * 1024 + 5}")]
        for path in paths:
            with self.subTest(path=path):
                plain = socket.create_connection(("127.0.0.1", self.plain_port), timeout=30)
                self.addCleanup(plain.close)
                expected = normalized(self.get(path, plain))
                self.assertEqual(normalized(self.get(path, sock)), expected)
        _, parts, _ = split_multipart(*[(r.headers["content-type"], r.body)
                                        for r in [self.get(target("/cam1"), sock)]][0])
        self.assertEqual(parts[0][1], self.recording)
        self.assertEqual(stats(sock)["exports"], exports + len(paths) + 1)
        self.assertEqual(ending(sock), "open")

    def test_faults_over_tls(self):
        # path, the response is whole, how the connection ends after it
        cases = [
            ("/a/close-after-last-chunk", True, "close_notify"),
            ("/a/no-close-notify", True, "eof"),
            ("/a/garbage-status", False, "close_notify"),
            ("/a/close-before-answer", False, "close_notify"),
        ]
        for path, whole, end in cases:
            with self.subTest(path=path):
                sock = self.connect()
                if whole:
                    r = self.get(target(path), sock)
                    self.assertEqual(r.status_line, "HTTP/1.1 200 OK")
                    self.assertEqual(r.headers["connection"], "close")
                    self.assertEqual(split_multipart(r.headers["content-type"], r.body)[1][0][1], self.recording)
                else:
                    sock.sendall(f"GET {target(path)} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                    if path.endswith("garbage-status"):
                        self.assertTrue(Reader(sock)._until(b"\r\n").startswith(b"HTTX/"))
                        sock.recv(1 << 16)
                self.assertEqual(ending(sock), end)

        sock = self.connect()
        sock.sendall(f"GET {target('/a/reset-mid-body')} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        # Python's TLS layer reports the reset as an end in violation of the protocol
        with self.assertRaises((ConnectionResetError, ssl.SSLEOFError)):
            Reader(sock).response()

        check_stall(self, self.connect(), "/a/stall", True)

    def test_a_client_without_tls_ends_only_its_own_connection(self):
        # one that never says anything holds a handshake open meanwhile
        silent = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        self.addCleanup(silent.close)
        plain = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        self.addCleanup(plain.close)
        plain.sendall(f"GET {target('/cam1')} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        answer = b""
        try:
            while data := plain.recv(1 << 16):
                answer += data
        except ConnectionResetError:
            pass
        # at most a TLS alert record, never an HTTP answer in the clear
        self.assertTrue(answer == b"" or answer[0] == 0x15, answer[:40])
        r = self.get(target("/cam1"), self.connect())
        self.assertEqual(r.status_line, "HTTP/1.1 200 OK")

    def test_the_test_certificates_fail_as_their_names_say(self):
        # certificate, address the server binds, name the client checks, the verification error
        cases = [
            ("good", "127.0.0.1", "localhost", None),
            ("good", "127.0.0.1", "127.0.0.1", None),
            ("good", "::1", "::1", None),
            ("expired", "127.0.0.1", "localhost", "certificate has expired"),
            ("otherhost", "127.0.0.1", "localhost", "Hostname mismatch"),
            ("otherhost", "127.0.0.1", "other.example", None),
            ("selfsigned", "127.0.0.1", "localhost", "unable to get local issuer certificate"),
        ]
        for name, address, host, error in cases:
            with self.subTest(cert=name, host=host):
                proc, port = start_sim("--bind", address, *self.cert_args(name))
                self.addCleanup(stop_sim, proc)
                if error is None:
                    r = self.get(target("/cam1"), self.connect(port, host, address))
                    self.assertEqual(r.status_line, "HTTP/1.1 200 OK")
                else:
                    with self.assertRaises(ssl.SSLCertVerificationError) as caught:
                        self.connect(port, host, address)
                    self.assertIn(error, caught.exception.verify_message)

    def test_start_refuses_tls_files_that_do_not_serve(self):
        # arguments, exit status, words of the error
        cases = [
            (["--tls-cert", self.cert("good.pem")], 2, "usage"),
            (["--tls-key", self.cert("good.key")], 2, "usage"),
            (["--tls-cert", self.cert("good.pem"), "--tls-key", self.cert("expired.key")], 1, "mismatch"),
            (["--tls-cert", self.cert("missing.pem"), "--tls-key", self.cert("good.key")], 1, "No such file"),
            (["--tls-cert", self.cert("good.key"), "--tls-key", self.cert("good.key")], 1, "good.key"),
            (["--bind", "192.0.2.1"], 2, "usage"),
        ]
        for args, status, words in cases:
            with self.subTest(args=args):
                done = subprocess.run([SIM, "--port", "0", "--quiet", *args], stdin=subprocess.DEVNULL,
                                      capture_output=True, timeout=30)
                self.assertEqual((done.returncode, done.stdout), (status, b""))
                self.assertIn(words, done.stderr.decode())


# Credentials in UTF-8, the password holding a ':' and a space; a token that
# needs escaping in a query.
USER, PASSWORD = "zo\u00eb", "p:\u00e4ss w\u00f6rd"
TOKEN = "t\u00f6k/en&=x"
TOKEN_Q = urllib.parse.quote(TOKEN, safe="")
WRONG_TOKEN = "wrong-token-77"
SHORT = f"format=isom&begin={BEGIN}&end={BEGIN + 1000}&summary=basic"  # the 1 s recording


def basic(user, password, encoding="utf-8", scheme="Basic "):
    return "Authorization: " + scheme + base64.b64encode(f"{user}:{password}".encode(encoding)).decode()


GOOD_USER = basic(USER, PASSWORD)
# name, options; the secrets go as bytes, whatever the locale of the run
SERVERS = [
    ("open", []),
    ("user", ["--user", f"{USER}:{PASSWORD}".encode()]),
    ("token", ["--token", TOKEN.encode()]),
    ("both", ["--user", f"{USER}:{PASSWORD}".encode(), "--token", TOKEN.encode()]),
]


class AccessAndRedirectCases:
    """Credentials, query tokens and redirects; run over plain HTTP and over
    TLS by the two classes below."""

    scheme = "http"

    @classmethod
    def start(cls, *args):
        return start_sim(*args)

    @classmethod
    def setUpClass(cls):
        cls.procs, cls.ports = [], {}
        for name, args in SERVERS + [("other", [])]:
            proc, port = cls.start(*args)
            cls.procs.append(proc)
            cls.ports[name] = port
        with open(os.path.join(MEDIA, "recording-1s.mp4"), "rb") as f:
            cls.recording = f.read()

    @classmethod
    def tearDownClass(cls):
        for proc in cls.procs:
            stop_sim(proc)

    def wrap(self, raw):
        return raw

    def connect(self, server):
        raw = socket.create_connection(("127.0.0.1", self.ports[server]), timeout=30)
        self.addCleanup(raw.close)
        sock = self.wrap(raw)
        self.addCleanup(sock.close)
        return sock

    def request(self, server, path, fields=(), host="", sock=None):
        """One GET; host "" names the server as a client does, None sends no Host field."""
        sock = sock or self.connect(server)
        if host == "":
            host = f"localhost:{self.ports[server]}"
        lines = [f"GET {path} HTTP/1.1"] + ([f"Host: {host}"] if host is not None else []) + list(fields)
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        return Reader(sock).response(), sock

    def stats(self, server):
        return json.loads(self.request(server, "/sim/stats")[0].body)

    def assert_export(self, r):
        self.assertEqual(r.status_line, "HTTP/1.1 200 OK")
        _, parts, complete = split_multipart(r.headers["content-type"], r.body)
        self.assertEqual((parts[0][1], complete), (self.recording, True))

    def test_credentials_and_token_decide_the_answer(self):
        good = "HTTP/1.1 200 OK"
        cases = [
            # server, fields, query after the export's own, status
            ("user", [], "", "HTTP/1.1 401 Unauthorized"),
            ("user", [GOOD_USER], "", good),
            ("user", [basic(USER, PASSWORD, scheme="bAsIc   ")], "", good),
            ("user", [GOOD_USER.replace("Authorization", "authorization")], "", good),
            ("user", [basic(USER, "p:\u00e4ss")], "", "HTTP/1.1 401 Unauthorized"),
            ("user", [basic("zoe", PASSWORD)], "", "HTTP/1.1 401 Unauthorized"),
            ("user", [basic(USER, PASSWORD, "latin-1")], "", "HTTP/1.1 401 Unauthorized"),
            ("user", [basic(USER, PASSWORD, scheme="Bearer ")], "", "HTTP/1.1 401 Unauthorized"),
            ("user", [GOOD_USER, GOOD_USER], "", "HTTP/1.1 401 Unauthorized"),
            ("token", [], "", "HTTP/1.1 403 Forbidden"),
            ("token", [], f"&token={TOKEN_Q}", good),
            ("token", [], f"&a=1&token={TOKEN_Q}&b=2", good),
            ("token", [], f"&token={WRONG_TOKEN}", "HTTP/1.1 403 Forbidden"),
            ("token", [], f"&token={TOKEN_Q}&token={WRONG_TOKEN}", "HTTP/1.1 403 Forbidden"),
            ("token", [], f"&xtoken={TOKEN_Q}&token", "HTTP/1.1 403 Forbidden"),
            ("token", [], f"&token={TOKEN_Q[:-1]}", "HTTP/1.1 403 Forbidden"),
            ("token", [GOOD_USER], "", "HTTP/1.1 403 Forbidden"),
            ("both", [], "", "HTTP/1.1 401 Unauthorized"),
            ("both", [GOOD_USER], "", "HTTP/1.1 403 Forbidden"),
            ("both", [], f"&token={TOKEN_Q}", "HTTP/1.1 401 Unauthorized"),
            ("both", [GOOD_USER], f"&token={TOKEN_Q}", good),
            ("open", [basic("x", "y")], f"&token={WRONG_TOKEN}", good),
        ]
        allowed = {"open": ([], ""), "user": ([GOOD_USER], ""), "token": ([], f"&token={TOKEN_Q}"),
                   "both": ([GOOD_USER], f"&token={TOKEN_Q}")}
        for server, fields, query, status in cases:
            with self.subTest(server=server, fields=fields, query=query):
                r, sock = self.request(server, f"/cam1/export?{SHORT}{query}", fields)
                self.assertEqual(r.status_line, status)
                if status == good:
                    self.assert_export(r)
                    continue
                self.assertEqual(r.headers.get("www-authenticate"),
                                 'Basic realm="vms-sim"' if "401" in status else None)
                self.assertEqual((r.headers["content-type"], int(r.headers["content-length"])),
                                 ("text/plain", len(r.body)))
                self.assertTrue(r.body)
                # the refusal is framed: the connection serves the next request
                r, _ = self.request(server, f"/cam1/export?{SHORT}{allowed[server][1]}", allowed[server][0],
                                    sock=sock)
                self.assert_export(r)

    def test_refusals_are_recorded_and_the_other_targets_stay_open(self):
        before = self.stats("both")
        head = (f"GET /cam1/export?{SHORT}&token={WRONG_TOKEN} HTTP/1.1\r\nHost: localhost:{self.ports['both']}"
                f"\r\n{GOOD_USER}\r\n\r\n")
        sock = self.connect("both")
        sock.sendall(head.encode())
        self.assertEqual(Reader(sock).response().status_line, "HTTP/1.1 403 Forbidden")
        self.assertEqual(self.request("both", "/a/nothing-here")[0].status_line, "HTTP/1.1 404 Not Found")
        after = self.stats("both")
        self.assertEqual(after["requests"][-2]["head"], head)  # byte for byte, the secrets included
        self.assertEqual(after["exports"], before["exports"])

    def follow(self, server, path, fields=(), query=SHORT):
        """Follows a chain on one connection: the 3xx responses, then the last one."""
        sock, hops = self.connect(server), []
        r, _ = self.request(server, f"{path}/export?{query}", fields, sock=sock)
        while r.status_line.split()[1].startswith("3") and len(hops) < 30:
            hops.append(r)
            url = urllib.parse.urlsplit(r.headers["location"])
            r, _ = self.request(server, f"{url.path}?{url.query}", fields, sock=sock)
        return hops, r

    def test_redirect_chains_count_down_to_the_export(self):
        cases = [
            # server, path, fields, query, hops, status of each
            ("open", "/cam1/redirect/1", [], SHORT, 1, "302 Found"),
            ("open", "/v/cam1/redirect/5/status-301", [], SHORT, 5, "301 Moved Permanently"),
            ("open", "/cam1/status-302/redirect/2", [], SHORT, 2, "302 Found"),
            ("open", "/cam1/redirect/2/status-303", [], SHORT, 2, "303 See Other"),
            ("open", "/cam1/redirect/2/status-307", [], SHORT, 2, "307 Temporary Redirect"),
            ("open", "/cam1/redirect/2/status-308", [], SHORT + "&x=%2F", 2, "308 Permanent Redirect"),
            ("open", "/cam1/redirect/20", [], SHORT, 20, "302 Found"),
            ("open", "/cam1/redirect/0", [], SHORT, 0, None),
            ("both", "/cam1/redirect/3", [GOOD_USER], f"{SHORT}&token={TOKEN_Q}", 3, "302 Found"),
        ]
        for server, path, fields, query, n, status in cases:
            with self.subTest(path=path):
                exports = self.stats(server)["exports"]
                hops, last = self.follow(server, path, fields, query)
                self.assertEqual(len(hops), n)
                for i, r in enumerate(hops):
                    self.assertEqual(r.status_line, "HTTP/1.1 " + status)
                    self.assertEqual((r.headers["content-length"], r.body), ("0", b""))
                    left = path.replace(f"redirect/{n}", f"redirect/{n - 1 - i}")
                    self.assertEqual(r.headers["location"],
                                     f"{self.scheme}://localhost:{self.ports[server]}{left}/export?{query}")
                self.assert_export(last)
                # the hops are not exports
                self.assertEqual(self.stats(server)["exports"], exports + 1)

        # every hop asks who comes, not only the last
        for fields, query, status in [([], f"&token={TOKEN_Q}", "401 Unauthorized"),
                                      ([GOOD_USER], "", "403 Forbidden")]:
            r, _ = self.request("both", f"/cam1/redirect/3/export?{SHORT}{query}", fields)
            self.assertEqual(r.status_line, "HTTP/1.1 " + status)

    def test_redirect_location_names_the_host_and_where_to_go(self):
        port, other = self.ports["open"], self.ports["other"]
        cases = [
            # path before /redirect/1, Host field, Location before the path
            ("", "", f"{self.scheme}://localhost:{port}"),
            ("", f"127.0.0.1:{port}", f"{self.scheme}://127.0.0.1:{port}"),
            ("", f"[::1]:{port}", f"{self.scheme}://[::1]:{port}"),
            ("", "localhost", f"{self.scheme}://localhost:{port}"),
            # no Host field, or one that is no host: the address the client reached
            ("", None, f"{self.scheme}://127.0.0.1:{port}"),
            ("", "bad_host!:1", f"{self.scheme}://127.0.0.1:{port}"),
            ("", "localhost:1 evil", f"{self.scheme}://127.0.0.1:{port}"),
            (f"/redirect-to/{other}", "", f"{self.scheme}://localhost:{other}"),
            (f"/redirect-to-host/other.example:{other}", "", f"{self.scheme}://other.example:{other}"),
            (f"/redirect-to-host/%5B::1%5D:{other}", "", f"{self.scheme}://[::1]:{other}"),
            ("/redirect-scheme/http", "", f"http://localhost:{port}"),
            ("/redirect-scheme/https", "", f"https://localhost:{port}"),
            (f"/redirect-scheme/http/redirect-to/{other}", "", f"http://localhost:{other}"),
        ]
        for segments, host, location in cases:
            with self.subTest(segments=segments, host=host):
                r, _ = self.request("open", f"/cam1{segments}/redirect/1/export?{SHORT}", host=host)
                self.assertEqual(r.status_line, "HTTP/1.1 302 Found")
                self.assertEqual(r.headers["location"], f"{location}/cam1{segments}/redirect/0/export?{SHORT}")

        # the other server answers the last hop and records what it was sent
        path = f"/cam1/redirect-to/{other}/redirect/0/export?{SHORT}&token={TOKEN_Q}"
        r, _ = self.request("other", path)
        self.assert_export(r)
        self.assertEqual(self.stats("other")["requests"][-1]["target"], path)

    def test_redirect_segments_that_cannot_be_served_are_refused(self):
        for segments in ["redirect/21", "redirect/x", "redirect/-1", "redirect", "redirect/1/redirect-to/0",
                         "redirect/1/redirect-to/65536", "redirect/1/redirect-to-host/other.example",
                         "redirect/1/redirect-to-host/other.example:", "redirect/1/redirect-to-host/a_b:1",
                         "redirect/1/redirect-to-host/%5B::1:1", "redirect/1/redirect-scheme/ftp"]:
            with self.subTest(segments=segments):
                r, _ = self.request("open", f"/cam1/{segments}/export?{SHORT}")
                self.assertEqual(r.status_line, "HTTP/1.1 400 Bad Request")
                self.assertIn(b"wants", r.body)


@unittest.skipUnless(SIM and MEDIA, "VMS_SIM and VMS_SIM_MEDIA name the tool and its recording")
class VmsSimAccessTest(AccessAndRedirectCases, unittest.TestCase):
    def test_no_secret_reaches_stderr(self):
        proc = subprocess.Popen([SIM, "--port", "0", "--exit-on-stdin-eof", *dict(SERVERS)["both"]],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.communicate()))
        port = int(proc.stdout.readline())
        requests = [
            ([GOOD_USER], f"/cam1/export?{SHORT}&token={TOKEN_Q}"),
            ([GOOD_USER], f"/cam1/redirect/1/export?token={TOKEN_Q}&{SHORT}"),
            ([basic(USER, "wrong-password-5")], f"/cam1/export?{SHORT}&token={WRONG_TOKEN}&{WRONG_TOKEN}"),
        ]
        for fields, path in requests:
            sock = socket.create_connection(("127.0.0.1", port), timeout=30)
            self.addCleanup(sock.close)
            sock.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n{fields[0]}\r\n\r\n".encode())
            Reader(sock).response()
        _, err = proc.communicate(timeout=10)  # closes stdin: the server ends
        err = err.decode("utf-8", "replace")
        # A sanitized build adds its own notice about coroutine stack
        # switches; it is the sanitizer's line, not the server's.
        lines = [line for line in err.splitlines() if not re.match(r"==\d+==WARNING: ASan ", line)]
        self.assertEqual(lines, [
            f"vms-sim: GET /cam1/export?{SHORT}&token=***",
            f"vms-sim: GET /cam1/redirect/1/export?token=***&{SHORT}",
            f"vms-sim: GET /cam1/export?{SHORT}&token=***&***",
        ])
        for secret in [PASSWORD, "wrong-password-5", TOKEN, TOKEN_Q, WRONG_TOKEN, GOOD_USER[-20:]]:
            self.assertNotIn(secret, err)

    def test_start_refuses_a_user_without_password_and_an_empty_token(self):
        for args in [["--user", "nocolon-secret"], ["--token", ""], ["--user"]]:
            with self.subTest(args=args):
                done = subprocess.run([SIM, "--port", "0", "--quiet", *args], stdin=subprocess.DEVNULL,
                                      capture_output=True, timeout=30)
                self.assertEqual((done.returncode, done.stdout), (2, b""))
                self.assertIn(b"usage", done.stderr)
                self.assertNotIn(b"nocolon-secret", done.stderr)


@unittest.skipUnless(SIM and MEDIA, "VMS_SIM and VMS_SIM_MEDIA name the tool and its recording")
class VmsSimTlsAccessTest(AccessAndRedirectCases, unittest.TestCase):
    scheme = "https"

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        subprocess.run([MAKE_CERTS, cls.tmp.name], check=True)
        cls.context = ssl.create_default_context(cafile=os.path.join(cls.tmp.name, "ca.pem"))
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.tmp.cleanup()

    @classmethod
    def start(cls, *args):
        return start_sim("--tls-cert", os.path.join(cls.tmp.name, "good.pem"),
                         "--tls-key", os.path.join(cls.tmp.name, "good.key"), *args)

    def wrap(self, raw):
        return self.context.wrap_socket(raw, server_hostname="localhost")


if __name__ == "__main__":
    unittest.main()
