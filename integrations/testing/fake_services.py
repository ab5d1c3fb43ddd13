#!/usr/bin/env python3
"""Fake services for the sending layer's tests: HTTP and HTTPS on loopback.

    fake_services.py --address-file F [--work-dir D] [--idle-seconds 60]
                     [--lifetime-seconds 1800] [--no-tls] [--background]
    fake_services.py --stop --address-file F

Listens on 127.0.0.1 only, on ports the system picks, and writes a JSON
object to the address file once every listener is ready (written to a
temporary name and renamed, so a reader never sees half of it):

    {"http": "http://127.0.0.1:P1",
     "https": "https://127.0.0.1:P2",              # certificate for 127.0.0.1 and localhost
     "https_wrong_host": "https://127.0.0.1:P3",   # certificate for another name only
     "https_unknown_ca": "https://127.0.0.1:P4",   # from an authority nobody trusts
     "storage": "http://127.0.0.1:P5",             # the fake shop's storage host
     "ca_file": "/.../ca.pem", "pid": N}

The HTTPS listeners use a certificate authority made for this run with the
`openssl` command, in the work folder (a new temporary folder by default).

It stops by itself after --idle-seconds without a request and in any case
after --lifetime-seconds; --stop (or POST /shutdown) stops it earlier.
--background starts the server as its own process, waits until the address
file exists and returns (what a ctest fixture needs).

Endpoints (any method; `key` is chosen by each test so that parallel tests
share no counters and can read their own log):
    /echo?header=Name:Value...     200, JSON of the request (method, path,
                                   headers in order, body); each `header`
                                   parameter is added to the response
    /status/CODE?retry_after=V     that status, with Retry-After when given
    /fault/burst?key=K&status=503&count=N&retry_after=V
                                   the first N requests with key K get
                                   `status`, later ones 200
    /fault/reset?key=K&count=N     the first N requests (all without count)
                                   have their connection reset
    /fault/stall?seconds=S         answers after S seconds (at most 30)
    /throttle/ANY...               429 with Retry-After: 30 and a body that every
                                   service reads as a 30 s wait (retry_after, and
                                   a GraphQL throttled answer's cost report)
    /stall/ANY...                  answers after 30 s, or when the server stops
    /fault/truncated               a chunked body cut off before its end
    /fault/wrong-length            Content-Length 100, 10 bytes, closed
    /fault/not-json                200 "application/json" that is HTML
    /fault/redirect?to=URL         302 to URL
    /bytes?size=N&chunked=1        N bytes (at most 256 MiB), chunked or not
           &every=MS&piece=B       ... in pieces of B bytes, one every MS ms
                                   (a slow but steady body)
           &stall_after=A          ... and after A bytes nothing more until
                                   MAX_STALL_SECONDS pass (then the rest)
    /log?key=K                     JSON list of the logged requests whose
                                   path has key=K or whose X-Fake-Key is K:
                                   listener, host, method, path, headers,
                                   client_port
    /shutdown                      stops the server
    /discord/...                   the fake Discord (fake_discord.py)
    /shop/KEY/...                  the fake shop (fake_shop.py): REST
                                   listings and the GraphQL endpoint; KEY
                                   also keys its log entries
    /storage/KEY/...               the fake shop's bulk operation files
                                   (served on the storage listener, a host
                                   of its own for the client)
"""

import argparse
import collections
import http.server
import json
import os
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

import fake_discord
import fake_shop

MAX_BODY = 256 * 1024 * 1024
MAX_STALL_SECONDS = 30.0
MAX_LOG_ENTRIES = 5000
MAX_KEYS = 10000


class State:
    def __init__(self, idle_seconds, lifetime_seconds):
        self.lock = threading.Lock()
        self.log = collections.deque(maxlen=MAX_LOG_ENTRIES)
        self.counters = collections.OrderedDict()
        self.last_request = time.monotonic()
        self.started = time.monotonic()
        self.idle_seconds = idle_seconds
        self.lifetime_seconds = lifetime_seconds
        self.stopping = threading.Event()

    def touch(self):
        with self.lock:
            self.last_request = time.monotonic()

    def count(self, key):
        """The number of requests seen for `key`, this one included."""
        with self.lock:
            value = self.counters.pop(key, 0) + 1
            self.counters[key] = value
            while len(self.counters) > MAX_KEYS:
                self.counters.popitem(last=False)
            return value


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out in separate writes: without this, every
    # kept-alive exchange waits for the peer's delayed acknowledgement (40 ms).
    disable_nagle_algorithm = True
    server_version = "fake-services"
    timeout = 30  # an idle kept-alive connection is closed after this

    def setup(self):
        context = self.server.tls_context
        if context is not None:
            self.request.settimeout(10)
            try:
                self.request = context.wrap_socket(self.request, server_side=True)
            except (ssl.SSLError, OSError):
                self.request.close()
                self.tls_failed = True
                return
        self.tls_failed = False
        super().setup()

    def handle(self):
        if self.tls_failed:
            return
        try:
            super().handle()
        except (ConnectionError, ssl.SSLError, socket.timeout, OSError):
            pass

    def finish(self):
        if self.tls_failed:
            return
        try:
            super().finish()
        except (ConnectionError, ssl.SSLError, OSError, ValueError):
            pass

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def do_GET(self):
        self.answer()

    do_HEAD = do_POST = do_PUT = do_PATCH = do_DELETE = do_GET

    # -- helpers ---------------------------------------------------------

    def read_body(self):
        length = self.headers.get("Content-Length")
        if length is None:
            return b""
        try:
            size = int(length)
        except ValueError:
            return b""
        return self.rfile.read(min(max(size, 0), MAX_BODY))

    def send(self, status, body=b"", headers=(), content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def send_paced(self, status, body, headers, every, stall_after):
        """Like send, in 16 KiB pieces `every` seconds apart, stopping for up to
        MAX_STALL_SECONDS after `stall_after` bytes."""
        if not every and stall_after is None:
            self.send(status, body, headers, content_type="application/jsonl")
            return
        self.send_response(status)
        self.send_header("Content-Type", "application/jsonl")
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command == "HEAD":
            return
        state = self.server.state
        sent = 0
        while sent < len(body):
            end = min(sent + 16384, len(body))
            if stall_after is not None and sent <= stall_after < end:
                end = stall_after
            self.wfile.write(body[sent:end])
            self.wfile.flush()
            sent = end
            if stall_after is not None and sent == stall_after:
                stall_after = None
                deadline = time.monotonic() + MAX_STALL_SECONDS
                while time.monotonic() < deadline and not state.stopping.is_set():
                    time.sleep(0.05)
            elif every and sent < len(body):
                time.sleep(every)

    def send_json(self, status, value, headers=()):
        self.send(status, json.dumps(value).encode(), headers)

    def reset(self):
        self.close_connection = True
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.connection.close()

    # -- dispatch --------------------------------------------------------

    def answer(self):
        state = self.server.state
        state.touch()
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        param = lambda name, default=None: query.get(name, [default])[0]  # noqa: E731
        body = self.read_body()
        key = (param("key") or self.headers.get("X-Fake-Key") or fake_discord.key_of(url.path)
               or fake_shop.key_of(url.path) or fake_shop.storage_key_of(url.path) or "")
        with state.lock:
            if url.path != "/log":
                state.log.append({
                    "listener": self.server.name,
                    "host": self.headers.get("Host", ""),
                    "method": self.command,
                    "path": self.path,
                    "key": key,
                    "headers": [[name, value] for name, value in self.headers.items()],
                    "client_port": self.client_address[1],
                    "body_length": len(body),
                })
        path = url.path
        try:
            if path == "/echo":
                extra = [tuple(item.split(":", 1)) for item in query.get("header", []) if ":" in item]
                self.send_json(200, {
                    "method": self.command,
                    "path": self.path,
                    "headers": [[name, value] for name, value in self.headers.items()],
                    "body": body.decode("utf-8", "replace"),
                }, extra)
            elif path.startswith("/status/"):
                code = int(path[len("/status/"):])
                headers = [("Retry-After", param("retry_after"))] if param("retry_after") else []
                self.send_json(code, {"status": code}, headers)
            elif path == "/fault/burst":
                seen = state.count("burst:" + key)
                if seen <= int(param("count", "1")):
                    status = int(param("status", "503"))
                    headers = [("Retry-After", param("retry_after"))] if param("retry_after") else []
                    self.send_json(status, {"status": status, "attempt": seen}, headers)
                else:
                    self.send_json(200, {"ok": True, "attempt": seen})
            elif path == "/fault/reset":
                seen = state.count("reset:" + key)
                count = param("count")
                if count is None or seen <= int(count):
                    self.reset()
                else:
                    self.send_json(200, {"ok": True, "attempt": seen})
            elif path == "/fault/stall":
                deadline = time.monotonic() + min(float(param("seconds", "5")), MAX_STALL_SECONDS)
                while time.monotonic() < deadline and not state.stopping.is_set():
                    time.sleep(0.05)
                self.send_json(200, {"stalled": True})
            elif path.startswith("/throttle/"):
                self.send_json(429, {
                    "errors": [{"message": "Throttled", "extensions": {"code": "THROTTLED"}}],
                    "retry_after": 30, "global": False,
                    "extensions": {"cost": {"requestedQueryCost": 1500, "throttleStatus": {
                        "maximumAvailable": 2000, "currentlyAvailable": 0, "restoreRate": 50}}},
                }, [("Retry-After", "30")])
            elif path.startswith("/stall/"):
                deadline = time.monotonic() + MAX_STALL_SECONDS
                while time.monotonic() < deadline and not state.stopping.is_set():
                    time.sleep(0.05)
                self.send_json(200, {"stalled": True})
            elif path == "/fault/truncated":
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                self.wfile.write(b"10\r\n{\"items\": [1, 2,\r\n")
                self.close_connection = True
            elif path == "/fault/wrong-length":
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", "100")
                self.end_headers()
                self.wfile.write(b'{"a": 1, ')
                self.close_connection = True
            elif path == "/fault/not-json":
                self.send(200, b"<html><body>Service unavailable</body></html>")
            elif path == "/fault/redirect":
                self.send_json(302, {"to": param("to", "")}, [("Location", param("to", "/"))])
            elif path == "/bytes":
                self.send_bytes(min(int(param("size", "0")), MAX_BODY), param("chunked") == "1",
                                min(float(param("every", "0")), 1000.0) / 1000.0,
                                max(int(param("piece", "65536")), 1),
                                int(param("stall_after")) if param("stall_after") else None)
            elif path.startswith(fake_shop.PREFIX):
                scheme = "https" if self.server.tls_context is not None else "http"
                try:
                    self.send(*fake_shop.answer(self.command, url, query, self.headers, body, scheme))
                except fake_shop.Hold:
                    # Never answered: held, then the connection is closed.
                    deadline = time.monotonic() + fake_shop.HOLD_SECONDS
                    while time.monotonic() < deadline and not state.stopping.is_set():
                        time.sleep(0.05)
                    self.reset()
            elif path.startswith("/storage/"):
                status, content, extra = fake_shop.storage(self.command, url, self.headers)
                self.send_paced(status, content, extra, *fake_shop.storage_pace(url))
            elif path == "/log":
                with state.lock:
                    entries = [entry for entry in state.log if entry["key"] == key]
                self.send_json(200, entries)
            elif path.startswith("/discord/"):
                fake_discord.answer(self, url, query)
            elif path == "/shutdown":
                self.send_json(200, {"stopping": True})
                state.stopping.set()
            else:
                self.send_json(404, {"error": "no such endpoint"})
        except ValueError:
            self.send_json(400, {"error": "bad parameter"})

    def send_bytes(self, size, chunked, every=0.0, piece_size=65536, stall_after=None):
        piece = bytes(range(256)) * 257  # 64 KiB, from any offset in the pattern
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(size))
        self.end_headers()
        left = size
        sent = 0
        state = self.server.state
        # Pieces start on a multiple of 256, so the body is always the
        # repeated 0..255 pattern.
        step = min(piece_size, 65536) if every > 0 else 65536
        while left > 0:
            count = min(left, step)
            if stall_after is not None and sent <= stall_after < sent + count:
                count = max(stall_after - sent, 0)
            part = piece[sent % 256: sent % 256 + count]
            if part:
                if chunked:
                    self.wfile.write(b"%x\r\n" % len(part) + part + b"\r\n")
                else:
                    self.wfile.write(part)
                self.wfile.flush()
            left -= len(part)
            sent += len(part)
            if stall_after is not None and sent == stall_after:
                stall_after = None
                deadline = time.monotonic() + MAX_STALL_SECONDS
                while time.monotonic() < deadline and not state.stopping.is_set():
                    time.sleep(0.05)
            elif every > 0 and left > 0:
                time.sleep(every)
        if chunked:
            self.wfile.write(b"0\r\n\r\n")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, name, state, tls_context):
        self.name = name
        self.state = state
        self.tls_context = tls_context
        super().__init__(("127.0.0.1", 0), Handler)


def run_openssl(arguments, work_dir):
    subprocess.run(["openssl", *arguments], cwd=work_dir, check=True, timeout=60,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_certificates(work_dir):
    """Two certificate authorities for this run: ca.pem, which the tests
    trust, and other-ca.pem, which nobody does. Server certificates: for
    127.0.0.1 and localhost (server), for another host name only (wrong), both
    from ca.pem, and for 127.0.0.1 from the other authority (unknown)."""
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for ca, title in (("ca", "integrations fake services test CA"),
                      ("other-ca", "integrations fake services untrusted CA")):
        run_openssl(["req", "-x509", *key, "-keyout", ca + ".key", "-out", ca + ".pem", "-days", "2",
                     "-subj", "/CN=" + title,
                     "-addext", "basicConstraints=critical,CA:TRUE",
                     "-addext", "keyUsage=critical,keyCertSign,cRLSign"], work_dir)
    for name, names, ca in (("server", "IP:127.0.0.1,DNS:localhost", "ca"),
                            ("wrong", "DNS:wrong-host.invalid", "ca"),
                            ("unknown", "IP:127.0.0.1,DNS:localhost", "other-ca")):
        with open(os.path.join(work_dir, name + ".ext"), "w") as ext:
            ext.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n"
                      "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n" % names)
        run_openssl(["req", *key, "-keyout", name + ".key", "-out", name + ".csr",
                     "-subj", "/CN=" + names.split(",")[0].split(":")[1]], work_dir)
        run_openssl(["x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                     "-CAcreateserial", "-out", name + ".pem", "-days", "2",
                     "-extfile", name + ".ext"], work_dir)


def tls_context(work_dir, name):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(work_dir, name + ".pem"), os.path.join(work_dir, name + ".key"))
    return context


def write_atomically(path, text):
    temporary = path + ".tmp"
    with open(temporary, "w") as out:
        out.write(text)
    os.replace(temporary, path)


def serve(options):
    os.makedirs(os.path.dirname(os.path.abspath(options.address_file)), exist_ok=True)
    own_work_dir = not options.work_dir
    work_dir = options.work_dir or tempfile.mkdtemp(prefix="fake-services-")
    os.makedirs(work_dir, exist_ok=True)
    try:
        return serve_in(options, work_dir)
    finally:
        if own_work_dir:
            shutil.rmtree(work_dir, ignore_errors=True)


def serve_in(options, work_dir):
    state = State(options.idle_seconds, options.lifetime_seconds)
    servers = [Server("http", state, None), Server("storage", state, None)]
    address = {"http": "http://127.0.0.1:%d" % servers[0].server_address[1],
               "storage": "http://127.0.0.1:%d" % servers[1].server_address[1], "pid": os.getpid()}
    fake_shop.STORAGE_BASE = address["storage"]
    if not options.no_tls:
        make_certificates(work_dir)
        servers.append(Server("https", state, tls_context(work_dir, "server")))
        servers.append(Server("https_wrong_host", state, tls_context(work_dir, "wrong")))
        servers.append(Server("https_unknown_ca", state, tls_context(work_dir, "unknown")))
        address["https"] = "https://127.0.0.1:%d" % servers[2].server_address[1]
        address["https_wrong_host"] = "https://127.0.0.1:%d" % servers[3].server_address[1]
        address["https_unknown_ca"] = "https://127.0.0.1:%d" % servers[4].server_address[1]
        address["ca_file"] = os.path.join(work_dir, "ca.pem")
    threads = [threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
               for server in servers]
    for thread in threads:
        thread.start()
    signal.signal(signal.SIGTERM, lambda *_: state.stopping.set())
    write_atomically(options.address_file, json.dumps(address))

    # The watchdog: stop when asked, when idle too long, or at the lifetime.
    while not state.stopping.wait(0.2):
        now = time.monotonic()
        with state.lock:
            idle = now - state.last_request
        if idle > state.idle_seconds or now - state.started > state.lifetime_seconds:
            break
    state.stopping.set()
    for server in servers:
        server.shutdown()
        server.server_close()
    try:
        os.remove(options.address_file)
    except OSError:
        pass
    return 0


def start_in_background(options):
    os.makedirs(os.path.dirname(os.path.abspath(options.address_file)), exist_ok=True)
    try:
        os.remove(options.address_file)
    except OSError:
        pass
    arguments = [sys.executable, os.path.abspath(__file__), "--address-file", options.address_file,
                 "--idle-seconds", str(options.idle_seconds),
                 "--lifetime-seconds", str(options.lifetime_seconds)]
    if options.work_dir:
        arguments += ["--work-dir", options.work_dir]
    if options.no_tls:
        arguments.append("--no-tls")
    # The server's output goes to a file: a caller that waits for this
    # script's output to end (ctest does) must not wait for the server too.
    log_path = options.address_file + ".log"
    with open(log_path, "w") as log:
        child = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                 start_new_session=True)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if os.path.exists(options.address_file):
            return 0
        if child.poll() is not None:
            print("fake_services: the server ended early with status %d; its output:" % child.returncode,
                  file=sys.stderr)
            with open(log_path) as log:
                sys.stderr.write(log.read()[-4000:])
            return 1
        time.sleep(0.05)
    child.kill()
    print("fake_services: the server did not start within 30 s", file=sys.stderr)
    return 1


def stop(options):
    try:
        with open(options.address_file) as source:
            address = json.load(source)
    except (OSError, ValueError):
        return 0  # nothing running (or it already stopped by itself)
    try:
        request = urllib.request.Request(address["http"] + "/shutdown", method="POST", data=b"")
        # Loopback only: never through a proxy from the environment.
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        opener.open(request, timeout=5).read()
    except OSError:
        try:
            os.kill(int(address["pid"]), signal.SIGTERM)
        except (OSError, KeyError, ValueError):
            pass
    # The server removes its address file last thing before it ends.
    deadline = time.monotonic() + 10
    while os.path.exists(options.address_file) and time.monotonic() < deadline:
        time.sleep(0.05)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--address-file", required=True)
    parser.add_argument("--work-dir")
    parser.add_argument("--idle-seconds", type=float, default=60.0)
    parser.add_argument("--lifetime-seconds", type=float, default=1800.0)
    parser.add_argument("--no-tls", action="store_true")
    parser.add_argument("--background", action="store_true")
    parser.add_argument("--stop", action="store_true")
    options = parser.parse_args()
    options.lifetime_seconds = min(options.lifetime_seconds, 4 * 3600.0)
    if options.stop:
        return stop(options)
    if options.background:
        return start_in_background(options)
    return serve(options)


if __name__ == "__main__":
    sys.exit(main())
