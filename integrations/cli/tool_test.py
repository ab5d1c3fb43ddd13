"""End-to-end checks of the fenfold-integrations executable.

Runs the real executable (under an emulator such as Wine when given) against
the fake services (fake_services.py, whose address file INTEGRATIONS_FAKE_SERVICES
names) and the stand-in gh, and checks what it prints and its exit status:

    python3 tool_test.py --tool PATH [--emulator wine] [--fake-gh PATH]

Every run is bounded by a time-out; the fake services answer on loopback
only. Each check prints one line; the exit status is 1 when any failed.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

SHOP_TOKEN = "shpat_fake"
DISCORD_TOKEN = "fake-discord-token"
GH_TOKEN = "gho_standin_secret_7f3a"
SECRETS = (SHOP_TOKEN, DISCORD_TOKEN, GH_TOKEN)

USAGE, UNAUTHORIZED, NOT_FOUND, RATE_LIMITED, TRANSPORT, FAILURE = 2, 3, 4, 5, 6, 1
GUILD_ID = "613425648685547541"
ALICE_ID = "80351110224678912"


class Failed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failed(message)


class Tool:
    def __init__(self, tool, emulator, base_env):
        self.command = ([emulator] if emulator else []) + [tool]
        self.base_env = base_env
        self.runs = []

    def run(self, *args, env=None, timeout=120):
        environment = dict(self.base_env)
        environment.update(env or {})
        started = time.monotonic()
        done = subprocess.run(self.command + list(args), env=environment, capture_output=True,
                              timeout=timeout)
        out = done.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
        err = done.stderr.decode("utf-8", "replace").replace("\r\n", "\n")
        self.runs.append((args, out, err))
        for secret in SECRETS:
            check(secret not in out and secret not in err,
                  f"{' '.join(args)}: a token appears in the output")
        return Result(done.returncode, out, err, time.monotonic() - started)


class Result:
    def __init__(self, status, out, err, seconds):
        self.status, self.out, self.err, self.seconds = status, out, err, seconds

    def records(self):
        lines = [line for line in self.out.split("\n") if line]
        return [json.loads(line) for line in lines]

    def expect(self, status, err_part=None):
        check(self.status == status,
              f"exit status {self.status}, expected {status}; stderr: {self.err.strip()}")
        if err_part is not None:
            check(err_part in self.err, f"stderr lacks {err_part!r}: {self.err.strip()}")
        if status != 0:
            lines = [line for line in self.err.split("\n") if line]
            check(len(lines) == 1, f"expected one line on stderr, got: {self.err!r}")
        return self


def fetch(url):
    with urllib.request.urlopen(url, timeout=10) as answer:
        return json.loads(answer.read().decode("utf-8"))


# --- the checks -------------------------------------------------------------------


def help_and_usage(tool, http):
    result = tool.run("--help").expect(0)
    for part in ("shopify orders", "discord find", "github board", "5 rate limit", "--max-wait"):
        check(part in result.out, f"--help lacks {part!r}")
    check("ORDER_ID" in tool.run("shopify", "returns", "--help").expect(0).out,
          "a command's --help names its operands")
    tool.run("shopify", "customers").expect(USAGE, "unknown command")
    tool.run("shopify", "orders", "--token", SHOP_TOKEN).expect(USAGE, "environment only")
    tool.run("shopify", "orders", "--base-url", "http://example.invalid").expect(
        USAGE, "--base-url must be")


def shopify_listings(tool, http):
    fetch(f"{http}/shop/cli1/_setup?orders=600&customers=3&fulfillments=2")
    env = {"SHOPIFY_SHOP": "cli-shop", "SHOPIFY_ACCESS_TOKEN": SHOP_TOKEN}
    base = ["--base-url", f"{http}/shop/cli1"]
    orders = tool.run("shopify", "orders", *base, env=env).expect(0).records()
    ids = [int(order["id"]) for order in orders]
    check(ids == list(range(1000001, 1000601)), "600 orders, each once, in the shop's order")
    check(set(orders[0]) == {"id", "customer_id", "tags"}, f"order fields: {sorted(orders[0])}")
    mine = tool.run("shopify", "orders", "--customer", "502", *base, env=env).expect(0).records()
    check(len(mine) == 200 and all(order["customer_id"] == "502" for order in mine),
          "a customer's orders only")
    fulfilments = tool.run("shopify", "fulfillments", "1000007", *base, env=env).expect(0).records()
    check(len(fulfilments) == 2, f"two fulfilments, got {len(fulfilments)}")
    pretty = tool.run("--pretty", "shopify", "fulfillments", "1000007", *base, env=env).expect(0)
    check(pretty.out.startswith("{\n  \""), "--pretty indents")


def shopify_failures(tool, http):
    env = {"SHOPIFY_SHOP": "cli-shop", "SHOPIFY_ACCESS_TOKEN": SHOP_TOKEN}
    tool.run("shopify", "orders", env={"SHOPIFY_SHOP": "cli-shop"}).expect(
        UNAUTHORIZED, "SHOPIFY_ACCESS_TOKEN is not set")
    fetch(f"{http}/shop/cli2/_setup?orders=5")
    base = ["--base-url", f"{http}/shop/cli2"]
    tool.run("shopify", "orders", *base,
             env={"SHOPIFY_SHOP": "cli-shop", "SHOPIFY_ACCESS_TOKEN": "shpat_wrong"}).expect(
        UNAUTHORIZED, "HTTP 401")
    for status, expected in ((403, UNAUTHORIZED), (404, NOT_FOUND), (503, TRANSPORT)):
        fetch(f"{http}/shop/cli3-{status}/_setup?orders=5&status={status}")
        tool.run("shopify", "orders", "--max-wait", "0.5", "--base-url",
                 f"{http}/shop/cli3-{status}", env=env).expect(expected, f"HTTP {status}")
    # A 429 whose Retry-After (2 s) is longer than the budget: given up at once.
    fetch(f"{http}/shop/cli4/_setup?orders=5&storm=3")
    result = tool.run("shopify", "orders", "--max-wait", "1", "--base-url", f"{http}/shop/cli4",
                      env=env).expect(RATE_LIMITED, "HTTP 429")
    check(result.seconds < 20, "no wait taken beyond the budget")
    # Nothing listens on port 1 of loopback.
    tool.run("shopify", "orders", "--max-wait", "1", "--base-url", "http://127.0.0.1:1",
             env=env).expect(TRANSPORT, "check the network")
    # A next link to another address ends the read before the token goes there.
    foreign = f"{http}/echo?key=cli-foreign"
    fetch(f"{http}/shop/cli5/_setup?orders=300&foreign_next="
          + urllib.request.quote(foreign, safe=""))
    tool.run("shopify", "orders", "--base-url", f"{http}/shop/cli5", env=env).expect(
        FAILURE, "refused to send the access token")
    check(fetch(f"{http}/log?key=cli-foreign") == [], "nothing was sent to the foreign address")


def shopify_waits_are_honoured(tool, http):
    # Every URL is refused once with 429 and Retry-After: 2.0: the read waits
    # and completes.
    fetch(f"{http}/shop/cli6/_setup?orders=20&storm=1")
    env = {"SHOPIFY_SHOP": "cli-shop", "SHOPIFY_ACCESS_TOKEN": SHOP_TOKEN}
    result = tool.run("shopify", "orders", "--base-url", f"{http}/shop/cli6", env=env).expect(0)
    check(len(result.records()) == 20, "complete after the wait")
    check(result.seconds >= 1.9, f"waited the 2 s asked for ({result.seconds:.2f} s)")
    check(result.err == "", "no progress display when standard error is not a terminal")
    for entry in fetch(f"{http}/log?key=cli6"):
        check(entry["host"].startswith("127.0.0.1"), "the token went to the shop's base only")


def discord_reads(tool, http):
    env = {"DISCORD_BOT_TOKEN": DISCORD_TOKEN, "XDG_DATA_HOME": tool.data_home,
           "APPDATA": tool.data_home}
    fetch(f"{http}/discord/cli-d1/setup?bucket_limit=50")
    base = ["--base-url", f"{http}/discord/cli-d1"]
    user = tool.run("discord", "user", ALICE_ID, *base, env=env).expect(0).records()
    check(user == [{"id": ALICE_ID, "username": "Alice", "avatar_hash": "a_1f2e3d"}],
          f"the user record: {user}")
    found = tool.run("discord", "find", GUILD_ID, "alice", *base, env=env).expect(0).records()
    check([record["id"] for record in found] == [ALICE_ID], f"the member found: {found}")
    tool.run("discord", "find", GUILD_ID, "nobody-here", *base, env=env).expect(
        NOT_FOUND, "is called nobody-here")
    saved = tool.run("discord", "avatar", ALICE_ID, "a_1f2e3d", *base, env=env).expect(0)
    path = saved.records()[0]["path"]
    check(path.endswith(ALICE_ID + ".png"), f"the cached file's path: {path}")
    again = tool.run("discord", "avatar", ALICE_ID, "a_1f2e3d", *base, env=env).expect(0)
    check(again.records()[0]["path"] == path, "the second download is served from the cache")
    check(fetch(f"{http}/discord/cli-d1/stats")["cdn_requests"] == 1, "one CDN request in all")
    tool.run("discord", "user", "..", *base, env=env).expect(USAGE)
    tool.run("discord", "user", ALICE_ID, *base, env={}).expect(
        UNAUTHORIZED, "DISCORD_BOT_TOKEN is not set")
    fetch(f"{http}/discord/cli-d2/setup?unauthorized=1")
    tool.run("discord", "user", ALICE_ID, "--base-url", f"{http}/discord/cli-d2",
             env=env).expect(UNAUTHORIZED, "check DISCORD_BOT_TOKEN")
    check(fetch(f"{http}/discord/cli-d2/stats")["api_requests"] == 1, "a 401 is not retried")
    fetch(f"{http}/discord/cli-d3/setup?route_429=5&retry_after=30")
    tool.run("discord", "user", ALICE_ID, "--max-wait", "1", "--base-url",
             f"{http}/discord/cli-d3", env=env).expect(RATE_LIMITED, "rate limit")


def interrupted_wait(tool, http):
    if os.name != "posix" or tool.command[0] != tool.tool_path:
        return "skipped: signals are POSIX-only here"
    fetch(f"{http}/shop/cli7/_setup?orders=5&storm=1")
    env = dict(tool.base_env, SHOPIFY_SHOP="cli-shop", SHOPIFY_ACCESS_TOKEN=SHOP_TOKEN)
    process = subprocess.Popen(tool.command + ["shopify", "orders", "--base-url",
                                               f"{http}/shop/cli7"],
                               env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    time.sleep(0.8)  # inside the 2 s wait the 429 asked for
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=20)
    check(process.returncode == 130, f"exit status {process.returncode} after Ctrl-C")
    check(out == b"", "no records after an interrupt")
    check(b"interrupted" in err, f"says it was interrupted: {err!r}")
    return None


CHECKS = [help_and_usage, shopify_listings, shopify_failures, shopify_waits_are_honoured,
          discord_reads, interrupted_wait]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--fake-gh", default="")
    options = parser.parse_args()
    address_file = os.environ.get("INTEGRATIONS_FAKE_SERVICES")
    if not address_file:
        print("INTEGRATIONS_FAKE_SERVICES names no address file", file=sys.stderr)
        return 1
    with open(address_file, encoding="utf-8") as handle:
        http = json.load(handle)["http"]

    base_env = {name: value for name, value in os.environ.items()
                if not name.startswith(("SHOPIFY_", "DISCORD_", "GH_", "GITHUB_"))}
    base_env["no_proxy"] = base_env["NO_PROXY"] = "127.0.0.1,localhost"
    failed = 0
    with tempfile.TemporaryDirectory(prefix="fenfold-cli-test-") as folder:
        tool = Tool(options.tool, options.emulator, base_env)
        tool.tool_path = options.tool
        tool.data_home = os.path.join(folder, "data")
        for item in CHECKS:
            try:
                note = item(tool, http)
                print(f"[passed] {item.__name__}" + (f" ({note})" if note else ""))
            except (Failed, subprocess.TimeoutExpired, OSError, ValueError, KeyError) as error:
                failed += 1
                print(f"[failed] {item.__name__}: {error}")
    print(f"Summary: {len(CHECKS) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
