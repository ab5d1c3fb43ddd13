"""Signed webhook deliveries for tests, and a receiver run as a child.

Shared by the end-to-end test of `fenfold-integrations listen`
(integrations/cli/listen_test.py) and the load script (scripts/webhook-load).
The signatures are made here with Python's own hmac, never with the
library's code. Everything reaches only the loopback address.
"""

import base64
import datetime
import hashlib
import hmac
import http.client
import json
import os
import re
import select
import signal
import subprocess
import threading
import time
import weakref

SHOPIFY_SECRET = "shpss_e2e_secret_0123456789"
GITHUB_SECRET = "gh-webhook-e2e-secret"


def shopify_signature(body: bytes, secret: str = SHOPIFY_SECRET) -> str:
    return base64.b64encode(hmac.new(secret.encode(), body, hashlib.sha256).digest()).decode()


def github_signature(body: bytes, secret: str = GITHUB_SECRET) -> str:
    return "sha256=" + hmac.new(secret.encode(), body, hashlib.sha256).hexdigest()


def rfc3339(moment: datetime.datetime) -> str:
    return moment.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def shopify_order(order_id: int, tags: str = "vip, gift") -> bytes:
    return json.dumps({
        "id": order_id,
        "admin_graphql_api_id": f"gid://shopify/Order/{order_id}",
        "name": f"#{order_id % 100000}",
        "email": "jon@example.com",
        "fulfillment_status": None,
        "tags": tags,
        "customer": {"id": 7000 + order_id % 1000, "email": "jon@example.com",
                     "first_name": "Jon", "last_name": "Snow"},
        "line_items": [{"id": order_id * 10 + n, "product_id": 632910392 + n, "quantity": 1,
                        "title": "IPod Nano - 8gb", "price": "199.00"} for n in range(3)],
        "note": "Please leave it at the door",
    }).encode()


def github_issue(number: int, body: str = None) -> bytes:
    if body is None:
        body = ("```json\n" + json.dumps({"schema_version": 1, "card_id": f"card-{number}",
                                           "recipient_key": f"r-{number}", "product_refs": []},
                                          indent=2, sort_keys=True) + "\n```")
    return json.dumps({
        "action": "opened",
        "issue": {"number": number, "title": f"Card {number}", "body": body,
                  "user": {"login": "octocat"}},
        "repository": {"id": 1296269, "full_name": "fenfold/cards", "name": "cards"},
        "sender": {"login": "octocat"},
    }).encode()


def shopify_headers(body: bytes, event_id: str, topic: str = "orders/create",
                    triggered_at: datetime.datetime = None, signature: str = None) -> dict:
    moment = triggered_at or datetime.datetime.now(datetime.timezone.utc)
    return {
        "Content-Type": "application/json",
        "X-Shopify-Topic": topic,
        "X-Shopify-Hmac-Sha256": signature if signature is not None else shopify_signature(body),
        "X-Shopify-Shop-Domain": "fenfold-test.myshopify.com",
        "X-Shopify-API-Version": "2026-01",
        "X-Shopify-Webhook-Id": "w-" + event_id,
        "X-Shopify-Event-Id": event_id,
        "X-Shopify-Triggered-At": rfc3339(moment),
    }


def github_headers(body: bytes, delivery: str, event: str = "issues", signature: str = None) -> dict:
    return {
        "Content-Type": "application/json",
        "X-GitHub-Event": event,
        "X-GitHub-Delivery": delivery,
        "X-GitHub-Hook-ID": "292430182",
        "X-Hub-Signature-256": signature if signature is not None else github_signature(body),
    }


class Receiver:
    """`fenfold-integrations listen --port 0` as a child, its stdout read line by line."""

    def __init__(self, tool, env, emulator=None, extra_args=(), stdout_thread=False,
                 stdout=subprocess.PIPE, wrapper=(), preexec_fn=None):
        """With stdout_thread, a thread drains standard output as it comes (for
        output larger than a pipe holds); else lines_ready() reads it. stdout
        may name a file instead of a pipe; wrapper is put before the command
        (a shell that closes descriptors, say); preexec_fn runs in the child."""
        environment = {k: v for k, v in os.environ.items()
                       if k not in ("SHOPIFY_WEBHOOK_SECRET", "GITHUB_WEBHOOK_SECRET")}
        environment.update(env)
        command = [*wrapper] + ([emulator] if emulator else []) + [tool, "listen", "--port", "0", *extra_args]
        self.process = subprocess.Popen(command, env=environment, stdin=subprocess.DEVNULL,
                                        stdout=stdout, stderr=subprocess.PIPE, preexec_fn=preexec_fn)
        self.err_lines = []
        self.port = None
        self._pending = b""
        deadline = time.monotonic() + 30
        while self.port is None:
            if time.monotonic() > deadline:
                self.kill()
                raise RuntimeError("the receiver did not say where it listens")
            line = self.process.stderr.readline()
            if not line:
                self.process.wait(timeout=10)
                raise RuntimeError("the receiver ended before listening: " + b"".join(
                    [line] + self.process.stderr.readlines()).decode(errors="replace"))
            text = line.decode(errors="replace").rstrip("\r\n")
            self.err_lines.append(text)
            found = re.search(r"listening on http://[^ ]*:(\d+)", text)
            if found:
                self.port = int(found.group(1))
        self._err_reader = threading.Thread(target=self._read_err, daemon=True)
        self._err_reader.start()
        self._out_chunks = []
        self._out_reader = None
        if stdout_thread:
            self._out_reader = threading.Thread(target=self._read_out, daemon=True)
            self._out_reader.start()

    def _read_out(self):
        while True:
            chunk = self.process.stdout.read1(1 << 16)
            if not chunk:
                return
            self._out_chunks.append(chunk)

    def _read_err(self):
        for line in self.process.stderr:
            self.err_lines.append(line.decode(errors="replace").rstrip("\r\n"))

    def lines_ready(self, timeout=0.0):
        """The complete stdout lines readable now (waiting at most `timeout` for the first)."""
        lines = []
        fd = self.process.stdout.fileno()
        wait = timeout
        while True:
            ready, _, _ = select.select([fd], [], [], wait)
            if not ready:
                break
            chunk = os.read(fd, 1 << 16)
            if not chunk:
                break
            self._pending += chunk
            wait = 0
        *complete, self._pending = self._pending.split(b"\n")
        for line in complete:
            lines.append(line.decode())
        return lines

    def stop(self, timeout=20):
        """Ctrl-C, then the exit status and the rest of stdout."""
        self.process.send_signal(signal.SIGINT)
        self.process.wait(timeout=timeout)
        if self._out_reader is not None:
            self._out_reader.join(timeout=30)
            rest = b"".join(self._out_chunks)
        elif self.process.stdout is None:
            rest = b""
        else:
            rest = self.process.stdout.read()
        self._err_reader.join(timeout=5)
        self._pending += rest
        lines = [line.decode() for line in self._pending.split(b"\n") if line]
        self._pending = b""
        return self.process.returncode, lines

    def peak_memory_kib(self):
        """The child's peak resident set (VmHWM), Linux only."""
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return None

    def cpu_seconds(self):
        """User and system CPU time the child has used so far, Linux only."""
        with open(f"/proc/{self.process.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=10)


def post(port, path, body: bytes, headers: dict, connection=None, timeout=10):
    """One POST; (status, seconds). Uses `connection` when given (kept alive)."""
    own = connection is None
    if own:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    started = time.monotonic()
    try:
        connection.request("POST", path, body=body, headers=headers)
        response = connection.getresponse()
        response.read()
        return response.status, time.monotonic() - started
    finally:
        if own:
            connection.close()


# Raw HTTP over loopback, for what http.client will not send: pipelined and
# badly framed requests, slow and endless clients.

def raw_request(path, headers: dict, body: bytes = b"", framing=None) -> bytes:
    """A POST as bytes; framing (a list of header lines) replaces Content-Length."""
    lines = [f"POST {path} HTTP/1.1", "Host: 127.0.0.1"]
    lines += framing if framing is not None else [f"Content-Length: {len(body)}"]
    lines += [f"{name}: {value}" for name, value in headers.items()]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


_PENDING = weakref.WeakKeyDictionary()


def read_response(connection, timeout=5.0):
    """One answer from a socket: (status, headers with lower-case names, body);
    None when the connection ended first. Bytes after the answer are kept for
    the next call on the same socket."""
    import socket
    pending = _PENDING.get(connection, b"")
    deadline = time.monotonic() + timeout
    while True:
        end = pending.find(b"\r\n\r\n")
        if end >= 0:
            head = pending[:end].decode("latin-1").split("\r\n")
            headers = {}
            for line in head[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            length = int(headers.get("content-length", "0"))
            if len(pending) >= end + 4 + length:
                body = pending[end + 4:end + 4 + length]
                _PENDING[connection] = pending[end + 4 + length:]
                return int(head[0].split(" ")[1]), headers, body
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("no whole answer in time")
        connection.settimeout(left)
        try:
            chunk = connection.recv(65536)
        except (ConnectionResetError, socket.timeout):
            chunk = b""
        if not chunk:
            _PENDING[connection] = pending
            return None
        pending += chunk


def send_until_answered(port, head: bytes, pieces, limit_seconds=60.0):
    """Sends `head`, then each bytes object `pieces` yields, until the receiver
    answers or closes. (status or None, bytes of pieces sent)."""
    import socket
    connection = socket.create_connection(("127.0.0.1", port), timeout=10)
    sent = 0
    deadline = time.monotonic() + limit_seconds
    try:
        connection.sendall(head)
        for piece in pieces:
            readable, _, _ = select.select([connection], [], [], 0)
            if readable or time.monotonic() > deadline:
                break
            try:
                connection.sendall(piece)
            except (BrokenPipeError, ConnectionResetError):
                break
            sent += len(piece)
        answer = read_response(connection, timeout=10)
        return (answer[0] if answer else None), sent
    finally:
        connection.close()


def chunked_pieces(total: int, chunk: int = 1 << 20):
    """A chunked body of `total` bytes of JSON-ish filler, one chunk a piece, then its end."""
    block = b"%x\r\n" % chunk + b" " * chunk + b"\r\n"
    for _ in range(total // chunk):
        yield block
    yield b"0\r\n\r\n"


def many_headers(count: int, per_piece: int = 10000):
    """`count` small header lines in pieces, then the end of the headers."""
    for start in range(0, count, per_piece):
        yield b"".join(b"X-H%d: v\r\n" % index for index in range(start, min(count, start + per_piece)))
    yield b"\r\n"


def memory_attack(port, senders, chunked_bytes, headers_count, signed_wrong=True):
    """Concurrent clients that never deserve a body read whole: `senders`
    chunked bodies of chunked_bytes to /github (half unsigned, half with a
    well-formed wrong signature when signed_wrong), and one request with
    headers_count headers. [(kind, status, bytes sent, bytes offered)]."""
    import concurrent.futures
    jobs = []
    for index in range(senders):
        signature = github_signature(b"not this body") if signed_wrong and index % 2 == 0 else None
        headers = {"X-GitHub-Event": "issues", "X-GitHub-Delivery": f"m-{index}"}
        if signature:
            headers["X-Hub-Signature-256"] = signature
        kind = "chunked, wrong signature" if signature else "chunked, unsigned"
        head = raw_request("/github", headers, framing=["Transfer-Encoding: chunked"])
        jobs.append((kind, head, lambda: chunked_pieces(chunked_bytes), chunked_bytes))
    if headers_count:
        head = b"POST /github HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        jobs.append(("headers", head, lambda: many_headers(headers_count), headers_count * 12))
    with concurrent.futures.ThreadPoolExecutor(len(jobs)) as pool:
        futures = [(kind, offered, pool.submit(send_until_answered, port, head, make()))
                   for kind, head, make, offered in jobs]
        return [(kind, *future.result(), offered) for kind, offered, future in futures]
