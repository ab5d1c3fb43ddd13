"""End-to-end checks of `fenfold-integrations listen` over loopback.

Starts the real executable as a receiver on a free port of 127.0.0.1 and
sends it signed, unsigned, wrongly signed, replayed, stale and oversized
deliveries, signed with Python's own hmac (integrations/testing/webhook_senders.py):

    python3 listen_test.py --tool PATH [--emulator wine]

Every request and every run is bounded by a time-out. Each check prints one
line; the exit status is 1 when any failed.
"""

import argparse
import datetime
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing"))
import webhook_senders as ws  # noqa: E402

SECRETS = {"SHOPIFY_WEBHOOK_SECRET": ws.SHOPIFY_SECRET, "GITHUB_WEBHOOK_SECRET": ws.GITHUB_SECRET}
# Text the sender controls, which must never reach standard error.
MARKER = "SENDER-MARKER-\x1b[31m"


EMULATOR = None


class Failed(Exception):
    pass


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


CHECKS = [
    test_signed_events_print_once_before_the_answer,
    test_every_refusal_prints_nothing,
    test_secrets_decide_what_is_served,
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--emulator", default="")
    args = parser.parse_args()
    global EMULATOR
    EMULATOR = args.emulator or None
    failed = 0
    for item in CHECKS:
        try:
            item(args.tool)
            print(f"[passed] {item.__name__}")
        except Exception as error:  # noqa: BLE001 - every failure is reported and counted
            failed += 1
            print(f"[FAILED] {item.__name__}: {error}")
    print(f"Summary: {len(CHECKS) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
