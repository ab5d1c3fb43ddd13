"""A fake Discord API and CDN, served by fake_services.py under /discord/.

Every path starts with /discord/<key>/, where <key> is chosen by each test:
state (clock, buckets, injected faults, counters) is kept per key, and the
fake services' request log files the requests under that key.

    /discord/K/setup?...            sets K's behaviour (any subset):
        bucket_limit=N              requests per bucket window (default 5)
        reset_after=S               the window's length in seconds (default 2.5)
        route_429=N                 the next N API requests get a route 429
        global_429=N                the next N API requests get a global 429
        retry_after=S               the retry_after of those 429s (default 0.75)
        unauthorized=1              every API request gets 401
        cdn=png|html|truncated      what the CDN answers (default png)
    /discord/K/advance?ms=N         moves K's clock on by N ms; K's clock only
                                    moves this way, so tests with a fake clock
                                    report their waits here and never wait
    /discord/K/stats                JSON: api_requests, cdn_requests, statuses
                                    (every API answer's status, in order)
    /discord/K/api/v10/users/ID
    /discord/K/api/v10/guilds/GUILD/members/search?query=Q&limit=N
    /discord/K/cdn/avatars/ID/HASH.png

The API wants "Authorization: Bot fake-discord-token" (401 otherwise) and
answers with X-RateLimit-Bucket, -Limit, -Remaining, -Reset-After; a request
on an empty bucket before its reset gets a 429, as Discord's would.

The guild GUILD_ID has MEMBER_COUNT members named member0000, member0001,
... and one named Alice; a search matches names that start with the query,
without regard to case, in the order the members joined, at most `limit`
(1 to 1000). Users are the guild's members. The CDN serves a small PNG made
here for every avatar.
"""

import collections
import json
import math
import struct
import threading
import urllib.parse
import zlib

TOKEN = "fake-discord-token"
GUILD_ID = "613425648685547541"
MEMBER_COUNT = 1200
MAX_KEYS = 1000
MAX_STATUSES = 5000

ALICE_ID = "80351110224678912"


def member_id(index):
    return str(900000000000000000 + index)


def make_members():
    members = []
    for index in range(MEMBER_COUNT):
        members.append({"id": member_id(index), "username": "member%04d" % index,
                        "avatar": "%032x" % (index * 7919) if index % 2 == 0 else None})
    members.insert(MEMBER_COUNT // 2, {"id": ALICE_ID, "username": "Alice", "avatar": "a_1f2e3d"})
    return members


MEMBERS = make_members()
USERS = {member["id"]: member for member in MEMBERS}


def png(width=16, height=16, rgb=(88, 101, 242)):
    """A PNG image of one colour."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    row = b"\x00" + bytes(rgb) * width
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


AVATAR_PNG = png()


class KeyState:
    def __init__(self):
        self.now_ms = 0
        self.bucket_limit = 5
        self.reset_after_ms = 2500
        self.route_429 = 0
        self.global_429 = 0
        self.retry_after = 0.75
        self.unauthorized = False
        self.cdn = "png"
        self.buckets = {}  # bucket id -> [remaining, reset_at_ms]
        self.api_requests = 0
        self.cdn_requests = 0
        self.statuses = []


_lock = threading.Lock()
_states = collections.OrderedDict()


def _state(key):
    """K's state (made on first use); the caller holds _lock."""
    state = _states.pop(key, None) or KeyState()
    _states[key] = state
    while len(_states) > MAX_KEYS:
        _states.popitem(last=False)
    return state


def key_of(path):
    """The test's key of a /discord/<key>/... path, or None."""
    parts = path.split("/")
    if len(parts) >= 3 and parts[1] == "discord" and parts[2]:
        return parts[2]
    return None


def answer(handler, url, query):
    """Answers one request whose path starts with /discord/."""
    param = lambda name, default=None: query.get(name, [default])[0]  # noqa: E731
    parts = url.path.split("/")
    key = key_of(url.path)
    if key is None:
        handler.send_json(404, {"message": "404: Not Found", "code": 0})
        return
    rest = [urllib.parse.unquote(part) for part in parts[3:]]
    with _lock:
        state = _state(key)
        if rest == ["setup"]:
            setup(state, param)
            handler.send_json(200, {"ok": True})
        elif rest == ["advance"]:
            state.now_ms += max(0, int(param("ms", "0")))
            handler.send_json(200, {"now_ms": state.now_ms})
        elif rest == ["stats"]:
            handler.send_json(200, {"api_requests": state.api_requests, "cdn_requests": state.cdn_requests,
                                    "statuses": state.statuses})
        elif rest[:2] == ["api", "v10"]:
            state.api_requests += 1
            status, body, headers = api(state, handler, rest[2:], param)
            if len(state.statuses) < MAX_STATUSES:
                state.statuses.append(status)
            handler.send_json(status, body, headers)
        elif rest[:2] == ["cdn", "avatars"] and len(rest) == 4 and rest[3].endswith(".png"):
            state.cdn_requests += 1
            cdn(state, handler)
        else:
            handler.send_json(404, {"message": "404: Not Found", "code": 0})


def setup(state, param):
    if param("bucket_limit") is not None:
        state.bucket_limit = max(1, int(param("bucket_limit")))
    if param("reset_after") is not None:
        state.reset_after_ms = max(1, int(round(float(param("reset_after")) * 1000)))
    if param("route_429") is not None:
        state.route_429 = int(param("route_429"))
    if param("global_429") is not None:
        state.global_429 = int(param("global_429"))
    if param("retry_after") is not None:
        state.retry_after = float(param("retry_after"))
    if param("unauthorized") is not None:
        state.unauthorized = param("unauthorized") == "1"
    if param("cdn") is not None:
        state.cdn = param("cdn")


def throttled(retry_after, is_global):
    body = {"message": "You are being rate limited.", "retry_after": retry_after, "global": is_global}
    headers = [("Retry-After", str(max(1, math.ceil(retry_after)))),
               ("X-RateLimit-Scope", "global" if is_global else "user")]
    if is_global:
        headers.append(("X-RateLimit-Global", "true"))
    return 429, body, headers


def api(state, handler, route, param):
    if state.unauthorized or handler.headers.get("Authorization") != "Bot " + TOKEN:
        return 401, {"message": "401: Unauthorized", "code": 0}, []
    if state.global_429 > 0:
        state.global_429 -= 1
        return throttled(state.retry_after, True)
    if state.route_429 > 0:
        state.route_429 -= 1
        return throttled(state.retry_after, False)

    if len(route) == 2 and route[0] == "users":
        bucket_id = "b0a1c2d3users"
    elif len(route) == 4 and route[0] == "guilds" and route[2:] == ["members", "search"]:
        bucket_id = "e4f5a6b7search:" + route[1]
    else:
        return 404, {"message": "404: Not Found", "code": 0}, []

    # The route's bucket: refilled at its reset, 429 when used up before it.
    bucket = state.buckets.get(bucket_id)
    if bucket is None or state.now_ms >= bucket[1]:
        bucket = [state.bucket_limit, state.now_ms + state.reset_after_ms]
        state.buckets[bucket_id] = bucket
    left_ms = bucket[1] - state.now_ms
    if bucket[0] <= 0:
        status, body, headers = throttled(left_ms / 1000.0, False)
        return status, body, headers + rate_headers(bucket_id.split(":")[0], state.bucket_limit, 0, left_ms)
    bucket[0] -= 1
    headers = rate_headers(bucket_id.split(":")[0], state.bucket_limit, bucket[0], left_ms)

    if route[0] == "users":
        user = USERS.get(route[1])
        if user is None:
            return 404, {"message": "Unknown User", "code": 10013}, headers
        return 200, user, headers
    if route[1] != GUILD_ID:
        return 404, {"message": "Unknown Guild", "code": 10004}, headers
    try:
        limit = int(param("limit", "1"))
    except ValueError:
        limit = 0
    query = param("query")
    if query is None or not 1 <= limit <= 1000:
        return 400, {"message": "Invalid Form Body", "code": 50035}, headers
    wanted = query.lower()
    found = [{"user": user, "nick": None, "roles": [], "joined_at": "2025-01-01T00:00:00.000000+00:00"}
             for user in MEMBERS if user["username"].lower().startswith(wanted)][:limit]
    return 200, found, headers


def rate_headers(bucket, limit, remaining, left_ms):
    return [("X-RateLimit-Bucket", bucket), ("X-RateLimit-Limit", str(limit)),
            ("X-RateLimit-Remaining", str(remaining)),
            ("X-RateLimit-Reset-After", "%.3f" % (left_ms / 1000.0))]


def cdn(state, handler):
    if state.cdn == "html":
        handler.send(200, b"<html><body>Temporarily unavailable</body></html>", content_type="text/html")
    elif state.cdn == "truncated":
        handler.send_response(200)
        handler.send_header("Content-Type", "image/png")
        handler.send_header("Content-Length", str(len(AVATAR_PNG)))
        handler.end_headers()
        handler.wfile.write(AVATAR_PNG[: len(AVATAR_PNG) // 2])
        handler.wfile.flush()
        handler.close_connection = True
    else:
        handler.send(200, AVATAR_PNG, content_type="image/png")
