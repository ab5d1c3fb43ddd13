"""End-to-end checks of `fenfold-integrations listen` over loopback.

Starts the real executable as a receiver on a free port of 127.0.0.1 and
sends it signed, unsigned, wrongly signed, replayed, stale and oversized
deliveries, signed with Python's own hmac (integrations/testing/webhook_senders.py);
and attacks it as a client and an unlucky operator would: slow and idle
connections, endless chunked bodies and headers, pipelined and ambiguously
framed requests, a full disk, a stalled reader of its output, closed
standard descriptors.

    python3 listen_test.py --tool PATH [--emulator wine]

Every request and every run is bounded by a time-out. Each check prints one
line; the exit status is 1 when any failed. LISTEN_TEST_ONLY=WORD runs the
checks whose names hold WORD.
"""

import argparse
import datetime
import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing"))
import webhook_senders as ws  # noqa: E402

SECRETS = {"SHOPIFY_WEBHOOK_SECRET": ws.SHOPIFY_SECRET, "GITHUB_WEBHOOK_SECRET": ws.GITHUB_SECRET}
# Text the sender controls, which must never reach standard error.
MARKER = "SENDER-MARKER-\x1b[31m"


EMULATOR = None


class Failed(Exception):
    pass


class Skipped(Exception):
    pass


def posix_only(what):
    """For checks of the POSIX process itself (descriptors, file size limits,
    its resident memory), which a Windows build under Wine does not have."""
    if EMULATOR:
        raise Skipped(f"{what}: POSIX processes only")


def receiver_of(tool, env):
    return ws.Receiver(tool, env, emulator=EMULATOR)


def command(tool, *args):
    return ([EMULATOR] if EMULATOR else []) + [tool, *args]


def check(condition, message):
    if not condition:
        raise Failed(message)


def check_stderr_clean(receiver):
    for line in receiver.err_lines:
        check("SENDER-MARKER" not in line and "\x1b" not in line,
              f"sender text on standard error: {line!r}")
        for secret in SECRETS.values():
            check(secret not in line, "a secret on standard error")


def test_signed_events_print_once_before_the_answer(tool):
    receiver = receiver_of(tool, SECRETS)
    try:
        body = ws.shopify_order(820982911946154508)
        status, _ = ws.post(receiver.port, "/shopify", body, ws.shopify_headers(body, "ev-1"))
        check(status == 200, f"signed Shopify delivery answered {status}")
        # Flushed before the 200 went out: readable the moment the answer is in.
        lines = receiver.lines_ready(timeout=0)
        check(len(lines) == 1, f"expected one line at once after the 200, got {lines}")
        event = json.loads(lines[0])
        check(event["service"] == "shopify" and event["topic"] == "orders/create"
              and event["id"] == "ev-1", f"event line {event}")
        kinds = [record["kind"] for record in event["records"]]
        check(kinds == ["order", "tagged_order"], f"records {kinds}")
        check(event["records"][0]["id"] == "820982911946154508", "the order's id")
        check(event["records"][1]["tags"] == ["vip", "gift"], "the tagged order's tags")

        issue = ws.github_issue(42)
        status, _ = ws.post(receiver.port, "/github", issue, ws.github_headers(issue, "d-1"))
        check(status == 200, f"signed GitHub delivery answered {status}")
        lines = receiver.lines_ready(timeout=0)
        check(len(lines) == 1, f"expected one GitHub line, got {lines}")
        event = json.loads(lines[0])
        check(event["topic"] == "issues.opened", f"topic {event['topic']}")
        check([r["kind"] for r in event["records"]] == ["issue", "card"], f"records {event['records']}")
        check(event["records"][1]["card_id"] == "card-42", "the card's id")

        # Replayed (the same request again, and the same event through another
        # subscription's webhook id): acknowledged, printed nothing.
        for path, payload, headers in (
                ("/shopify", body, ws.shopify_headers(body, "ev-1")),
                ("/github", issue, ws.github_headers(issue, "d-1"))):
            status, _ = ws.post(receiver.port, path, payload, headers)
            check(status == 200, f"replay to {path} answered {status}")
        other_subscription = dict(ws.shopify_headers(body, "ev-1"), **{"X-Shopify-Webhook-Id": "w-other"})
        status, _ = ws.post(receiver.port, "/shopify", body, other_subscription)
        check(status == 200, f"second subscription's delivery answered {status}")

        # An unknown topic passes through with no records.
        product = json.dumps({"id": 1, "title": "T-Shirt"}).encode()
        status, _ = ws.post(receiver.port, "/shopify", product,
                            ws.shopify_headers(product, "ev-2", topic="products/update"))
        check(status == 200, f"unknown topic answered {status}")
        code, rest = receiver.stop()
        check(code == 0, f"Ctrl-C exit status {code}")
        check(len(rest) == 1, f"after the replays only the unknown topic's line, got {rest}")
        check(json.loads(rest[0])["records"] == [] and json.loads(rest[0])["topic"] == "products/update",
              f"pass-through line {rest[0]}")
        check(any("stopped" in line for line in receiver.err_lines), "no 'stopped' on standard error")
        check_stderr_clean(receiver)
    finally:
        receiver.kill()


def test_every_refusal_prints_nothing(tool):
    receiver = receiver_of(tool, SECRETS)
    try:
        body = ws.shopify_order(5, tags=MARKER)
        now = datetime.datetime.now(datetime.timezone.utc)
        issue = ws.github_issue(7, body=MARKER)
        cases = [
            ("unsigned", "/shopify", body,
             {k: v for k, v in ws.shopify_headers(body, "r-1").items() if k != "X-Shopify-Hmac-Sha256"}, 401),
            ("wrong secret", "/shopify", body,
             ws.shopify_headers(body, "r-2", signature=ws.shopify_signature(body, "not-the-secret")), 401),
            ("malformed signature", "/github", issue,
             ws.github_headers(issue, "r-3", signature=MARKER), 401),
            ("signature of another body", "/github", issue,
             ws.github_headers(issue, "r-4", signature=ws.github_signature(b"{}")), 401),
            ("stale by 6 minutes", "/shopify", body,
             ws.shopify_headers(body, "r-5", triggered_at=now - datetime.timedelta(minutes=6)), 401),
            ("topic with control characters", "/github", issue,
             ws.github_headers(issue, "r-6", event="issues\x1b[2J"), 400),
            ("signed body that is not JSON", "/github", b"not json " + MARKER.encode(),
             ws.github_headers(b"not json " + MARKER.encode(), "r-7"), 400),
            ("unknown path", "/gitlab", issue, ws.github_headers(issue, "r-8"), 404),
        ]
        for name, path, payload, headers, expected in cases:
            try:
                status, _ = ws.post(receiver.port, path, payload, headers)
            except (UnicodeEncodeError, ValueError):
                # http.client refuses to send a control character in a header;
                # send the raw request instead.
                status = raw_post(receiver.port, path, payload, headers)
            check(status == expected, f"{name}: answered {status}, expected {expected}")
            check(receiver.lines_ready(timeout=0) == [], f"{name}: something was printed")

        # Over the cap: 25 MiB and one byte of a signed body.
        big = b" " * (25 * 1024 * 1024) + b"{}"
        status = oversized_post(receiver.port, big, ws.shopify_headers(big, "r-9"))
        check(status == 413, f"oversized body answered {status}")

        # The refused ones were not remembered as seen: the stale event sent
        # afresh is taken.
        status, _ = ws.post(receiver.port, "/shopify", body, ws.shopify_headers(body, "r-5"))
        check(status == 200, f"the stale event sent afresh answered {status}")
        check(len(receiver.lines_ready(timeout=0)) == 1, "the fresh delivery was not printed")
        code, rest = receiver.stop()
        check(code == 0 and rest == [], f"exit {code}, late lines {rest}")
        refusals = [line for line in receiver.err_lines if "refused" in line]
        check(len(refusals) >= 7, f"refusals on standard error: {refusals}")
        check_stderr_clean(receiver)
    finally:
        receiver.kill()


def raw_post(port, path, body, headers):
    import socket
    request = f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {len(body)}\r\n"
    request += "".join(f"{name}: {value}\r\n" for name, value in headers.items()) + "\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=10) as connection:
        connection.sendall(request.encode("latin-1") + body)
        answer = connection.recv(4096).decode("latin-1")
    return int(answer.split(" ")[1])


def oversized_post(port, body, headers):
    """Sends the headers and as much of the body as the receiver reads; its status."""
    import socket
    request = f"POST /shopify HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {len(body)}\r\n"
    request += "".join(f"{name}: {value}\r\n" for name, value in headers.items()) + "\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=30) as connection:
        connection.sendall(request.encode("latin-1"))
        try:
            connection.sendall(body)
        except (BrokenPipeError, ConnectionResetError):
            pass
        answer = connection.recv(4096).decode("latin-1")
    return int(answer.split(" ")[1])


def test_secrets_decide_what_is_served(tool):
    # Only Shopify's secret: /github is not served.
    receiver = receiver_of(tool, {"SHOPIFY_WEBHOOK_SECRET": ws.SHOPIFY_SECRET})
    try:
        issue = ws.github_issue(1)
        status, _ = ws.post(receiver.port, "/github", issue, ws.github_headers(issue, "s-1"))
        check(status == 404, f"/github without its secret answered {status}")
        code, rest = receiver.stop()
        check(code == 0 and rest == [], f"exit {code}, lines {rest}")
    finally:
        receiver.kill()
    env = {k: v for k, v in os.environ.items() if not k.endswith("_WEBHOOK_SECRET")}
    for extra, expected in (({}, 3), ({"GITHUB_WEBHOOK_SECRET": ""}, 3)):
        done = subprocess.run(command(tool, "listen", "--port", "0"), env=dict(env, **extra),
                              capture_output=True, timeout=30)
        check(done.returncode == expected, f"{extra}: exit {done.returncode}, expected {expected}")
        check(done.stdout == b"", f"{extra}: printed {done.stdout!r}")
    done = subprocess.run(command(tool, "listen", "--port", "70000"), env=dict(env, **SECRETS),
                          capture_output=True, timeout=30)
    check(done.returncode == 2, f"--port 70000: exit {done.returncode}")


def timed_exit(env):
    """`env` for a receiver whose exit is timed: ThreadSanitizer otherwise
    sleeps a second at exit (its atexit_sleep_ms)."""
    options = os.environ.get("TSAN_OPTIONS")
    return dict(env, TSAN_OPTIONS=options + ":atexit_sleep_ms=0") if options else env


def signed_github(number, delivery):
    body = ws.github_issue(number)
    return body, ws.github_headers(body, delivery)


def test_slow_and_idle_clients_hold_back_no_delivery(tool):
    import socket
    import threading
    receiver = receiver_of(tool, timed_exit(SECRETS))
    idle, slow = [], []
    stop_trickle = threading.Event()
    try:
        for _ in range(64):
            idle.append(socket.create_connection(("127.0.0.1", receiver.port), timeout=5))
        for _ in range(64):
            connection = socket.create_connection(("127.0.0.1", receiver.port), timeout=5)
            connection.sendall(b"POST /github HTTP/1.1\r\nX-Slow: ")
            slow.append(connection)

        def trickle():
            # One header byte per connection every 200 ms, until told to stop.
            for _ in range(200):
                if stop_trickle.wait(0.2):
                    return
                for connection in slow:
                    try:
                        connection.send(b"a")
                    except OSError:
                        pass
        trickler = threading.Thread(target=trickle, daemon=True)
        trickler.start()

        slowest = 0.0
        for number in range(100):
            if number % 2:
                body, headers = signed_github(number, f"slow-{number}")
                path = "/github"
            else:
                body = ws.shopify_order(number)
                headers = ws.shopify_headers(body, f"slow-{number}")
                path = "/shopify"
            status, seconds = ws.post(receiver.port, path, body, headers, timeout=5)
            check(status == 200, f"delivery {number} under attack answered {status}")
            slowest = max(slowest, seconds)
        # Wine's process and socket emulation is several times slower than
        # the native build: there the bound is 5 s (still under every sender's
        # own time-out), natively 2 s.
        bound = 5.0 if EMULATOR else 2.0
        check(slowest < bound, f"slowest delivery under attack took {slowest:.2f} s")
        lines = receiver.lines_ready(timeout=1)
        ids = sorted(json.loads(line)["id"] for line in lines)
        check(ids == sorted(f"slow-{n}" for n in range(100)), f"{len(lines)} lines printed for 100 deliveries")

        started = time.monotonic()
        receiver.process.send_signal(signal.SIGINT)
        receiver.process.wait(timeout=10)
        took = time.monotonic() - started
        check(receiver.process.returncode == 0, f"exit {receiver.process.returncode}")
        check(took < 1.0, f"Ctrl-C under attack took {took:.2f} s")
    finally:
        stop_trickle.set()
        for connection in idle + slow:
            connection.close()
        receiver.kill()


def test_framing_pipelining_and_continue(tool):
    import socket
    receiver = receiver_of(tool, SECRETS)
    try:
        # Three pipelined requests in one write: two events and a replay of
        # the first, answered in order.
        first, first_headers = signed_github(301, "p-1")
        second, second_headers = signed_github(302, "p-2")
        with socket.create_connection(("127.0.0.1", receiver.port), timeout=5) as connection:
            connection.sendall(ws.raw_request("/github", first_headers, first)
                               + ws.raw_request("/github", second_headers, second)
                               + ws.raw_request("/github", first_headers, first))
            statuses = [ws.read_response(connection)[0] for _ in range(3)]
        check(statuses == [200, 200, 200], f"pipelined answers {statuses}")
        ids = [json.loads(line)["id"] for line in receiver.lines_ready(timeout=1)]
        check(ids == ["p-1", "p-2"], f"pipelined events printed {ids}")

        # Framing that two readers could read two ways: refused, nothing printed.
        body, headers = signed_github(303, "f-1")
        n = len(body)
        for framing in ([f"Content-Length: {n}", f"Content-Length: {n - 1}"],
                        [f"Content-Length: {n}", "Transfer-Encoding: gzip, chunked"],
                        ["Transfer-Encoding: chunked", f"Content-Length: {n}"],
                        [f"Content-Length: {n}", "Transfer-Encoding: identity"]):
            with socket.create_connection(("127.0.0.1", receiver.port), timeout=5) as connection:
                connection.sendall(ws.raw_request("/github", headers, body, framing=framing))
                answer = ws.read_response(connection)
            check(answer is not None and answer[0] == 400, f"{framing}: answered {answer}")
        check(receiver.lines_ready(timeout=0.2) == [], "a badly framed delivery was printed")

        # The same delivery chunked: taken.
        chunked = b"".join(b"%x\r\n%s\r\n" % (len(part), part) for part in (body[:10], body[10:])) + b"0\r\n\r\n"
        with socket.create_connection(("127.0.0.1", receiver.port), timeout=5) as connection:
            connection.sendall(ws.raw_request("/github", headers, chunked, framing=["Transfer-Encoding: chunked"]))
            check(ws.read_response(connection)[0] == 200, "chunked delivery refused")
        check(len(receiver.lines_ready(timeout=1)) == 1, "the chunked delivery was not printed")

        # Expect: 100-continue is refused at once over the cap, and told to
        # go on under it.
        with socket.create_connection(("127.0.0.1", receiver.port), timeout=5) as connection:
            connection.sendall(ws.raw_request("/github", dict(headers, Expect="100-continue"),
                                              framing=[f"Content-Length: {30 * 1024 * 1024}"]))
            answer = ws.read_response(connection)
            check(answer is not None and answer[0] == 413, f"30 MiB announced: {answer}")
        body, headers = signed_github(304, "c-1")
        with socket.create_connection(("127.0.0.1", receiver.port), timeout=5) as connection:
            connection.sendall(ws.raw_request("/github", dict(headers, Expect="100-continue"),
                                              framing=[f"Content-Length: {len(body)}"]))
            check(ws.read_response(connection)[0] == 100, "no 100 Continue")
            connection.sendall(body)
            check(ws.read_response(connection)[0] == 200, "the body after 100 was refused")
        code, rest = receiver.stop()
        check(code == 0 and len(rest) == 1 and json.loads(rest[0])["id"] == "c-1", f"exit {code}, lines {rest}")
    finally:
        receiver.kill()


def test_unsigned_bytes_do_not_grow_memory(tool):
    """The small form of scripts/webhook-attack: bodies past the cap, chunked,
    from clients with and without a signature, and 500,000 headers."""
    posix_only("resident memory")
    receiver = receiver_of(tool, SECRETS)
    try:
        idle_kib = receiver.peak_memory_kib()
        results = ws.memory_attack(receiver.port, senders=4, chunked_bytes=40 << 20, headers_count=500_000)
        peak_kib = receiver.peak_memory_kib()
        for kind, status, sent, offered in results:
            expected = {"chunked, unsigned": (401,), "chunked, wrong signature": (413, 503),
                        "headers": (431,)}[kind]
            check(status in expected, f"{kind}: answered {status}")
            check(sent < offered, f"{kind}: answered only after all {sent} bytes")
        grown = (peak_kib - idle_kib) / 1024
        # A sanitizer's own memory (shadow, quarantine of freed blocks) is
        # not the receiver's: the answers are still checked, not the figure.
        if not (os.environ.get("ASAN_OPTIONS") or os.environ.get("TSAN_OPTIONS")):
            check(grown < 64, f"peak memory grew by {grown:.1f} MiB")
        # Still serving.
        body, headers = signed_github(401, "after-attack")
        status, _ = ws.post(receiver.port, "/github", body, headers)
        check(status == 200, f"delivery after the attack answered {status}")
        code, rest = receiver.stop()
        check(code == 0 and len(rest) == 1, f"exit {code}, lines {rest}")
    finally:
        receiver.kill()


def test_replays_under_new_labels_print_nothing(tool):
    receiver = receiver_of(tool, SECRETS)
    try:
        order = ws.shopify_order(555)
        issue = ws.github_issue(556)
        later = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=30)
        sends = [
            ("/shopify", order, ws.shopify_headers(order, "r-1"), True),
            ("/shopify", order, ws.shopify_headers(order, "r-new-id"), False),
            ("/shopify", order, ws.shopify_headers(order, "r-2", topic="orders/cancelled", triggered_at=later), False),
            ("/github", issue, ws.github_headers(issue, "g-1"), True),
            ("/github", issue, ws.github_headers(issue, "g-new-delivery"), False),
            ("/github", issue, ws.github_headers(issue, "g-2", event="issue_comment"), False),
            # Another body under an id already seen: another event, printed.
            ("/shopify", ws.shopify_order(557), ws.shopify_headers(ws.shopify_order(557), "r-1"), True),
        ]
        for path, body, headers, printed in sends:
            status, _ = ws.post(receiver.port, path, body, headers)
            check(status == 200, f"{headers}: answered {status}")
            lines = receiver.lines_ready(timeout=0)
            check(len(lines) == (1 if printed else 0), f"{path} {headers}: printed {lines}")
        code, rest = receiver.stop()
        check(code == 0 and rest == [], f"exit {code}, lines {rest}")
    finally:
        receiver.kill()


def test_github_form_deliveries(tool):
    import urllib.parse
    receiver = receiver_of(tool, SECRETS)
    try:
        issue = ws.github_issue(77)
        form = urllib.parse.urlencode({"payload": issue.decode()}).encode()
        headers = dict(ws.github_headers(form, "form-1"), **{"Content-Type": "application/x-www-form-urlencoded"})
        status, _ = ws.post(receiver.port, "/github", form, headers)
        check(status == 200, f"form delivery answered {status}")
        lines = receiver.lines_ready(timeout=1)
        check(len(lines) == 1, f"form delivery printed {lines}")
        event = json.loads(lines[0])
        check(event["topic"] == "issues.opened" and event["records"][1]["card_id"] == "card-77", f"event {event}")
        # Signed over the form, not over the JSON inside it.
        headers = dict(ws.github_headers(issue, "form-2"), **{"Content-Type": "application/x-www-form-urlencoded"})
        status, _ = ws.post(receiver.port, "/github", form, headers)
        check(status == 401, f"form signed over its payload answered {status}")
        bad = b"payload=%zz"
        headers = dict(ws.github_headers(bad, "form-3"), **{"Content-Type": "application/x-www-form-urlencoded"})
        status, _ = ws.post(receiver.port, "/github", bad, headers)
        check(status == 400, f"badly encoded form answered {status}")
        code, rest = receiver.stop()
        check(code == 0 and rest == [], f"exit {code}, lines {rest}")
    finally:
        receiver.kill()


def test_closed_standard_descriptors_reach_no_socket(tool):
    import socket
    posix_only("closed descriptors")
    # The shell closes standard input and output before starting the tool.
    receiver = ws.Receiver(tool, SECRETS, emulator=EMULATOR, wrapper=("sh", "-c", 'exec "$@" <&- >&-', "sh"))
    try:
        stranger = socket.create_connection(("127.0.0.1", receiver.port), timeout=5)
        body, headers = signed_github(88, "closed-1")
        status, _ = ws.post(receiver.port, "/github", body, headers)
        check(status == 200, f"delivery answered {status}")
        stranger.settimeout(0.5)
        try:
            received = stranger.recv(65536)
        except socket.timeout:
            received = b""
        check(received == b"", f"a stranger's connection received {received[:80]!r}")
        code, _ = receiver.stop()
        check(code == 0, f"exit {code}")
        stranger.close()
    finally:
        receiver.kill()


def test_a_full_disk_loses_no_acknowledged_event(tool):
    posix_only("a file size limit")
    import resource
    import tempfile
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "events.jsonl")
        with open(path, "ab") as output:
            output.write(b'{"already": "there"}\n')
            limit = 2000

            def limited():
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
            receiver = ws.Receiver(tool, SECRETS, emulator=EMULATOR, stdout=output, preexec_fn=limited)
        try:
            acknowledged, refused = [], []
            for number in range(12):
                body = ws.shopify_order(900 + number)
                status, _ = ws.post(receiver.port, "/shopify", body, ws.shopify_headers(body, f"fs-{number}"))
                check(status in (200, 500), f"fs-{number}: answered {status}")
                (acknowledged if status == 200 else refused).append(number)
            check(refused, "the file size limit was never reached")
            # Space again: every refused event is sent again and printed.
            resource.prlimit(receiver.process.pid, resource.RLIMIT_FSIZE,
                             (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
            for number in refused:
                body = ws.shopify_order(900 + number)
                status, _ = ws.post(receiver.port, "/shopify", body, ws.shopify_headers(body, f"fs-{number}"))
                check(status == 200, f"fs-{number} after the fault: answered {status}")
            code, _ = receiver.stop()
            check(code == 0, f"exit {code}")
        finally:
            receiver.kill()
        with open(path, "rb") as written:
            content = written.read()
        check(content.endswith(b"\n"), "the file ends in a partial line")
        events = [json.loads(line) for line in content.decode().splitlines() if line]
        ids = [event.get("id") for event in events[1:]]
        check(sorted(ids) == sorted(f"fs-{n}" for n in range(12)), f"events in the file: {ids}")


def test_a_stalled_reader_gets_503_and_holds_back_no_refusal(tool):
    import concurrent.futures
    receiver = receiver_of(tool, timed_exit(SECRETS))
    try:
        # Standard output is never read: the pipe fills, then the queue.
        tags = "x" * 3000
        statuses = []
        started = time.monotonic()
        # All at once: those whose line cannot go out wait 4 s together.
        with concurrent.futures.ThreadPoolExecutor(48) as pool:
            def deliver(number):
                body = ws.shopify_order(700 + number, tags=tags)
                return ws.post(receiver.port, "/shopify", body, ws.shopify_headers(body, f"st-{number}"), timeout=10)
            futures = [pool.submit(deliver, number) for number in range(48)]
            # Meanwhile a refusal is answered at once.
            time.sleep(0.5)
            unsigned = ws.shopify_order(1)
            headers = {k: v for k, v in ws.shopify_headers(unsigned, "st-x").items() if k != "X-Shopify-Hmac-Sha256"}
            status, seconds = ws.post(receiver.port, "/shopify", unsigned, headers)
            check(status == 401 and seconds < 1.0, f"refusal behind a stalled reader: {status} in {seconds:.2f} s")
            statuses = [future.result()[0] for future in futures]
        check(time.monotonic() - started < 9, "deliveries waited for the stalled reader")
        check(503 in statuses and set(statuses) <= {200, 503}, f"answers {sorted(set(statuses))}")
        started = time.monotonic()
        receiver.process.send_signal(signal.SIGINT)
        receiver.process.wait(timeout=10)
        check(time.monotonic() - started < 1.5, "Ctrl-C waited for the stalled reader")
        lines = receiver.process.stdout.read().split(b"\n")
        printed = [json.loads(line) for line in lines if line]
        check(all(event["id"].startswith("st-") for event in printed), "a line that is not an event")
        ok = sum(1 for status in statuses if status == 200)
        check(len(printed) >= ok, f"{ok} acknowledged, {len(printed)} printed")
    finally:
        receiver.kill()


CHECKS = [
    test_signed_events_print_once_before_the_answer,
    test_every_refusal_prints_nothing,
    test_secrets_decide_what_is_served,
    test_slow_and_idle_clients_hold_back_no_delivery,
    test_framing_pipelining_and_continue,
    test_unsigned_bytes_do_not_grow_memory,
    test_replays_under_new_labels_print_nothing,
    test_github_form_deliveries,
    test_closed_standard_descriptors_reach_no_socket,
    test_a_full_disk_loses_no_acknowledged_event,
    test_a_stalled_reader_gets_503_and_holds_back_no_refusal,
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--emulator", default="")
    args = parser.parse_args()
    global EMULATOR
    EMULATOR = args.emulator or None
    failed = skipped = 0
    only = os.environ.get("LISTEN_TEST_ONLY")
    checks = [item for item in CHECKS if not only or only in item.__name__]
    for item in checks:
        try:
            item(args.tool)
            print(f"[passed] {item.__name__}")
        except Skipped as reason:
            skipped += 1
            print(f"[skipped] {item.__name__}: {reason}")
        except Exception as error:  # noqa: BLE001 - every failure is reported and counted
            failed += 1
            print(f"[FAILED] {item.__name__}: {error}")
    print(f"Summary: {len(checks) - failed - skipped} passed, {failed} failed, {skipped} skipped")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
