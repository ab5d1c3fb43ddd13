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

    def __init__(self, tool, env, emulator=None, extra_args=(), stdout_thread=False):
        """With stdout_thread, a thread drains standard output as it comes (for
        output larger than a pipe holds); else lines_ready() reads it."""
        environment = {k: v for k, v in os.environ.items()
                       if k not in ("SHOPIFY_WEBHOOK_SECRET", "GITHUB_WEBHOOK_SECRET")}
        environment.update(env)
        command = ([emulator] if emulator else []) + [tool, "listen", "--port", "0", *extra_args]
        self.process = subprocess.Popen(command, env=environment, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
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
