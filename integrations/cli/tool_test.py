"""End-to-end checks of the fenfold-integrations executable.

Runs the real executable (under an emulator such as Wine when given) against
the fake services (fake_services.py, whose address file INTEGRATIONS_FAKE_SERVICES
names) and the stand-in gh, and checks what it prints and its exit status:

    python3 tool_test.py --tool PATH [--emulator wine] [--fake-gh PATH]

Every run is bounded by a time-out; the fake services answer on loopback
only. Each check prints one line; the exit status is 1 when any failed.
"""

import argparse
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

SHOP_TOKEN = "shpat_fake"
DISCORD_TOKEN = "fake-discord-token"
GH_TOKEN = "gho_standin_secret_7f3a"
SECRETS = (SHOP_TOKEN, DISCORD_TOKEN, GH_TOKEN)

USAGE, UNAUTHORIZED, NOT_FOUND, RATE_LIMITED, TRANSPORT, FAILURE = 2, 3, 4, 5, 6, 1
OUTCOME_UNKNOWN = 7
GUILD_ID = "613425648685547541"
# Keys of the fake services' state are this run's own.
RUN = f"{os.getpid()}-{int(time.time())}"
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

    def run(self, *args, env=None, timeout=120, input=None):
        environment = dict(self.base_env)
        environment.update(env or {})
        started = time.monotonic()
        stdin = {"input": input.encode("utf-8")} if input is not None else {
            "stdin": subprocess.DEVNULL}
        done = subprocess.run(self.command + list(args), env=environment, capture_output=True,
                              timeout=timeout, **stdin)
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
    tagged = tool.run("shopify", "tagged", "fen-FOLD", *base, env=env).expect(0).records()
    check(len(tagged) == 60 and all("fen-fold" in order["tags"] for order in tagged),
          f"every tenth order carries the tag, compared without regard to case: {len(tagged)}")
    check({"name", "first_name", "last_name", "email"} <= set(tagged[0]), "tagged order fields")
    fulfilments = tool.run("shopify", "fulfillments", "1000007", *base, env=env).expect(0).records()
    check(len(fulfilments) == 2, f"two fulfilments, got {len(fulfilments)}")
    pretty = tool.run("--pretty", "shopify", "fulfillments", "1000007", *base, env=env).expect(0)
    check(pretty.out.startswith("{\n  \""), "--pretty indents")


def shopify_graphql_and_bulk(tool, http):
    """--api graphql and --bulk give the REST records; bulk failures are typed."""
    env = {"SHOPIFY_SHOP": "cli-shop", "SHOPIFY_ACCESS_TOKEN": SHOP_TOKEN}
    key = f"cli-bulk-{RUN}"
    # The tool's clock is the real one and the shop's point bucket refills
    # only in simulated time: a bucket large enough for every query here.
    fetch(f"{http}/shop/{key}/_setup?orders=600&customers=3&fulfillments=2&variety=1"
          "&real_time=1&bulk_seconds=1&points=100000")
    base = ["--base-url", f"{http}/shop/{key}"]
    rest = tool.run("shopify", "orders", *base, env=env).expect(0).records()
    check(len(rest) == 600, f"600 orders over REST, got {len(rest)}")
    graphql = tool.run("shopify", "orders", "--api", "graphql", *base, env=env).expect(0).records()
    check(graphql == rest, "--api graphql gives the REST records")
    bulk = tool.run("shopify", "orders", "--bulk", *base, env=env).expect(0).records()
    check(bulk == rest, "--bulk gives the REST records")
    mine = tool.run("shopify", "orders", "--customer", "502", "--bulk", *base, env=env).expect(0).records()
    check(mine == [order for order in rest if order["customer_id"] == "502"], "a customer's bulk export")
    for command in (["tagged", "fen-fold"], ["fulfillments", "1000007"]):
        by_rest = tool.run("shopify", *command, *base, env=env).expect(0).records()
        by_graphql = tool.run("shopify", *command, "--api", "graphql", *base, env=env).expect(0).records()
        check(by_rest and by_graphql == by_rest, f"{command[0]}: --api graphql gives the REST records")
    tool.run("shopify", "orders", "--api", "soap", *base, env=env).expect(USAGE, "--api takes rest or graphql")
    tool.run("shopify", "orders", "--api", "rest", "--bulk", *base, env=env).expect(USAGE, "--bulk")
    for setup, status, part in (("bulk=access_denied", UNAUTHORIZED, "ACCESS_DENIED"),
                                ("bulk=expired", FAILURE, "EXPIRED"),
                                ("bulk_cut=1000", FAILURE, "the bulk file has 1000 bytes"),
                                ("bulk_bad_line=5", FAILURE, "bulk file line 5 is not JSON"),
                                ("bulk=completed_partial", FAILURE, "only partial data is available"),
                                ("bulk=failed", TRANSPORT, "ended FAILED with error code INTERNAL_SERVER_ERROR"),
                                ("bulk_object_count=10", FAILURE, "the bulk file held 50 objects"),
                                ("storage_status=403", FAILURE, "the storage host refused the bulk file: HTTP 403")):
        failing = f"{key}-{setup.replace('=', '-')}"
        fetch(f"{http}/shop/{failing}/_setup?orders=50&real_time=1&bulk_seconds=1&{setup}")
        result = tool.run("shopify", "orders", "--bulk", "--base-url", f"{http}/shop/{failing}",
                          env=env).expect(status, part)
        if setup.startswith(("storage", "bulk=failed")):
            check("SHOPIFY_ACCESS_TOKEN" not in result.err and "check the network" not in result.err,
                  f"{setup}: neither the token nor the network is blamed: {result.err}")
        if "line" not in setup and "count" not in setup:
            check(result.out == "", f"{setup}: nothing on standard output: {result.out[:200]!r}")
        else:
            # Records came before the bad line: the closing line says so.
            printed = len(result.records())
            check(printed > 0 and f"the output is partial: {printed} records were printed" in result.err,
                  f"a failure after {printed} records says the output is partial: {result.err!r}")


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
    foreign = f"{http}/echo?key=cli-foreign-{RUN}"
    fetch(f"{http}/shop/cli5/_setup?orders=300&foreign_next="
          + urllib.request.quote(foreign, safe=""))
    tool.run("shopify", "orders", "--base-url", f"{http}/shop/cli5", env=env).expect(
        FAILURE, "refused to send the access token")
    check(fetch(f"{http}/log?key=cli-foreign-{RUN}") == [], "nothing was sent to the foreign address")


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
    fetch(f"{http}/discord/cli-d1-{RUN}/setup?bucket_limit=50")
    base = ["--base-url", f"{http}/discord/cli-d1-{RUN}"]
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
    first = fetch(f"{http}/discord/cli-d1-{RUN}/stats")["cdn_requests"]
    # At most one download: none when an earlier run left the file in a cache
    # this run cannot redirect (Windows keeps it under the user's AppData).
    check(first <= 1, f"one CDN request at most, not {first}")
    if not tool.gh.emulated:  # a cache of this run's own: the file was downloaded
        check(first == 1, f"one CDN request for the first download, not {first}")
    again = tool.run("discord", "avatar", ALICE_ID, "a_1f2e3d", *base, env=env).expect(0)
    check(again.records()[0]["path"] == path, "the second download names the same file")
    check(fetch(f"{http}/discord/cli-d1-{RUN}/stats")["cdn_requests"] == first,
          "the second download is served from the cache, without a request")
    tool.run("discord", "user", "..", *base, env=env).expect(USAGE)
    tool.run("discord", "user", ALICE_ID, *base, env={}).expect(
        UNAUTHORIZED, "DISCORD_BOT_TOKEN is not set")
    fetch(f"{http}/discord/cli-d2-{RUN}/setup?unauthorized=1")
    tool.run("discord", "user", ALICE_ID, "--base-url", f"{http}/discord/cli-d2-{RUN}",
             env=env).expect(UNAUTHORIZED, "check DISCORD_BOT_TOKEN")
    check(fetch(f"{http}/discord/cli-d2-{RUN}/stats")["api_requests"] == 1, "a 401 is not retried")
    fetch(f"{http}/discord/cli-d3-{RUN}/setup?route_429=5&retry_after=30")
    tool.run("discord", "user", ALICE_ID, "--max-wait", "1", "--base-url",
             f"{http}/discord/cli-d3-{RUN}", env=env).expect(RATE_LIMITED, "rate limit")


def shopify_returns_and_tracking(tool, http):
    fetch(f"{http}/shop/cli8/_setup?orders=3&returns=4&return_lines=3&rfos=3&deliveries=5")
    env = {"SHOPIFY_SHOP": "cli-shop", "SHOPIFY_ACCESS_TOKEN": SHOP_TOKEN}
    base = ["--base-url", f"{http}/shop/cli8"]
    returns = tool.run("shopify", "returns", "1000001", *base, env=env).expect(0).records()
    check([item["id"] for item in returns] == [f"gid://shopify/Return/{n}" for n in range(1, 5)],
          f"every return, in order: {[item.get('id') for item in returns]}")
    check(returns[1]["status"] == "Canceled", f"return 2 is canceled: {returns[1]['status']}")
    check(all(len(item["line_items"]) == 3 for item in returns), "every line of every return")
    tracking = tool.run("shopify", "tracking", "gid://shopify/Return/3", *base,
                        env=env).expect(0).records()
    check(len(tracking) == 15, f"3 x 5 deliveries, got {len(tracking)}")
    statuses = {item["status"] for item in tracking}
    check("Delivered" in statuses, f"the closed order's deliveries are delivered: {statuses}")
    fetch(f"{http}/shop/cli9/_setup?orders=3&unavailable=50")
    tool.run("shopify", "returns", "1000001", "--max-wait", "1", "--base-url",
             f"{http}/shop/cli9", env=env).expect(TRANSPORT, "HTTP status 503")


class StandIn:
    """The stand-in gh, first on the search path as `gh`, with a scenario."""

    def __init__(self, tool, fake_gh, folder, emulated):
        self.folder = os.path.join(folder, "gh-bin")
        os.makedirs(self.folder, exist_ok=True)
        name = "gh.exe" if fake_gh.endswith(".exe") else "gh"
        shutil.copy(fake_gh, os.path.join(self.folder, name))
        self.emulated = emulated
        self.log = os.path.join(folder, "gh-calls.jsonl")
        self.scenario = os.path.join(folder, "gh-scenario.json")

    def native(self, path):
        return "Z:" + path.replace("/", "\\") if self.emulated else path

    def env(self, answers, token=None, given_token=None):
        scenario = {"log": self.native(self.log), "answers": answers}
        if token is not None:
            scenario["token"] = token
        with open(self.scenario, "w", encoding="utf-8") as handle:
            json.dump(scenario, handle)
        if os.path.exists(self.log):
            os.remove(self.log)
        env = {"INTEGRATIONS_FAKE_GH_SCENARIO": self.native(self.scenario)}
        if self.emulated:
            env["WINEPATH"] = self.native(self.folder)
        else:
            env["PATH"] = self.folder + os.pathsep + os.environ.get("PATH", "")
        if given_token is not None:
            env["GH_TOKEN"] = given_token
        return env

    def calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as handle:
            calls = [json.loads(line) for line in handle if line.strip()]
        # The tool first looks for gh with `gh --version`; the calls are the rest.
        return [call for call in calls if call["arguments"][:1] == ["api"]]


def included(status, body, headers=""):
    return f"HTTP/2.0 {status}\r\nContent-Type: application/json\r\n{headers}\r\n" + body


def board_page(first, count, cursor):
    nodes = []
    for index in range(first, first + count):
        values = [{"text": f"Recipient {index}", "field": {"name": "Title"}},
                  {"name": "Todo", "color": "GRAY", "field": {"name": "Status"}}]
        if index % 3 == 0:  # every third row has no title: a mapping warning
            values = values[1:]
        nodes.append({"id": f"PVTI_{index}", "fieldValues": {"nodes": values}})
    return json.dumps({"data": {"node": {"items": {
        "pageInfo": {"hasNextPage": cursor is not None, "endCursor": cursor}, "nodes": nodes}}}})


def answer(with_, status, body, without=(), headers="", exit_status=0, times=None, stderr=""):
    item = {"with": list(with_), "without": list(without), "exit": exit_status,
            "stdout": included(status, body, headers) if status else "", "stderr": stderr}
    if times is not None:
        item["times"] = times
    return item


def github_reads(tool, http):
    gh = tool.gh
    board = [answer(["ProjectItems", "cursor=page-2"], "200 OK", board_page(101, 50, None)),
             answer(["ProjectItems"], "200 OK", board_page(1, 100, "page-2"), without=["cursor="])]
    env = gh.env(board, token=GH_TOKEN, given_token=GH_TOKEN)
    rows = tool.run("github", "board", "PVT_kwDOBoard", env=env).expect(0).records()
    check([row["item_id"] for row in rows] == [f"PVTI_{n}" for n in range(1, 151)],
          "150 rows over two pages, each once, in order")
    calls = gh.calls()
    check(len(calls) == 2, f"two runs of gh, not {len(calls)}")
    for call in calls:
        check(call["token_given"] is True, "the token reached gh through its environment")
        check(not any(GH_TOKEN in argument for argument in call["arguments"]),
              "no token on gh's command line")

    result = tool.run("github", "recipients", "PVT_kwDOBoard", env=env).expect(0)
    records = result.records()
    check(len(records) == 100, f"100 recipients (50 rows lack a title), got {len(records)}")
    warnings = [line for line in result.err.split("\n") if "warning" in line]
    check(len(warnings) == 50, f"one warning per untitled row, got {len(warnings)}")

    fields = json.dumps({"data": {"node": {"fields": {"pageInfo": {"hasNextPage": False},
                                                      "nodes": [{"id": "PVTF_1", "name": "Status"},
                                                                {"id": "PVTF_2", "name": "Title"}]}}}})
    env = gh.env([answer(["ProjectFields"], "200 OK", fields)])
    found = tool.run("github", "field-id", "PVT_kwDOBoard", "Status", env=env).expect(0).records()
    check(found == [{"name": "Status", "id": "PVTF_1"}], f"the field's id: {found}")
    tool.run("github", "field-id", "PVT_kwDOBoard", "Nope", env=env).expect(
        NOT_FOUND, "no field called Nope")

    issue = json.dumps({"number": 7, "body": "hello"})
    first = json.dumps([{"user": {"login": "ann"}, "created_at": "2026-01-01T00:00:00Z",
                         "body": "`ff-note`\n\n> _shipped_"},
                        {"user": {"login": "bob"}, "created_at": "2026-01-02T00:00:00Z",
                         "body": "not a note"}])
    second = json.dumps([{"user": {"login": "cy"}, "created_at": "2026-01-03T00:00:00Z",
                          "body": "`ff-note`\n\n> _arrived_"}])
    link = ('Link: <https://api.github.com/repositories/1/issues/7/comments?per_page=100&page=2>;'
            ' rel="next"\r\n')
    env = gh.env([answer(["issues/7/comments", "page=2"], "200 OK", second),
                  answer(["issues/7/comments"], "200 OK", first, headers=link),
                  answer(["repos/octo/records/issues/7"], "200 OK", issue)])
    notes = tool.run("github", "comments", "octo/records", "7", env=env).expect(0).records()
    check([note["content"] for note in notes] == ["shipped", "arrived"],
          f"the notes of both comment pages: {notes}")
    tool.run("github", "comments", "octo/records/x", "7", env=env).expect(USAGE, "OWNER/REPO")
    tool.run("github", "board", "PVT_1", "--base-url", "https://example.com",
             env=env).expect(USAGE, "does not apply to github")


def github_failures(tool, http):
    gh = tool.gh
    # The stand-in answers gh's not-logged-in exit (4) without the right token.
    env = gh.env([], token=GH_TOKEN)
    tool.run("github", "board", "PVT_1", env=env).expect(UNAUTHORIZED, "gh auth login")
    missing = json.dumps({"message": "Not Found"})
    env = gh.env([answer(["repos/octo/gone/issues/7"], "404 Not Found", missing, exit_status=1,
                         stderr="gh: Not Found (HTTP 404)")])
    tool.run("github", "comments", "octo/gone", "7", env=env).expect(NOT_FOUND)
    limited = json.dumps({"message": "API rate limit exceeded"})
    env = gh.env([answer(["ProjectItems"], "403 Forbidden", limited, exit_status=1,
                         headers="Retry-After: 120\r\nX-Ratelimit-Remaining: 0\r\n",
                         stderr="gh: API rate limit exceeded (HTTP 403)")])
    result = tool.run("github", "board", "PVT_1", "--max-wait", "5", env=env).expect(
        RATE_LIMITED, "rate limit")
    check(result.seconds < 30, "a wait longer than the budget is not taken")
    check(len(gh.calls()) == 1, "and gh is not run again")
    env = gh.env([answer(["ProjectItems"], "502 Bad Gateway", "{}", exit_status=1,
                         stderr="gh: HTTP 502")])
    tool.run("github", "board", "PVT_1", "--max-wait", "1", env=env).expect(TRANSPORT)
    check(len(gh.calls()) >= 2, "a 502 for a read is tried again")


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


def bulk_file_is_private_and_leaves_nothing(tool, http):
    """The downloaded file has no name (or mode 0600), and neither a reader
    that goes away (`| head -1`) nor SIGKILL leaves any of it behind."""
    if os.name != "posix" or tool.command[0] != tool.tool_path or not os.path.isdir("/proc/self/fd"):
        return "skipped: needs Linux's /proc and POSIX signals"
    key = f"cli-bulk-leak-{RUN}"
    fetch(f"{http}/shop/{key}/_setup?orders=0&bulk_orders=20000&real_time=1&bulk_seconds=1")
    folder = os.path.realpath(tempfile.mkdtemp(prefix="bulk-tmp-", dir=tool.folder))
    env = dict(tool.base_env, SHOPIFY_SHOP="cli-shop", SHOPIFY_ACCESS_TOKEN=SHOP_TOKEN, TMPDIR=folder)
    command = tool.command + ["shopify", "orders", "--bulk", "--base-url", f"{http}/shop/{key}"]

    # `| head -1`: the reader goes after one line.
    process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    first = process.stdout.readline()
    process.stdout.close()
    err = process.stderr.read().decode("utf-8", "replace")
    process.wait(timeout=60)
    check(json.loads(first)["id"] == "1000001", f"the first record: {first[:100]!r}")
    check(process.returncode == FAILURE,
          f"a closed output ends with exit {FAILURE}, not by SIGPIPE: {process.returncode}")
    lines = [line for line in err.split("\n") if line]
    check(len(lines) == 1 and "cannot write the records to standard output" in lines[0],
          f"one line naming the output: {err!r}")
    check(os.listdir(folder) == [], f"left behind after | head -1: {os.listdir(folder)}")

    # SIGKILL while the file is open: its mode is 0600 and it has no name.
    process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        found = None
        deadline = time.monotonic() + 30
        while found is None and time.monotonic() < deadline and process.poll() is None:
            for descriptor in os.listdir(f"/proc/{process.pid}/fd"):
                # Read together while the descriptor is open: on a slow build
                # the file may be closed between two looks.
                try:
                    target = os.readlink(f"/proc/{process.pid}/fd/{descriptor}")
                    mode = os.stat(f"/proc/{process.pid}/fd/{descriptor}").st_mode & 0o777
                except OSError:
                    continue
                if target.startswith(folder):
                    found = (descriptor, target, mode)
                    break
            time.sleep(0.01)
        check(found is not None, "the export's file was never seen open")
        check(found[2] == 0o600, f"the file's mode is {oct(found[2])}")
        check(found[1].endswith("(deleted)"), f"the file has a name: {found[1]}")
        check(os.listdir(folder) == [], f"the folder shows {os.listdir(folder)} during the export")
    finally:
        process.kill()
        process.wait(timeout=20)
        process.stdout.close()
    check(os.listdir(folder) == [], f"left behind after SIGKILL: {os.listdir(folder)}")

    # A full disk for the output: one line naming it, exit 1.
    if os.path.exists("/dev/full"):
        with open("/dev/full", "wb") as full:
            done = subprocess.run(command, env=env, stdout=full, stderr=subprocess.PIPE, timeout=60)
        err = done.stderr.decode("utf-8", "replace")
        check(done.returncode == FAILURE and "cannot write the records to standard output" in err,
              f"> /dev/full: exit {done.returncode}, {err!r}")
        check(os.listdir(folder) == [], f"left behind after > /dev/full: {os.listdir(folder)}")
    return None


def bulk_and_graphql_waits_end(tool, http):
    """A run that never ends, a stop with a cancel never answered, and a
    GraphQL listing that never ends all end, each saying why."""
    env = {"SHOPIFY_SHOP": "cli-shop", "SHOPIFY_ACCESS_TOKEN": SHOP_TOKEN}
    key = f"cli-bulk-stall-{RUN}"
    fetch(f"{http}/shop/{key}/_setup?orders=50&real_time=1&bulk_seconds=1&bulk=stall&bulk_cancel=hang")
    base = ["--base-url", f"{http}/shop/{key}"]
    result = tool.run("shopify", "orders", "--bulk", "--max-wait", "2", *base, env=env, timeout=30)
    # The cancel is never answered: one attempt of a few seconds.
    result.expect(RATE_LIMITED, "still RUNNING")
    check("after 2 s, the longest wait allowed" in result.err and "may still be running" in result.err,
          f"says how long it waited and that the cancel got no answer: {result.err!r}")
    # Under Wine an unanswered request ends only when the server lets go
    # (its WinHTTP honours no receive time-out): the bound is checked natively.
    if len(tool.command) == 1:
        check(result.seconds < 12, f"gave up after {result.seconds:.1f} s")
    stats = fetch(f"{http}/shop/{key}/_stats")
    check(stats.get("bulk_cancels") == 1, f"one cancel, got {stats.get('bulk_cancels')}")

    if os.name == "posix" and tool.command[0] == tool.tool_path:
        # SIGTERM while polling: one bounded cancel, then exit 143.
        process = subprocess.Popen(tool.command + ["shopify", "orders", "--bulk", *base],
                                   env=dict(tool.base_env, **env),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        time.sleep(1.5)
        started = time.monotonic()
        process.send_signal(signal.SIGTERM)
        out, err = process.communicate(timeout=20)
        took = time.monotonic() - started
        check(process.returncode == 143, f"exit status {process.returncode} after SIGTERM")
        check(out == b"", "no records")
        check(b"interrupted" in err and b"bulkOperationCancel for" in err,
              f"says it was interrupted and what came of the cancel: {err!r}")
        check(took < 8, f"the cancel took {took:.1f} s")

    # A listing whose shop keeps offering empty next pages.
    endless = f"cli-endless-{RUN}"
    fetch(f"{http}/shop/{endless}/_setup?orders=600&endless_pages=1&points=100000")
    base = ["--base-url", f"{http}/shop/{endless}"]
    result = tool.run("shopify", "orders", "--api", "graphql", *base, env=env).expect(
        FAILURE, "pages in a row without an order")
    check(len(result.records()) == 600, f"the 600 orders came first: {len(result.records())}")
    check("the output is partial: 600 records were printed" in result.err, result.err)
    result = tool.run("shopify", "orders", "--api", "graphql", "--max-pages", "2", *base,
                      env=env).expect(FAILURE, "has more than 2 pages")
    check(len(result.records()) == 500, f"two pages of 250 came first: {len(result.records())}")
    tool.run("shopify", "orders", "--api", "graphql", "--max-pages", "0", *base, env=env).expect(
        USAGE, "--max-pages takes a whole number")
    tool.run("shopify", "orders", "--bulk", "--max-pages", "3", *base, env=env).expect(
        USAGE, "--max-pages applies to")
    return None


def base_url_loopback_is_the_whole_host(tool, http):
    # A host that only starts like a loopback name is another machine: the
    # token would cross a network in the clear. (Refused before any
    # credential is looked at, so nothing is sent whatever the outcome.)
    for url in ("http://127.0.0.1.evil.example", "http://localhost.example:8080/",
                "http://127.0.0.10:8080", "http://[::1].evil.example"):
        tool.run("shopify", "orders", "--base-url", url).expect(USAGE, "--base-url must be")


def graphql_throttle_keeps_to_max_wait(tool, http):
    # An empty point bucket refilling 20 points a second: the first document
    # (563 points) is throttled with a wait of about 28 s, beyond --max-wait.
    fetch(f"{http}/shop/cli10/_setup?orders=3&points=1000&available=0&restore=20")
    env = {"SHOPIFY_SHOP": "cli-shop", "SHOPIFY_ACCESS_TOKEN": SHOP_TOKEN}
    result = tool.run("shopify", "returns", "1000001", "--max-wait", "1", "--base-url",
                      f"{http}/shop/cli10", env=env, timeout=60).expect(RATE_LIMITED, "rate limit")
    check(result.seconds < 20, f"the throttle's wait was taken: {result.seconds:.1f} s")


def echoed_token_stays_off_stderr(tool, http):
    # An error answer that lists the request's headers, the token among them.
    fetch(f"{http}/shop/cli11/_setup?orders=3&status=400&echo_headers=1")
    env = {"SHOPIFY_SHOP": "cli-shop", "SHOPIFY_ACCESS_TOKEN": SHOP_TOKEN}
    # Tool.run fails the check when the token is on either stream.
    result = tool.run("shopify", "orders", "--base-url", f"{http}/shop/cli11", env=env).expect(
        FAILURE, "HTTP 400")
    check("X-Shopify-Access-Token" in result.err, f"the echoed headers are shown: {result.err}")


# --- writes through the stand-in gh ----------------------------------------------------

RECORDS = {
    "card": {"schema_version": 1, "card_id": "card-7", "recipient_key": "gh:ann",
             "shopify_order_id": None, "shipment_status": "Packed",
             "shipment_status_date": "2026-12-01",
             "product_refs": [{"product_id": "P-1", "serial_id": "S-0001",
                               "product_name": "Fold \u00e9t\u00e9 \"zine\""},
                              {"product_id": "P-2", "serial_id": None, "product_name": None}]},
    "product": {"schema_version": 1, "product_id": "P-1", "image_url": None,
                "shopify_product_url": "https://example.invalid/products/p-1"},
    "unit": {"schema_version": 2, "serial_id": "S-0001", "product_id": "P-1",
             "state": "assigned", "assigned_card_id": "card-7"},
}
PNG = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 4
JPEG = b"\xff\xd8\xff\xe0" + bytes(range(255, -1, -1)) * 4


def dry_run(tool, *args, input=None):
    """The requests a write prints with --dry-run; checks that gh was not run."""
    gh = tool.gh
    env = gh.env([])
    result = tool.run(*args, "--dry-run", env=env, input=input).expect(0)
    check(gh.calls() == [], f"{' '.join(args)} --dry-run ran gh: {gh.calls()}")
    return result.records()


def sent(call):
    """A gh call as the request it sent: method, path and body."""
    arguments = call["arguments"]
    if arguments[:2] == ["api", "graphql"]:
        fields = {}
        for index, argument in enumerate(arguments[:-1]):
            if argument in ("-f", "-F"):
                name, _, value = arguments[index + 1].partition("=")
                fields[name] = value
        query = fields.pop("query")
        return {"method": "POST", "path": "graphql", "body": {"query": query, "variables": fields}}
    method = arguments[arguments.index("--method") + 1]
    request = {"method": method, "path": arguments[-1]}
    if call.get("input"):
        request["body"] = json.loads(call["input"])
    return request


def record_writes(tool, http):
    gh = tool.gh
    comments = answer(["issues/7/comments"], "200 OK", "[]")
    for kind, record in RECORDS.items():
        # The body the library writes for the record, from a dry run.
        [planned] = dry_run(tool, "github", kind, "put", "octo/records", "7", "-",
                            input=json.dumps(record))
        check(planned["method"] == "PATCH" and planned["path"] == "repos/octo/records/issues/7",
              f"{kind}: the dry run's request: {planned}")
        body = planned["body"]["body"]
        check(body.startswith("```json\n{\n  ") and body.endswith("\n```"),
              f"{kind}: the written body form: {body!r}")
        # show prints the record held in that body; put writes it back unchanged.
        issue = json.dumps({"number": 7, "body": body})
        env = gh.env([comments, answer(["repos/octo/records/issues/7"], "200 OK", issue,
                                       without=["PATCH"]),
                      answer(["PATCH", "repos/octo/records/issues/7"], "200 OK", issue)])
        shown = tool.run("github", kind, "show", "octo/records", "7", env=env).expect(0)
        check(shown.records() == [record], f"{kind} show: {shown.records()}")
        tool.run("github", kind, "put", "octo/records", "7", env=env, input=shown.out).expect(0)
        writes = [sent(call) for call in gh.calls() if "PATCH" in call["arguments"]]
        check(writes == [planned], f"{kind} put sent what the dry run printed: {writes}")
        check(writes[0]["body"]["body"] == body, f"{kind}: show | put is byte-identical")
        tool.record_of_writes.append((f"github {kind} put", writes[0]))
        # A file operand reads the same as standard input.
        path = os.path.join(tool.folder, f"{kind}.json")
        with open(path, "w", encoding="utf-8") as handle:
            handle.write(shown.out)
        check(dry_run(tool, "github", kind, "put", "octo/records", "7",
                      gh.native(path)) == [planned],
              f"{kind}: FILE and - read alike")

    # A record that does not read is refused before gh is run.
    env = gh.env([])
    for kind, text in (("card", '{"card_id": "c"}'), ("product", "[1]"), ("unit", "not json"),
                       ("card", json.dumps(RECORDS["unit"]))):
        tool.run("github", kind, "put", "octo/records", "7", "-", env=env, input=text).expect(
            USAGE, f"does not read as a {kind}, nothing sent")
    tool.run("github", "card", "put", "octo/records", "7",
             gh.native(os.path.join(tool.folder, "none")), env=env).expect(USAGE, "cannot read")
    check(gh.calls() == [], "no refused record reached gh")
    # An issue whose body holds no card.
    env = gh.env([answer(["issues/8/comments"], "200 OK", "[]"),
                  answer(["repos/octo/records/issues/8"], "200 OK",
                                   json.dumps({"number": 8, "body": "just text"}))])
    tool.run("github", "card", "show", "octo/records", "8", env=env).expect(FAILURE,
                                                                             "holds no card")


def note_and_draft_writes(tool, http):
    gh = tool.gh
    [planned] = dry_run(tool, "github", "note", "add", "octo/records", "7", "Shipped\nwith care")
    check(planned == {"method": "POST", "path": "repos/octo/records/issues/7/comments",
                      "body": {"body": "`ff-note`\n\n> _Shipped_\n> _with care_"}},
          f"the note's request: {planned}")
    created = answer(["POST", "issues/7/comments"], "201 Created", '{"id": 1}')
    env = gh.env([created])
    tool.run("github", "note", "add", "octo/records", "7", "Shipped\nwith care", env=env).expect(0)
    [write] = [sent(call) for call in gh.calls()]
    check(write == planned, f"the note sent what the dry run printed: {write}")
    tool.record_of_writes.append(("github note add", write))
    env = gh.env([created])
    tool.run("github", "note", "add", "octo/records", "7", env=env, input="from a pipe\n").expect(0)
    check(sent(gh.calls()[0])["body"]["body"] == "`ff-note`\n\n> _from a pipe_",
          "standard input, without its final line end")
    env = gh.env([created])
    tool.run("github", "note", "add", "octo/records", "7", "-", env=env, input="").expect(
        USAGE, "the note is empty")
    check(gh.calls() == [], "an empty note is not sent")

    [planned] = dry_run(tool, "github", "draft", "add", "PVT_kwDOBoard", "Send to Ann")
    check(planned["path"] == "graphql" and planned["body"]["variables"] ==
          {"projectId": "PVT_kwDOBoard", "title": "Send to Ann"},
          f"the draft's request: {planned}")
    check("addProjectV2DraftIssue" in planned["body"]["query"], "the draft mutation")
    added = json.dumps({"data": {"addProjectV2DraftIssue": {"projectItem": {"id": "PVTI_new"}}}})
    env = gh.env([answer(["AddDraftItem"], "200 OK", added)])
    result = tool.run("github", "draft", "add", "PVT_kwDOBoard", "Send to Ann", env=env).expect(0)
    check(result.records() == [{"written": "draft", "project_id": "PVT_kwDOBoard",
                                "item_id": "PVTI_new"}], f"the new item: {result.out}")
    [write] = [sent(call) for call in gh.calls()]
    check(write == planned, f"the draft sent what the dry run printed: {write}")
    tool.record_of_writes.append(("github draft add", write))

    # A write gh may have sent without an answer (its connection broke) is
    # reported as of unknown outcome, with its own status, and not repeated.
    env = gh.env([answer(["POST", "issues/7/comments"], None, "", exit_status=1,
                         stderr="Post \"https://api.github.com/repos/octo/records/issues/7/"
                                "comments\": read: connection reset by peer\n")])
    tool.run("github", "note", "add", "octo/records", "7", "hello", env=env).expect(
        OUTCOME_UNKNOWN, "unknown outcome: check before retrying")
    check(len(gh.calls()) == 1, f"the write was not repeated: {len(gh.calls())} runs of gh")


def image_uploads(tool, http):
    gh = tool.gh
    with open(os.path.join(tool.folder, "avatar.png"), "wb") as handle:
        handle.write(PNG)
    with open(os.path.join(tool.folder, "product.jpg"), "wb") as handle:
        handle.write(JPEG)
    # As the tool names them (under an emulator, in its own form).
    png = gh.native(os.path.join(tool.folder, "avatar.png"))
    jpeg = gh.native(os.path.join(tool.folder, "product.jpg"))
    contents = "repos/octo/records/contents/avatars/42.png"
    read, put = dry_run(tool, "github", "avatar", "upload", "octo/records", "42", png)
    check(read == {"method": "GET", "path": contents + "?ref=recipient-avatars"},
          f"the dry run's sha read: {read}")
    check(put["method"] == "PUT" and put["path"] == contents, f"the dry run's upload: {put}")
    check(base64.b64decode(put["body"]["content"]) == PNG, "the file's bytes, in Base64")
    check(put["body"]["branch"] == "recipient-avatars" and "sha" not in put["body"],
          f"the upload document: {sorted(put['body'])}")

    # The file changed between the sha read and the upload (409): the sha is
    # read again and the upload sent once more, as the library does.
    stored = json.dumps({"content": {"sha": "sha-new"}})
    env = gh.env([answer(["GET", "contents/avatars/42.png"], "200 OK",
                         json.dumps({"content": "", "sha": "sha-old"})),
                  answer(["PUT", "contents/avatars/42.png"], "409 Conflict",
                         '{"message": "is at sha-other but expected sha-old"}', exit_status=1,
                         times=1, stderr="gh: conflict (HTTP 409)"),
                  answer(["PUT", "contents/avatars/42.png"], "201 Created", stored)])
    result = tool.run("github", "avatar", "upload", "octo/records", "42", png, env=env).expect(0)
    check(result.records()[0]["sha"] == "sha-new", f"the new sha: {result.out}")
    methods = [sent(call)["method"] for call in gh.calls()]
    check(methods == ["GET", "PUT", "GET", "PUT"], f"read, conflict, read again, upload: {methods}")
    final = sent(gh.calls()[-1])
    check(final["body"] == dict(put["body"], sha="sha-old"),
          "the upload is the dry run's document with the file's sha")
    tool.record_of_writes.append(("github avatar upload", final))

    # A new product image: the sha read finds no file (404), then the upload.
    images = "repos/Velmorra/corvane-outgoing/contents/images/P-1.jpg"
    read, put = dry_run(tool, "github", "product-image", "upload", "P-1", jpeg)
    check(read["path"] == images + "?ref=product-images" and put["path"] == images,
          f"the product image's paths: {read}, {put}")
    env = gh.env([answer(["GET", "contents/images/P-1.jpg"], "404 Not Found",
                         '{"message": "Not Found"}', exit_status=1, stderr="gh: Not Found (HTTP 404)"),
                  answer(["PUT", "contents/images/P-1.jpg"], "201 Created", stored)])
    result = tool.run("github", "product-image", "upload", "P-1", jpeg, env=env).expect(0)
    check(result.records()[0]["raw_url"].endswith("/product-images/images/P-1.jpg"),
          f"the image's raw address: {result.out}")
    final = sent(gh.calls()[-1])
    check(final == put, f"the upload sent what the dry run printed: {final}")
    tool.record_of_writes.append(("github product-image upload", final))

    # The image's kind is checked before anything is sent.
    env = gh.env([])
    tool.run("github", "avatar", "upload", "octo/records", "42", jpeg, env=env).expect(
        USAGE, "is not a PNG image")
    tool.run("github", "product-image", "upload", "P-1", png, env=env).expect(
        USAGE, "is not a JPEG image")
    tool.run("github", "product-image", "upload", "P-1", "-", env=env).expect(
        USAGE, "must be a file")
    check(gh.calls() == [], "no refused image reached gh")


class CountingListener:
    """A loopback listener that counts the connections made to it, and closes each."""

    def __init__(self):
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(8)
        self.server.settimeout(0.2)
        self.port = self.server.getsockname()[1]
        self.connections = 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        deadline = time.monotonic() + 300  # bounded even if never closed
        while not self.done.is_set() and time.monotonic() < deadline:
            try:
                connection, _ = self.server.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.connections += 1
            connection.close()

    def close(self):
        self.done.set()
        self.thread.join(timeout=5)
        self.server.close()


def shop_name_is_checked_before_any_request(tool, http):
    # A shop name with a host, a port, a path or a user part in it would send
    # the request, and the token with it, elsewhere: refused before anything
    # is sent, with no --base-url to stand in for the shop's address.
    listener = CountingListener()
    try:
        for name in (f"127.0.0.1:{listener.port}/x?", f"x@127.0.0.1:{listener.port}",
                     "evil.example/", "a b"):
            env = {"SHOPIFY_SHOP": name, "SHOPIFY_ACCESS_TOKEN": SHOP_TOKEN}
            for command in (["orders"], ["returns", "1000001"]):
                result = tool.run("shopify", *command, "--max-wait", "1", env=env).expect(
                    USAGE, "SHOPIFY_SHOP: a shop's name is NAME, NAME.myshopify.com")
                check(name not in result.err, f"the refused value is not echoed: {result.err}")
        time.sleep(0.3)
        check(listener.connections == 0, f"{listener.connections} connection(s) to the listener")
    finally:
        listener.close()
    # The shop's domain and address, as users paste them, read as its name.
    fetch(f"{http}/shop/cli12/_setup?orders=3")
    for name in ("cli-shop.myshopify.com", "https://cli-shop.myshopify.com/"):
        env = {"SHOPIFY_SHOP": name, "SHOPIFY_ACCESS_TOKEN": SHOP_TOKEN}
        orders = tool.run("shopify", "orders", "--base-url", f"{http}/shop/cli12",
                          env=env).expect(0).records()
        check(len(orders) == 3, f"{name}: the shop's three orders, got {len(orders)}")


CHECKS = [help_and_usage, shopify_listings, shopify_graphql_and_bulk, shopify_failures, shopify_waits_are_honoured,
          shopify_returns_and_tracking, discord_reads, github_reads, github_failures,
          interrupted_wait, bulk_file_is_private_and_leaves_nothing, bulk_and_graphql_waits_end,
          base_url_loopback_is_the_whole_host, graphql_throttle_keeps_to_max_wait,
          echoed_token_stays_off_stderr, shop_name_is_checked_before_any_request,
          record_writes, note_and_draft_writes, image_uploads]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--fake-gh", default="")
    # Where to write each write's request as the stand-in gh received it.
    parser.add_argument("--writes-log", default="")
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
        tool.gh = StandIn(tool, options.fake_gh, folder, bool(options.emulator))
        tool.folder = folder
        tool.record_of_writes = []
        for item in CHECKS:
            try:
                note = item(tool, http)
                if note and note.startswith("skipped"):
                    print(f"[skipped] {item.__name__}: {note[len('skipped: '):]}")
                else:
                    print(f"[passed] {item.__name__}")
            except (Failed, subprocess.TimeoutExpired, OSError, ValueError, KeyError) as error:
                failed += 1
                print(f"[failed] {item.__name__}: {error}")
        if options.writes_log:
            with open(options.writes_log, "w", encoding="utf-8") as handle:
                for name, request in tool.record_of_writes:
                    handle.write(json.dumps({"command": name, "received": request}) + "\n")
    print(f"Summary: {len(CHECKS) - failed} run, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
