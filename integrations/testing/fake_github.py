"""A fake GitHub Enterprise host for driving the real `gh` in tests.

    server = FakeGithub(work_dir, token="...", scopeless_token="...")
    server.start()                 # HTTPS on 127.0.0.1, a port the system picks
    os.environ["GH_HOST"] = server.host            # "127.0.0.1:PORT"
    os.environ["SSL_CERT_FILE"] = server.ca_file   # the authority made for this run
    server.arm("graphql", "secondary", count=1)    # the next GraphQL request gets it
    ...
    server.stop()

It answers what gh sends to an Enterprise host, as GitHub's REST and GraphQL
APIs do:
    POST /api/graphql                 the board's items (100 a page, through
                                      endCursor), its fields, a new draft item
    GET  /api/v3/repos/O/R/issues/N   an issue; PATCH replaces its body
    GET  /api/v3/repos/O/R/issues/N/comments?per_page=&page=
                                      a page of its comments, with a Link
                                      header to the next page (in GitHub's
                                      /repositories/ID/... form); POST adds one
    GET  /api/v3/repos/O/R/contents/PATH?ref=B   a file's sha and content, or 404
    PUT  /api/v3/repos/O/R/contents/PATH         stores it; 409 when the sha given
                                                 is not the file's
A request without a token is 401 "Requires authentication", one with another
token 401 "Bad credentials"; GraphQL with the
scopeless token is GitHub's INSUFFICIENT_SCOPES answer. arm() makes the next
requests on a route fail as GitHub's rate limits and gateways do (see
FAULTS). A second listener (`unknown_ca_host`) serves a certificate from an
authority nobody trusts. Every request is logged (method, path, whether
the token came) for the checks.

Certificates come from fake_services.make_certificates (openssl, per run).
Every answer is immediate; the server runs on threads of this process and
stops with stop() (it is a daemon, so it never outlives the process).
"""

import base64
import hashlib
import http.server
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_services  # noqa: E402  (certificates)

PAGE = 100
SECONDARY_MESSAGE = ("You have exceeded a secondary rate limit. Please wait a few minutes before "
                     "you try again. If you reach out to GitHub Support for help, please include "
                     "the request ID.")

# What an armed fault answers: (status, extra headers, body); {reset} is
# replaced with the reset time (now + reset_seconds).
FAULTS = {
    # The primary limit spent: remaining 0 and the reset time.
    "primary": (403, {"x-ratelimit-remaining": "0", "x-ratelimit-reset": "{reset}"},
                {"message": "API rate limit exceeded for user ID 1.",
                 "documentation_url": "https://docs.github.com/rest/rate-limit"}),
    # A secondary limit with retry-after (in seconds).
    "secondary_retry_after": (403, {"retry-after": "1", "x-ratelimit-remaining": "4000",
                                    "x-ratelimit-reset": "{reset}"},
                              {"message": SECONDARY_MESSAGE}),
    # A secondary limit with neither retry-after nor a spent limit.
    "secondary": (403, {"x-ratelimit-remaining": "4000", "x-ratelimit-reset": "{reset}"},
                  {"message": SECONDARY_MESSAGE}),
    # A 429 with no header and no words.
    "429": (429, {}, None),
    "502": (502, {}, None),
    # GraphQL's own rate limit: 200 with a RATE_LIMITED error.
    "rate_limited": (200, {"x-ratelimit-remaining": "0", "x-ratelimit-reset": "{reset}"},
                     {"errors": [{"type": "RATE_LIMITED",
                                  "message": "API rate limit exceeded for user ID 1."}]}),
    # The file changed between the sha read and the upload.
    "conflict": (409, {}, {"message": "is at 0000 but expected 1111"}),
}

REPOSITORY_IDS = {}


def blob_sha(data):
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


class State:
    def __init__(self, token, scopeless_token, board_items, comment_counts):
        self.lock = threading.Lock()
        self.token = token
        self.scopeless_token = scopeless_token
        self.board = [self.board_item(index) for index in range(board_items)]
        self.fields = [{"id": "PVTF_status", "name": "Status"},
                       {"id": "PVTF_profile", "name": "github_profile_url"}]
        self.drafts = []
        # (owner, repo, number) -> {"body": str, "comments": [str]}
        self.issues = {}
        for number, count in comment_counts.items():
            self.issues[("octo", "records", number)] = {
                "body": "Issue %d" % number,
                "comments": [self.comment_body(number, index) for index in range(count)]}
        # (owner, repo, path) -> bytes
        self.files = {}
        self.faults = []  # [route, kind, count left, reset_seconds]
        self.log = []
        self.reset_seconds = 2

    @staticmethod
    def board_item(index):
        # Every 50th item has no key (a warning), even ones a profile address,
        # odd ones a title.
        if index % 50 == 7:
            values = [{"name": "Todo", "color": "GREEN", "field": {"name": "Status"}}]
        elif index % 2 == 0:
            values = [{"text": "https://github.com/user-%d/" % index,
                       "field": {"name": "github_profile_url"}}]
        else:
            values = [{"text": "Person %d" % index, "field": {"name": "Title"}}]
        return {"id": "PVTI_%04d" % index, "fieldValues": {"nodes": values}}

    @staticmethod
    def comment_body(number, index):
        # Every third comment is a note.
        if index % 3 == 0:
            return "`ff-note`\n\n> _note %d.%d_" % (number, index)
        return "comment %d.%d" % (number, index)

    def take_fault(self, route):
        with self.lock:
            for fault in self.faults:
                if fault[0] == route and fault[2] > 0:
                    fault[2] -= 1
                    return fault[1], fault[3]
        return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeGitHubEnterprise/1"

    def log_message(self, *args):
        pass

    # --- answers ------------------------------------------------------------

    def answer(self, status, body=None, headers=None):
        data = b"" if body is None else json.dumps(body).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("X-GitHub-Media-Type", "github.v3; format=json")
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def fault(self, kind, reset_seconds):
        status, headers, body = FAULTS[kind]
        reset = str(int(time.time()) + reset_seconds)
        self.answer(status, body, {name: value.replace("{reset}", reset)
                                   for name, value in headers.items()})

    # --- requests -----------------------------------------------------------

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_PATCH(self):
        self.handle_any("PATCH")

    def do_PUT(self):
        self.handle_any("PUT")

    def read_body(self):
        """The request's body: by its length, or in chunks (gh sends a body
        read from its standard input chunked); at most 64 MiB."""
        if "chunked" not in (self.headers.get("Transfer-Encoding") or "").lower():
            length = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(min(length, 64 << 20)) if length else b""
        body = b""
        while len(body) < 64 << 20:
            size = int(self.rfile.readline(64).split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                    pass  # trailers
                break
            body += self.rfile.read(size)
            self.rfile.readline(8)  # the chunk's line end
        return body

    def handle_any(self, method):
        state = self.server.state
        body = self.read_body()
        authorization = self.headers.get("Authorization") or ""
        token = authorization.split(" ", 1)[1] if " " in authorization else ""
        parsed = urllib.parse.urlsplit(self.path)
        with state.lock:
            state.log.append({"method": method, "path": self.path,
                              "token": "right" if token == state.token else
                              "scopeless" if token and token == state.scopeless_token else
                              "wrong" if token else "none"})
        if not token:
            return self.answer(401, {"message": "Requires authentication",
                                     "documentation_url": "https://docs.github.com/rest"})
        if token not in (state.token, state.scopeless_token):
            return self.answer(401, {"message": "Bad credentials",
                                     "documentation_url": "https://docs.github.com/rest"})
        try:
            if parsed.path == "/api/graphql" and method == "POST":
                return self.graphql(state, token, json.loads(body or b"{}"))
            if parsed.path.startswith("/api/v3/"):
                return self.rest(state, method, parsed, body)
        except (ValueError, KeyError) as error:
            return self.answer(400, {"message": "Problems parsing JSON: %s" % error})
        return self.answer(404, {"message": "Not Found"})

    def graphql(self, state, token, request):
        fault = state.take_fault("graphql")
        if fault:
            return self.fault(*fault)
        query = request.get("query", "")
        variables = request.get("variables") or {}
        if token == state.scopeless_token:
            return self.answer(200, {"data": None, "errors": [{
                "type": "INSUFFICIENT_SCOPES", "locations": [{"line": 2, "column": 3}],
                "message": "Your token has not been granted the required scopes to execute this "
                           "query. The 'node' field requires one of the following scopes: "
                           "['read:project'], but your token has only been granted the: "
                           "['repo'] scopes. Please modify your token's scopes at: "
                           "https://%s/settings/tokens." % self.headers.get("Host", "")}]})
        if variables.get("projectId") != "PVT_big":
            return self.answer(200, {"data": {"node": None}, "errors": [{
                "type": "NOT_FOUND", "path": ["node"],
                "message": "Could not resolve to a node with the global id of '%s'"
                           % variables.get("projectId")}]})
        if "query ProjectItems" in query:
            start = int(variables["cursor"].split(":")[1]) if variables.get("cursor") else 0
            nodes = state.board[start:start + PAGE]
            end = start + len(nodes)
            return self.answer(200, {"data": {"node": {"items": {
                "pageInfo": {"hasNextPage": end < len(state.board), "endCursor": "cursor:%d" % end},
                "nodes": nodes}}}})
        if "query ProjectFields" in query:
            return self.answer(200, {"data": {"node": {"fields": {
                "pageInfo": {"hasNextPage": False}, "nodes": state.fields}}}})
        if "mutation AddDraftItem" in query:
            with state.lock:
                state.drafts.append({"title": variables.get("title"), "body": variables.get("body")})
                item = "PVTI_draft_%d" % len(state.drafts)
            return self.answer(200, {"data": {"addProjectV2DraftIssue": {"projectItem": {"id": item}}}})
        return self.answer(200, {"errors": [{"message": "unknown document"}]})

    def rest(self, state, method, parsed, body):
        parts = [urllib.parse.unquote(part) for part in parsed.path[len("/api/v3/"):].split("/")]
        query = urllib.parse.parse_qs(parsed.query)
        if parts[0] == "repositories" and len(parts) > 2:
            owner, repo = [key for key, value in REPOSITORY_IDS.items()
                           if str(value) == parts[1]][0]
            parts = ["repos", owner, repo] + parts[2:]
        if parts[0] != "repos" or len(parts) < 4:
            return self.answer(404, {"message": "Not Found"})
        owner, repo = parts[1], parts[2]
        route = "read" if method == "GET" else "write"
        fault = state.take_fault(route)
        if fault:
            return self.fault(*fault)
        if parts[3] == "issues" and len(parts) >= 5:
            issue = state.issues.get((owner, repo, int(parts[4])))
            if issue is None:
                return self.answer(404, {"message": "Not Found"})
            if len(parts) == 5 and method == "GET":
                return self.answer(200, {"number": int(parts[4]), "body": issue["body"]})
            if len(parts) == 5 and method == "PATCH":
                with state.lock:
                    issue["body"] = json.loads(body)["body"]
                return self.answer(200, {"number": int(parts[4]), "body": issue["body"]})
            if len(parts) == 6 and parts[5] == "comments" and method == "GET":
                return self.comments(owner, repo, int(parts[4]), issue, query)
            if len(parts) == 6 and parts[5] == "comments" and method == "POST":
                with state.lock:
                    issue["comments"].append(json.loads(body)["body"])
                return self.answer(201, {"id": len(issue["comments"]), "body": issue["comments"][-1]})
        if parts[3] == "contents" and len(parts) >= 5:
            return self.contents(state, method, (owner, repo, "/".join(parts[4:])), query, body)
        return self.answer(404, {"message": "Not Found"})

    def comments(self, owner, repo, number, issue, query):
        per_page = min(int(query.get("per_page", ["30"])[0]), 100)
        page = int(query.get("page", ["1"])[0])
        start = (page - 1) * per_page
        chosen = issue["comments"][start:start + per_page]
        headers = {}
        if start + per_page < len(issue["comments"]):
            repository = REPOSITORY_IDS.setdefault((owner, repo), 4000 + len(REPOSITORY_IDS))
            host = self.headers.get("Host")
            following = "https://%s/api/v3/repositories/%d/issues/%d/comments?per_page=%d&page=%d"
            headers["Link"] = ('<%s>; rel="next", <%s>; rel="last"' % (
                following % (host, repository, number, per_page, page + 1),
                following % (host, repository, number, per_page,
                             (len(issue["comments"]) + per_page - 1) // per_page)))
        return self.answer(200, [{"id": start + index + 1, "user": {"login": "octocat"},
                                  "created_at": "2026-01-01T00:00:%02dZ" % (index % 60),
                                  "body": text} for index, text in enumerate(chosen)], headers)

    def contents(self, state, method, key, query, body):
        with state.lock:
            current = state.files.get(key)
        if method == "GET":
            if current is None:
                return self.answer(404, {"message": "Not Found"})
            return self.answer(200, {"type": "file", "path": key[2], "sha": blob_sha(current),
                                     "content": base64.encodebytes(current).decode("ascii"),
                                     "encoding": "base64"})
        if method != "PUT":
            return self.answer(404, {"message": "Not Found"})
        fault = state.take_fault("upload")
        if fault:
            # Somebody else changed the file meanwhile.
            with state.lock:
                state.files[key] = (current or b"") + b"+changed"
            return self.fault(*fault)
        document = json.loads(body)
        given = document.get("sha")
        if (current is None) != (given is None) or (current is not None and given != blob_sha(current)):
            return self.answer(409, {"message": "%s does not match" % key[2]})
        data = base64.b64decode(document["content"])
        with state.lock:
            state.files[key] = data
        return self.answer(201 if current is None else 200,
                           {"content": {"path": key[2], "sha": blob_sha(data)},
                            "commit": {"sha": blob_sha(data + b"commit")}})


class Listener(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, state, context):
        self.state = state
        super().__init__(("127.0.0.1", 0), Handler)
        self.socket = context.wrap_socket(self.socket, server_side=True)


class FakeGithub:
    def __init__(self, work_dir, token, scopeless_token, board_items=253,
                 comment_counts=None):
        self.work_dir = work_dir
        self.state = State(token, scopeless_token, board_items,
                           comment_counts or {7: 130, 8: 301})
        self.listeners = []

    def start(self):
        os.makedirs(self.work_dir, exist_ok=True)
        fake_services.make_certificates(self.work_dir)
        for name in ("server", "unknown"):
            listener = Listener(self.state, fake_services.tls_context(self.work_dir, name))
            threading.Thread(target=listener.serve_forever, daemon=True).start()
            self.listeners.append(listener)
        self.host = "127.0.0.1:%d" % self.listeners[0].server_address[1]
        self.unknown_ca_host = "127.0.0.1:%d" % self.listeners[1].server_address[1]
        self.ca_file = os.path.join(self.work_dir, "ca.pem")

    def stop(self):
        for listener in self.listeners:
            listener.shutdown()
            listener.server_close()

    def arm(self, route, kind, count=1, reset_seconds=2):
        """The next `count` requests on `route` ("graphql", "read": REST GETs,
        "write": other REST calls, "upload": content PUTs) get FAULTS[kind]."""
        with self.state.lock:
            self.state.faults.append([route, kind, count, reset_seconds])

    def disarm(self):
        with self.state.lock:
            self.state.faults.clear()

    def log(self):
        with self.state.lock:
            return list(self.state.log)
