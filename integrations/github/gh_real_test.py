"""The GitHub paths through the real `gh`, against a fake GitHub Enterprise host.

    python3 gh_real_test.py --tool PATH --driver PATH [--table FILE]

Starts the fake host (integrations/testing/fake_github.py: HTTPS on
127.0.0.1 with a certificate authority made for this run), points the real
gh at it (GH_HOST=127.0.0.1:PORT, GH_ENTERPRISE_TOKEN, SSL_CERT_FILE) with a
wrapper first on PATH that records gh's command lines, and drives the
command-line tool's github reads and GhService's calls (through
gh_service_driver) through it: every read and write once, and each failure
class. Checks: every item and comment once and in order, exit statuses and
one-line errors, nothing on standard output on failure, no token in any
output or on gh's command line, and that gh's colour and terminal settings
(CLICOLOR_FORCE=1 GH_FORCE_TTY=1 NO_COLOR=) change nothing.

Prints one line per check and, at the end, the table of what each case gave
and how long it ran. Exit status 0 when all passed, 1 when any failed, 77
(ctest's skip) when gh is not installed. Every run of a program is bounded
by a time-out and every wait is a few seconds at most: the minute-long waits
of a secondary rate limit run on the driver's virtual clock.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testing"))
import fake_github  # noqa: E402

TOKEN = "ghe_realgh_secret_5b1c9a"
SCOPELESS = "ghe_scopeless_secret_8d2e77"
WRONG = "ghe_wrong_secret_0f4471"
SECRETS = (TOKEN, SCOPELESS, WRONG)
SKIP = 77
OK, FAILURE, USAGE, UNAUTHORIZED, NOT_FOUND, RATE_LIMITED, TRANSPORT = 0, 1, 2, 3, 4, 5, 6
BOARD = "PVT_big"
BOARD_ITEMS = 253
COMMENTS = {7: 130, 8: 301}
# Variables of the user's that would change which host, token or settings gh
# uses; the checks set their own.
CLEARED = ("GH_TOKEN", "GITHUB_TOKEN", "GH_ENTERPRISE_TOKEN", "GITHUB_ENTERPRISE_TOKEN", "GH_HOST",
           "GH_DEBUG", "DEBUG", "CLICOLOR_FORCE", "CLICOLOR", "GH_FORCE_TTY", "NO_COLOR", "GH_PAGER",
           "PAGER", "GH_REPO", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
           "all_proxy", "SSL_CERT_DIR")
COLOUR_SETTINGS = {"CLICOLOR_FORCE": "1", "GH_FORCE_TTY": "1", "NO_COLOR": ""}


class Failed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failed(message)


class Run:
    def __init__(self, status, out, err, seconds):
        self.status, self.out, self.err, self.seconds = status, out, err, seconds

    def lines(self):
        return [line for line in self.out.split("\n") if line]

    def records(self):
        return [json.loads(line) for line in self.lines()]

    def document(self):
        return json.loads(self.out)

    def expect_failure(self, status, *parts):
        """A failure: its status, nothing on standard output, one line on
        standard error holding each of `parts`."""
        check(self.status == status,
              "exit status %d, expected %d; stderr: %s" % (self.status, status, self.err.strip()))
        check(self.out == "", "nothing on standard output on failure, not %r" % self.out[:200])
        lines = [line for line in self.err.split("\n") if line]
        check(len(lines) == 1, "one line on standard error, not %r" % self.err)
        for part in parts:
            check(part in lines[0], "the error line lacks %r: %s" % (part, lines[0]))
        return lines[0]


class Harness:
    def __init__(self, options, folder, real_gh):
        self.options = options
        self.folder = folder
        self.table = []
        self.server = fake_github.FakeGithub(os.path.join(folder, "tls"), token=TOKEN,
                                             scopeless_token=SCOPELESS, board_items=BOARD_ITEMS,
                                             comment_counts=dict(COMMENTS))
        self.server.start()
        # gh first on PATH: a wrapper that records each command line
        # (arguments NUL-separated) and runs the real gh.
        wrapper_folder = os.path.join(folder, "bin")
        os.makedirs(wrapper_folder)
        self.argv_log = os.path.join(folder, "gh-argv.log")
        wrapper = os.path.join(wrapper_folder, "gh")
        with open(wrapper, "w") as out:
            out.write("#!/bin/sh\n"
                      "for argument in \"$@\"; do printf '%%s\\0' \"$argument\"; done >> \"%s\"\n"
                      "printf '\\n\\0' >> \"%s\"\n"
                      "exec \"%s\" \"$@\"\n" % (self.argv_log, self.argv_log, real_gh))
        os.chmod(wrapper, 0o755)
        config = os.path.join(folder, "gh-config")  # no stored login
        os.makedirs(config)
        self.env = {name: value for name, value in os.environ.items() if name not in CLEARED}
        self.env.update({"PATH": wrapper_folder + os.pathsep + os.environ.get("PATH", ""),
                         "GH_HOST": self.server.host, "GH_ENTERPRISE_TOKEN": TOKEN,
                         "SSL_CERT_FILE": self.server.ca_file, "GH_CONFIG_DIR": config,
                         "NO_PROXY": "127.0.0.1", "no_proxy": "127.0.0.1"})

    def run(self, command, env=None, unset=(), timeout=120, input=None):
        environment = dict(self.env)
        environment.update(env or {})
        for name in unset:
            environment.pop(name, None)
        started = time.monotonic()
        done = subprocess.run(command, env=environment, capture_output=True, timeout=timeout,
                              input=input)
        seconds = time.monotonic() - started
        out = done.stdout.decode("utf-8", "replace")
        err = done.stderr.decode("utf-8", "replace")
        for secret in SECRETS:
            check(secret not in out and secret not in err, "a token appears in the output")
        return Run(done.returncode, out, err, seconds)

    def tool(self, *args, **kwargs):
        return self.run([self.options.tool, *args], **kwargs)

    def driver(self, *args, **kwargs):
        return self.run([self.options.driver, *args], **kwargs)

    def row(self, who, case, gave, run):
        """A line of the closing table: what the case gave (checked above),
        with a failure's own line, cut short."""
        said = ""
        if who == "tool" and run.status != OK:
            said = run.err.strip()
        elif who == "GhService" and run.status != OK:
            error = json.loads(run.out)["error"]
            said = "%s: %s" % (error["code"], error["message"])
        if said:
            gave += ": `%s`" % (said[:400] + ("..." if len(said) > 400 else "")).replace("|", "/")
        self.table.append((who, case, gave, run.seconds))


def error_of(run):
    document = run.document()
    check(document["ok"] is False, "the call failed: %s" % run.out)
    check(run.status == 1, "the driver's status for a failure is 1, not %d" % run.status)
    return document["error"], document["waits"]


def result_of(run):
    check(run.status == 0, "the call succeeded: %s %s" % (run.out, run.err))
    document = run.document()
    return document["result"], document["waits"]


def board_ids():
    return ["PVTI_%04d" % index for index in range(BOARD_ITEMS)]


def note_contents(number):
    return ["note %d.%d" % (number, index) for index in range(COMMENTS[number]) if index % 3 == 0]


# --- the command-line tool's reads ---------------------------------------------


def tool_reads(h):
    board = h.tool("github", "board", BOARD)
    check(board.status == OK, "board: %s" % board.err)
    check([record["item_id"] for record in board.records()] == board_ids(),
          "the board's %d items, each once, in order" % BOARD_ITEMS)
    h.row("tool", "read: board (253 items, 3 pages)", "exit 0, 253 records in order", board)

    recipients = h.tool("github", "recipients", BOARD)
    check(recipients.status == OK, "recipients: %s" % recipients.err)
    unkeyed = ["PVTI_%04d" % index for index in range(BOARD_ITEMS) if index % 50 == 7]
    keyed = [item for item in board_ids() if item not in unkeyed]
    check([record["item_id"] for record in recipients.records()] == keyed,
          "a record for every keyed item, in order")
    warned = [line.split(" ")[3].rstrip(":") for line in recipients.err.split("\n") if line]
    check(warned == unkeyed, "a warning for every unkeyed item, in order: %r" % warned[:3])
    h.row("tool", "read: recipients", "exit 0, %d records, %d warnings" % (len(keyed), len(unkeyed)),
          recipients)

    field = h.tool("github", "field-id", BOARD, "Status")
    check(field.status == OK and field.records() == [{"name": "Status", "id": "PVTF_status"}],
          "the field's id: %s %s" % (field.out, field.err))
    h.row("tool", "read: field-id", "exit 0, PVTF_status", field)
    h.tool("github", "field-id", BOARD, "Nope").expect_failure(NOT_FOUND, "no field called Nope")

    for number in sorted(COMMENTS):
        comments = h.tool("github", "comments", "octo/records", str(number))
        check(comments.status == OK, "comments: %s" % comments.err)
        check([record["content"] for record in comments.records()] == note_contents(number),
              "every note of %d comments once, in order" % COMMENTS[number])
        h.row("tool", "read: comments of an issue with %d comments (Link paging)" % COMMENTS[number],
              "exit 0, %d notes in order" % len(note_contents(number)), comments)


# --- GhService's reads and writes ----------------------------------------------


def service_calls(h):
    result, _ = result_of(h.driver("read-board", BOARD))
    check(result == board_ids(), "GhService reads the board whole")
    result, _ = result_of(h.driver("field-id", BOARD, "github_profile_url"))
    check(result == "PVTF_profile", "GhService finds the field")
    result, _ = result_of(h.driver("read-recipients", BOARD))
    check(len(result["recipients"]) + len(result["warnings"]) == BOARD_ITEMS, "every item mapped")

    run = h.driver("read-issue", "octo", "records", "8")
    result, _ = result_of(run)
    check(result["body"] == "Issue 8" and len(result["comments"]) == COMMENTS[8],
          "the issue's body and all %d comments" % COMMENTS[8])
    check(result["comments"] == [fake_github.State.comment_body(8, index)
                                 for index in range(COMMENTS[8])], "comments in order, each once")
    check(result["notes"] == note_contents(8), "the notes among them")
    h.row("GhService", "read: issue with notes (301 comments)", "body, 301 comments, 101 notes", run)

    run = h.driver("write-issue-body", "octo", "records", "7", "A new body\nwith two lines")
    result_of(run)
    check(h.server.state.issues[("octo", "records", 7)]["body"] == "A new body\nwith two lines",
          "the issue's body replaced")
    h.row("GhService", "write: issue body", "stored", run)

    run = h.driver("write-card-body", "octo", "records", "7")
    result_of(run)
    check(h.server.state.issues[("octo", "records", 7)]["body"].startswith("```json\n{"),
          "the card's body is the library's JSON block")
    h.row("GhService", "write: card body", "stored", run)

    before = len(h.server.state.issues[("octo", "records", 7)]["comments"])
    run = h.driver("add-note", "octo", "records", "7", "Shipped today")
    result_of(run)
    comments = h.server.state.issues[("octo", "records", 7)]["comments"]
    check(len(comments) == before + 1 and comments[-1] == "`ff-note`\n\n> _Shipped today_",
          "the note added once")
    h.row("GhService", "write: note", "one comment added", run)

    run = h.driver("add-draft-item", BOARD, "Draft title", "Draft body")
    result, _ = result_of(run)
    check(result == "PVTI_draft_1" and h.server.state.drafts == [
        {"title": "Draft title", "body": "Draft body"}], "one draft item added")
    h.row("GhService", "write: draft item", "PVTI_draft_1", run)

    image = "iVBORw0KGgo="
    run = h.driver("upload-avatar", "octo", "records", "80351110224678912", image)
    first, _ = result_of(run)
    h.row("GhService", "write: avatar upload (new file)", "blob sha " + first[:7], run)
    run = h.driver("upload-avatar", "octo", "records", "80351110224678912", "AAAA")
    second, _ = result_of(run)
    check(first != second, "a changed file gets a new sha")
    h.row("GhService", "write: avatar upload (replacing, sha read first)", "blob sha " + second[:7],
          run)

    h.server.arm("upload", "conflict", count=1)
    run = h.driver("upload-product-image", "gid-123", image)
    result_of(run)
    puts = [entry for entry in h.server.log() if entry["method"] == "PUT"
            and "images/gid-123.jpg" in entry["path"]]
    check(len(puts) == 2, "the upload tried again once after the conflict, not %d" % len(puts))
    h.row("GhService", "write: product image with a sha conflict", "sha read again, stored", run)
    h.server.arm("upload", "conflict", count=2)
    run = h.driver("upload-product-image", "gid-124", image)
    error, _ = error_of(run)
    check(error["code"] == "conflict", "a second conflict is a Conflict: %s" % error)
    h.row("GhService", "write: product image, conflict twice", "conflict (409)", run)
    h.server.disarm()


# --- the command-line tool's writes ----------------------------------------------


def tool_writes(h):
    """The tool's record, note, draft and image writes through the real gh."""
    issue = h.server.state.issues[("octo", "records", 7)]
    shown = h.tool("github", "card", "show", "octo/records", "7")
    check(shown.status == OK and len(shown.records()) == 1, "card show: %s" % shown.err)
    body = issue["body"]
    put = h.tool("github", "card", "put", "octo/records", "7", "-", input=shown.out.encode())
    check(put.status == OK, "card put: %s" % put.err)
    check(issue["body"] == body, "card show | put leaves the body byte-identical")
    h.row("tool", "write: card show, then put", "exit 0, body unchanged", put)

    before = len(issue["comments"])
    note = h.tool("github", "note", "add", "octo/records", "7", "Left at the desk")
    check(note.status == OK, "note add: %s" % note.err)
    check(len(issue["comments"]) == before + 1
          and issue["comments"][-1] == "`ff-note`\n\n> _Left at the desk_", "the note added once")
    h.row("tool", "write: note add", "exit 0, one comment added", note)

    drafts = len(h.server.state.drafts)
    draft = h.tool("github", "draft", "add", BOARD, "Send to Ann")
    check(draft.status == OK and len(h.server.state.drafts) == drafts + 1
          and h.server.state.drafts[-1]["title"] == "Send to Ann", "draft add: %s" % draft.err)
    h.row("tool", "write: draft add", "exit 0, one draft item", draft)

    png = os.path.join(h.folder, "avatar.png")
    with open(png, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + bytes(range(256)))
    avatar = h.tool("github", "avatar", "upload", "octo/records", "42", png)
    check(avatar.status == OK, "avatar upload: %s" % avatar.err)
    stored = [data for key, data in h.server.state.files.items() if key[2].endswith("42.png")]
    check(stored == [b"\x89PNG\r\n\x1a\n" + bytes(range(256))], "the avatar stored as sent")
    h.row("tool", "write: avatar upload", "exit 0, stored as sent", avatar)

    jpeg = os.path.join(h.folder, "product.jpg")
    with open(jpeg, "wb") as out:
        out.write(b"\xff\xd8\xff\xe0" + bytes(range(256)))
    h.server.arm("upload", "conflict", count=1)
    image = h.tool("github", "product-image", "upload", "P-9", jpeg)
    h.server.disarm()
    check(image.status == OK, "product-image upload: %s" % image.err)
    stored = [data for key, data in h.server.state.files.items() if key[2].endswith("P-9.jpg")]
    check(stored == [b"\xff\xd8\xff\xe0" + bytes(range(256))], "the image stored after the conflict")
    h.row("tool", "write: product-image upload with a sha conflict", "exit 0, stored", image)

    requests = len(h.server.log())
    refused = h.tool("github", "avatar", "upload", "octo/records", "42", jpeg)
    refused.expect_failure(2, "PNG")
    check(len(h.server.log()) == requests, "a refused image reaches no host")
    h.row("tool", "write: avatar upload of a JPEG", "exit 2, nothing sent", refused)


# --- failures --------------------------------------------------------------------


def bad_token(h):
    host = h.server.host
    run = h.tool("github", "board", BOARD, env={"GH_ENTERPRISE_TOKEN": WRONG})
    run.expect_failure(UNAUTHORIZED, "Bad credentials", "GH_ENTERPRISE_TOKEN", host)
    h.row("tool", "bad token", "exit 3, names GH_ENTERPRISE_TOKEN and the host", run)
    # gh 2.23 sends an api request to an Enterprise host without any token.
    run = h.tool("github", "board", BOARD, unset=("GH_ENTERPRISE_TOKEN",))
    run.expect_failure(UNAUTHORIZED, "not logged in to gh for " + host, "GH_ENTERPRISE_TOKEN",
                       "Requires authentication")
    h.row("tool", "no token for the host", "exit 3, names the host", run)
    run = h.driver("write-issue-body", "octo", "records", "7", "x", env={"GH_ENTERPRISE_TOKEN": WRONG})
    error, _ = error_of(run)
    check(error["code"] == "unauthorized" and error["status"] == 401, "GhService: %s" % error)
    h.row("GhService", "bad token on a write", "unauthorized (401)", run)


def debug_log(h):
    run = h.tool("github", "board", BOARD, env={"GH_ENTERPRISE_TOKEN": WRONG, "GH_DEBUG": "api"})
    run.expect_failure(UNAUTHORIZED, "Bad credentials")
    check("* Request" not in run.err, "no debug log in the message")
    h.row("tool", "bad token with GH_DEBUG=api", "exit 3, gh's own error line", run)


def missing_scope(h):
    host = h.server.host
    run = h.tool("github", "board", BOARD, env={"GH_ENTERPRISE_TOKEN": SCOPELESS})
    run.expect_failure(UNAUTHORIZED, "read:project", "gh auth refresh -h %s -s read:project" % host)
    h.row("tool", "missing scope (INSUFFICIENT_SCOPES)", "exit 3, `gh auth refresh -s read:project`",
          run)
    run = h.driver("add-draft-item", BOARD, "t", "b", env={"GH_ENTERPRISE_TOKEN": SCOPELESS})
    error, _ = error_of(run)
    check(error["code"] == "forbidden" and error["reason"] == "missing_scope"
          and error["needed_scope"] == "read:project", "GhService names the scope: %s" % error)
    h.row("GhService", "missing scope", "forbidden, missing_scope, read:project", run)


def primary_limit(h):
    # Waited out until its reset time, then every item once.
    h.server.arm("graphql", "primary", count=1, reset_seconds=2)
    run = h.tool("github", "board", BOARD, "--max-wait", "30")
    check(run.status == OK and [r["item_id"] for r in run.records()] == board_ids(),
          "the board whole after the primary limit's reset: %s" % run.err)
    h.row("tool", "primary limit (remaining 0, reset in 2 s)", "exit 0 after the reset, 253 once",
          run)
    h.server.arm("graphql", "primary", count=1, reset_seconds=3600)
    run = h.tool("github", "board", BOARD, "--max-wait", "30")
    run.expect_failure(RATE_LIMITED, "rate limited by GitHub (HTTP 403)", "the limit resets at ",
                       "wait budget")
    h.row("tool", "primary limit resetting beyond the budget", "exit 5, says when it resets", run)


def secondary_limit_with_retry_after(h):
    h.server.arm("graphql", "secondary_retry_after", count=1)
    run = h.tool("github", "board", BOARD, "--max-wait", "30")
    check(run.status == OK and [r["item_id"] for r in run.records()] == board_ids(),
          "the board whole after retry-after: %s" % run.err)
    h.row("tool", "secondary limit with retry-after: 1", "exit 0 after 1 s, 253 once", run)


def secondary_limit_without_headers(h):
    # At least a minute: beyond a short budget the tool stops at once, and
    # GhService (on a virtual clock) waits 60 s, then 120 s.
    h.server.arm("graphql", "secondary", count=1)
    run = h.tool("github", "board", BOARD, "--max-wait", "30")
    run.expect_failure(RATE_LIMITED, "secondary rate limit", "wait budget")
    h.row("tool", "secondary limit, no headers (403)", "exit 5 (a 60 s wait does not fit in 30 s)",
          run)
    h.server.disarm()
    h.server.arm("graphql", "secondary", count=2)
    run = h.driver("--virtual-clock", "read-board", BOARD)
    result, waits = result_of(run)
    check(result == board_ids(), "the board whole after two secondary limits")
    check([(wait["reason"], wait["ms"]) for wait in waits] == [("throttled", 60000),
                                                               ("throttled", 120000)],
          "a minute, then two: %s" % waits)
    h.row("GhService", "secondary limit, no headers, twice", "waits 60 s, 120 s; 253 once", run)


def too_many_requests(h):
    h.server.arm("graphql", "429", count=1)
    run = h.tool("github", "board", BOARD, "--max-wait", "30")
    line = run.expect_failure(RATE_LIMITED, "rate limited by GitHub (HTTP 429): GitHub's rate limit")
    check("JSON" not in line, "gh's complaint about the empty body is not the reason: " + line)
    h.row("tool", "bare 429", "exit 5", run)
    h.server.disarm()
    h.server.arm("read", "429", count=1)
    run = h.driver("--virtual-clock", "read-issue", "octo", "records", "8")
    result, waits = result_of(run)
    check(len(result["comments"]) == COMMENTS[8] and [w["ms"] for w in waits] == [60000],
          "a minute, then every comment once: %s" % waits)
    h.row("GhService", "bare 429 on a REST read", "waits 60 s; 301 comments once", run)


def graphql_rate_limited(h):
    h.server.arm("graphql", "rate_limited", count=1, reset_seconds=1)
    run = h.driver("--max-wait-ms", "30000", "field-id", BOARD, "Status")
    result, waits = result_of(run)
    check(result == "PVTF_status" and [w["reason"] for w in waits] == ["throttled"],
          "GraphQL RATE_LIMITED waited out: %s" % waits)
    h.row("GhService", "GraphQL RATE_LIMITED (reset in 1 s)", "waited, then PVTF_status", run)


def bad_gateway(h):
    # A 502 on a read: tried again, nothing lost or read twice.
    before = len(h.server.log())
    h.server.arm("graphql", "502", count=1)
    run = h.tool("github", "board", BOARD)
    check(run.status == OK and [r["item_id"] for r in run.records()] == board_ids(),
          "the board whole after a 502: %s" % run.err)
    check(len(h.server.log()) - before == 4, "three pages and one retry")
    h.row("tool", "502 on a read", "exit 0 after a retry, 253 once", run)
    h.server.arm("read", "502", count=1)
    run = h.tool("github", "comments", "octo/records", "8")
    check(run.status == OK and [r["content"] for r in run.records()] == note_contents(8),
          "the comments whole after a 502")
    h.row("tool", "502 on a REST read (comments)", "exit 0 after a retry, 101 notes once", run)


def unreachable_host(h):
    run = h.tool("github", "board", BOARD, env={"GH_HOST": "127.0.0.1:%d" % closed_port()})
    run.expect_failure(TRANSPORT, "connection refused", "check the network")
    h.row("tool", "unreachable host", "exit 6, connection refused", run)


def unknown_authority(h):
    run = h.tool("github", "board", BOARD, env={"GH_HOST": h.server.unknown_ca_host})
    run.expect_failure(TRANSPORT, "certificate signed by unknown authority")
    h.row("tool", "unknown certificate authority", "exit 6, gh's x509 line", run)


def colour_settings(h):
    plain = h.tool("github", "board", BOARD)
    coloured = h.tool("github", "board", BOARD, env=COLOUR_SETTINGS)
    check(coloured.status == OK and coloured.out == plain.out,
          "CLICOLOR_FORCE=1 GH_FORCE_TTY=1 NO_COLOR= change nothing: %s" % coloured.err[:300])
    h.row("tool", "board with CLICOLOR_FORCE=1 GH_FORCE_TTY=1 NO_COLOR=", "exit 0, the same output",
          coloured)
    for name, value in COLOUR_SETTINGS.items():
        if value:
            alone = h.tool("github", "field-id", BOARD, "Status", env={name: value})
            check(alone.status == OK, "%s=%s alone changes nothing: %s" % (name, value, alone.err))
    plain = h.tool("github", "comments", "octo/records", "8")
    coloured = h.tool("github", "comments", "octo/records", "8", env=COLOUR_SETTINGS)
    check(coloured.status == OK and coloured.out == plain.out, "nor a REST read")
    h.row("tool", "comments with the same settings", "exit 0, the same output", coloured)


def closed_port():
    import socket
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def argv_has_no_token(h):
    with open(h.argv_log, "rb") as log:
        recorded = log.read()
    runs = recorded.count(b"\n\0")
    check(runs > 20, "gh's command lines were recorded (%d runs)" % runs)
    for secret in SECRETS:
        check(secret.encode() not in recorded, "no token on gh's command line")
    for entry in h.server.log():
        check("?" not in entry["path"] or "token" not in entry["path"], "no token in a URL")
    return runs


CHECKS = (tool_reads, service_calls, tool_writes, colour_settings, bad_token, debug_log, missing_scope,
          primary_limit, secondary_limit_with_retry_after, secondary_limit_without_headers,
          too_many_requests, graphql_rate_limited, bad_gateway, unreachable_host,
          unknown_authority, argv_has_no_token)


def print_table(h, out):
    out.write("\n| who | case | gave | seconds |\n|---|---|---|---|\n")
    for who, case, gave, seconds in h.table:
        out.write("| %s | %s | %s | %.2f |\n" % (who, case, gave, seconds))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--table", default="")
    options = parser.parse_args()
    real_gh = shutil.which("gh")
    if real_gh is None:
        print("SKIPPED: gh is not installed (scripts/bootstrap installs Debian's package gh)")
        return SKIP
    if shutil.which("openssl") is None:
        print("SKIPPED: openssl is not installed (scripts/bootstrap installs it)")
        return SKIP
    version = subprocess.run([real_gh, "--version"], capture_output=True, timeout=30)
    print("gh: " + version.stdout.decode("utf-8", "replace").split("\n")[0])
    failed = 0
    with tempfile.TemporaryDirectory(prefix="integrations-gh-real-") as folder:
        h = Harness(options, folder, os.path.realpath(real_gh))
        try:
            for check_function in CHECKS:
                started = time.monotonic()
                try:
                    check_function(h)
                    print("ok   %s (%.1f s)" % (check_function.__name__, time.monotonic() - started))
                except Failed as failure:
                    failed += 1
                    print("FAIL %s: %s" % (check_function.__name__, failure))
                except subprocess.TimeoutExpired as expired:
                    failed += 1
                    print("FAIL %s: timed out: %s" % (check_function.__name__, expired.cmd))
                finally:
                    h.server.disarm()
        finally:
            h.server.stop()
        print_table(h, sys.stdout)
        if options.table:
            with open(options.table, "w") as out:
                print_table(h, out)
    print("%d check groups failed" % failed if failed else "all checks passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
