"""The fake shop inside fake_services.py: a shop's REST order listings and
its GraphQL endpoint for returns and reverse deliveries.

Every shop lives under its own key, chosen by the test, so that tests running
at the same time share nothing:

    /shop/KEY/_setup?orders=N&...  (re)creates the shop; parameters below
    /shop/KEY/_advance?ms=N        moves the shop's simulated clock on
    /shop/KEY/_stats               JSON: requests, throttled, max_used,
                                   paged_with_extra_parameter, simulated_seconds,
                                   graphql_requests, graphql_throttled,
                                   graphql_operations {name: count},
                                   points_available
    /shop/KEY/admin/api/VERSION/orders.json?status=any&limit=L
    /shop/KEY/admin/api/VERSION/customers/ID/orders.json?status=any&limit=L
    /shop/KEY/admin/api/VERSION/orders/ID/fulfillments.json
    POST /shop/KEY/admin/api/2026-01/graphql.json   (see "GraphQL" below)

Setup parameters (all optional):
    orders=N          orders with ids 1000001.. (at most 100000), listed in id order
    customers=C       orders belong to customers 501..500+C in turn (default 7)
    fulfillments=F    fulfilments per order (default 2)
    page_size=P       the largest page served, whatever `limit` asks (default 250)
    token=T           the access token the shop accepts (default shpat_fake)
    served_version=V  the version named in X-Shopify-API-Version (default: the
                      one asked for), as for a version the shop no longer serves
    storm=K           every distinct URL is refused K times with 429 first
    foreign_next=URL  the first page's next link points to URL instead
    status=S          every listing answers S with an `errors` object body
    echo_headers=1    that body also lists the request's headers, as a proxy
                      or gateway that echoes them might
    variety=1         orders and fulfilments of every kind the readers tell
                      apart: guests, customers without name or email, every
                      REST fulfillment_status, tags in other case or with
                      white space, tags the search finds but that are not the
                      tag, cancelled fulfilments and five shipment statuses
    line_items=L      line items per fulfilment (default 1)

Listings page with opaque page_info cursors in a Link header (rel="next",
and rel="previous" after the first page). A page_info URL that carries any
parameter besides page_info and limit is refused with 400, as the real API
does. Every listing request goes through a leaky bucket (size 40, leaking 2
per second of simulated time): its fill is reported in
X-Shopify-Shop-Api-Call-Limit ("used/40"); a request that finds it full gets
429 with `Retry-After: 2.0` and a text `errors` body. The simulated clock
moves only through _advance, so a test decides how much time passes.

GraphQL: the endpoint answers the library's documents, told apart by their
operation name (OrderReturnsPage, ReturnLineItemsPage,
ReverseFulfillmentOrdersPage, ReverseDeliveriesPage, and the single-page
ReturnsForOrder and ReverseDeliveryTracking), with the page sizes each
document asks for (`first: N`, at most 250) and opaque cursors checked
against their connection. The order gid://shopify/Order/1000001 has
`returns` returns (gid://shopify/Return/1.., "#1001-R1"..) of `return_lines`
lines each (line j has quantity j); return 1 is REQUESTED, 2 CANCELED, 3
CLOSED, the others OPEN. Every return has `rfos` reverse fulfilment orders
(id return*1000 + k; k = 2 is CLOSED, the others OPEN) of `deliveries`
deliveries each (id order*1000 + m; every fifth has no tracking number).
Other orders up to the REST `orders` count have no returns; unknown ids give
a null order or node.

Every answer carries extensions.cost: requestedQueryCost from the document's
page sizes (an object 1 point, a connection 2 plus its page size times its
node's cost), actualQueryCost from the elements returned, and the
throttleStatus of a point bucket that refills `restore` points per simulated
second up to `points`. A query needs its requested cost in the bucket and
takes its actual cost; without enough points it is answered with an errors
list holding code THROTTLED (HTTP 200, or `throttled_http`), and a requested
cost above 1000 with code MAX_COST_EXCEEDED.

Bulk operations: BulkOrdersRun (bulkOperationRunQuery) starts a run of the
orders document it is given (every order, customer_id:N, or tag:"X");
BulkOperationStatus (bulkOperation(id:)) shows it CREATED for the first
simulated second, RUNNING (objectCount growing) until `bulk_seconds`, then
as `bulk` says; BulkOperationCancel makes it CANCELING, then CANCELED a
second later. A completed run's JSONL (one order a line, as the GraphQL
documents read it) is served by the storage listener at
STORAGE_BASE/storage/KEY/N.jsonl, whole or by Range, without any token; its
requests are logged under the shop's key like every other. Failed and
cancelled runs have half the file at a partialDataUrl.

Bulk setup parameters (all optional):
    bulk=O            completed (default), failed, access_denied, timeout,
                      expired, canceled, stall (RUNNING for ever), or
                      completed_partial (COMPLETED with no errorCode and no
                      url, only half the file at a partialDataUrl: an answer
                      the shop should not give, which a proxy or a bug could)
    bulk_seconds=S    simulated seconds a run takes (default 3, at least 1)
    bulk_orders=N     the file holds N generated orders (at most 2000000)
                      instead of the shop's `orders`
    bulk_cut=B        the storage host has only the first B bytes of a file
                      (while fileSize announces all of it)
    bulk_bad_line=L   line L of the file is not JSON
    bulk_bad_id=L     line L's order id is over 64 bits (not a usable id)
    bulk_children=N   N lines attached to the first order follow it
    bulk_file_size=zero   a completed run says fileSize "0" beside its url
    bulk_object_count=N   a completed run says objectCount N (default: the
                      file's lines)
    bulk_cancel=hang  bulkOperationCancel is never answered (the request is
                      held for up to HOLD_SECONDS, then the connection closed)
    storage_status=C  the storage host answers every request with status C
    storage_range=ignore  the storage host answers every request with the
                      whole file (200), whatever Range asks for
    storage_short=N   a ranged answer (206) holds at most N bytes, and its
                      Content-Range says so
    storage_trickle=MS    answers go out 16 KiB at a time, one every MS ms
    storage_stall_after=B an answer stops after B bytes (for up to 30 s)
    storage_replace=1 after its first answer the file is replaced by one of
                      the same size with other content (its lines in reverse
                      order) and another ETag
    storage_if_range=ignore  If-Range is not looked at: a Range is answered
                      from the current file even when the ETag has changed
The storage host sends an ETag and Last-Modified with each file, and answers
a Range whose If-Range no longer matches with the whole current file (200).
    real_time=1       runs also move on with the wall clock (for the tool)

GraphQL setup parameters (all optional):
    returns=R, return_lines=L     (default 45 and 30; at most 999 and 1000)
    rfos=F, deliveries=D          (default 12 and 12; at most 999 each)
    bad_status=N                  return N has a status the API does not have
    points=P, restore=S           the bucket (default 2000 and 100 per second; whole numbers)
    available=A                   the points at the start (default: P)
    throttled_http=C              the status of a throttled answer (default 200)
    unavailable=N                 the first N GraphQL requests get 503
    endless_pages=1               the orders listings never end: past the
                                  last order every page is empty and has a
                                  next page with a new cursor
"""

import base64
import collections
import hashlib
import json
import math
import re
import threading
import time
import urllib.parse

PREFIX = "/shop/"
BUCKET_SIZE = 40
LEAK_PER_SECOND = 2.0
MAX_ORDERS = 100000
MAX_SHOPS = 1000
FIRST_ORDER_ID = 1000001
FIRST_CUSTOMER_ID = 501

THROTTLED_MESSAGE = ("Exceeded 2 calls per second for api client. "
                     "Reduce request rates to resume uninterrupted service.")

_lock = threading.Lock()
_shops = collections.OrderedDict()


class Shop:
    def __init__(self, param):
        self.orders = min(max(int(param("orders", "0")), 0), MAX_ORDERS)
        self.customers = max(int(param("customers", "7")), 1)
        self.fulfillments = min(max(int(param("fulfillments", "2")), 0), 1000)
        self.page_size = min(max(int(param("page_size", "250")), 1), 250)
        self.token = param("token", "shpat_fake")
        self.served_version = param("served_version")
        self.storm = min(max(int(param("storm", "0")), 0), 100)
        self.foreign_next = param("foreign_next")
        self.status = int(param("status", "0"))
        self.echo_headers = param("echo_headers") == "1"
        self.variety = param("variety") == "1"
        self.line_items = min(max(int(param("line_items", "1")), 0), 1000)
        # Bulk operations
        self.bulk_outcome = param("bulk", "completed")
        self.bulk_seconds = max(float(param("bulk_seconds", "3")), 1.0)
        bulk_orders = param("bulk_orders")
        self.bulk_orders = min(max(int(bulk_orders), 0), MAX_BULK_ORDERS) if bulk_orders else None
        cut = param("bulk_cut")
        self.bulk_cut = max(int(cut), 0) if cut else None
        self.bulk_bad_line = max(int(param("bulk_bad_line", "0")), 0)
        self.bulk_runs = {}
        self.bulk_cancel_hangs = param("bulk_cancel") == "hang"
        self.bulk_bad_id = max(int(param("bulk_bad_id", "0")), 0)
        self.bulk_children = min(max(int(param("bulk_children", "0")), 0), MAX_BULK_ORDERS)
        self.bulk_zero_size = param("bulk_file_size") == "zero"
        object_count = param("bulk_object_count")
        self.bulk_object_count = int(object_count) if object_count else None
        self.storage_ignores_range = param("storage_range") == "ignore"
        self.storage_status = int(param("storage_status", "0"))
        self.storage_short = max(int(param("storage_short", "0")), 0)
        self.storage_trickle = min(max(float(param("storage_trickle", "0")), 0.0), 1000.0) / 1000.0
        stall_after = param("storage_stall_after")
        self.storage_stall_after = max(int(stall_after), 0) if stall_after else None
        self.storage_replace = param("storage_replace") == "1"
        self.storage_if_range_ignored = param("storage_if_range") == "ignore"
        self.storage_answers = 0
        self.endless_pages = param("endless_pages") == "1"
        # real_time=1: bulk runs also move on with the wall clock (for the
        # command-line tool, whose clock is the real one).
        self.real_time = param("real_time") == "1"
        self.wall_start = time.monotonic()
        self.bulk_documents = []
        self.now = 0.0          # simulated seconds
        self.used = 0.0         # bucket fill
        self.last = 0.0         # simulated time of the last leak
        self.refused = collections.Counter()
        self.stats = {"requests": 0, "throttled": 0, "max_used": 0, "paged_with_extra_parameter": 0,
                      "graphql_requests": 0, "graphql_throttled": 0, "graphql_operations": {}}
        # GraphQL
        self.returns = min(max(int(param("returns", "45")), 0), 999)
        self.return_lines = min(max(int(param("return_lines", "30")), 0), 1000)
        self.rfos = min(max(int(param("rfos", "12")), 0), 999)
        self.deliveries = min(max(int(param("deliveries", "12")), 0), 999)
        self.bad_status = int(param("bad_status", "0"))
        # The point bucket is kept in thousandths of a point against whole
        # simulated milliseconds, so that a wait computed to the exact point
        # finds exactly those points and not a rounding error below them.
        self.points = max(int(param("points", "2000")), 1) * 1000
        self.restore = max(int(param("restore", "100")), 0)
        self.available = min(max(int(param("available", str(self.points // 1000))), 0) * 1000, self.points)
        self.now_ms = 0
        self.points_at = 0
        self.throttled_http = int(param("throttled_http", "200"))
        self.unavailable = min(max(int(param("unavailable", "0")), 0), 100)

    def bulk_ms(self):
        """The time bulk runs see: simulated, plus the wall clock's with real_time."""
        if self.real_time:
            return self.now_ms + int((time.monotonic() - self.wall_start) * 1000)
        return self.now_ms

    def leak(self):
        self.used = max(0.0, self.used - (self.now - self.last) * LEAK_PER_SECOND)
        self.last = self.now

    def refill(self):
        self.available = min(self.points, self.available + (self.now_ms - self.points_at) * self.restore)
        self.points_at = self.now_ms

    def throttle_status(self):
        return {"maximumAvailable": self.points / 1000.0, "currentlyAvailable": self.available / 1000.0,
                "restoreRate": float(self.restore)}


def key_of(path):
    """The shop key of a /shop/ path, for the request log; None otherwise."""
    if not path.startswith(PREFIX):
        return None
    return path[len(PREFIX):].split("/", 1)[0] or None


def _json(status, value, headers=()):
    return status, json.dumps(value).encode(), list(headers)


def _cursor(listing, offset):
    raw = json.dumps({"l": listing, "o": offset}, separators=(",", ":")).encode()
    return base64.urlsafe_b64encode(raw).decode().rstrip("=")


def _uncursor(text):
    try:
        padded = text + "=" * (-len(text) % 4)
        value = json.loads(base64.urlsafe_b64decode(padded.encode()))
        return value["l"], int(value["o"])
    except (ValueError, KeyError, TypeError):
        return None


def _order(shop, index):
    """One order as the REST listings write it; _graphql_order writes the
    same order as the GraphQL documents read it."""
    number = index + 1
    tags = ["fen-fold"] if number % 10 == 0 else []
    if number % 3 == 0:
        tags.append("VIP")
    customer = {"id": FIRST_CUSTOMER_ID + index % shop.customers, "first_name": "Ada",
                "last_name": "Lane", "email": "c%d@example.test" % (index % shop.customers)}
    status = "fulfilled" if number % 2 == 0 else None
    if shop.variety:
        # Tags the search finds but the tag rule does not keep (and the other
        # way round for case), statuses of every REST spelling, guests and
        # customers without a name or email.
        if number % 7 == 0:
            tags.append(" FEN-FOLD ")
        if number % 11 == 0:
            tags.append("fen-folded")
        if number % 5 == 0:
            status = "partial" if number % 2 else "restocked"
        if number % 13 == 0:
            customer = None
        elif number % 17 == 0:
            customer = {"id": customer["id"], "first_name": None, "last_name": "", "email": ""}
    return {
        "id": FIRST_ORDER_ID + index,
        "name": "#%d" % number,
        "customer": customer,
        "fulfillment_status": status,
        "tags": ", ".join(tags),
    }


def _customer_of(shop, index):
    """The customer id of order `index`; None for a guest's order."""
    customer = _order(shop, index)["customer"]
    return None if customer is None else customer["id"]


# REST's fulfillment_status of an order and the displayFulfillmentStatus the
# GraphQL API shows for it.
DISPLAY_FULFILLMENT_STATUS = {None: "UNFULFILLED", "fulfilled": "FULFILLED",
                              "partial": "PARTIALLY_FULFILLED", "restocked": "RESTOCKED"}


def _graphql_order(shop, index):
    rest = _order(shop, index)
    customer = rest["customer"]
    if customer is not None:
        email = customer["email"]
        customer = {"id": "gid://shopify/Customer/%d" % customer["id"], "firstName": customer["first_name"],
                    "lastName": customer["last_name"],
                    "defaultEmailAddress": {"emailAddress": email} if email else None}
    return {"id": "gid://shopify/Order/%d" % rest["id"], "name": rest["name"],
            "tags": [tag.strip() for tag in rest["tags"].split(",") if tag.strip()],
            "displayFulfillmentStatus": DISPLAY_FULFILLMENT_STATUS[rest["fulfillment_status"]],
            "customer": customer}


SHIPMENT_STATUSES = ["in_transit", None, "delivered", "out_for_delivery", "label_printed"]


def _fulfillment(shop, order, number):
    """Fulfilment `number` (0-based) of the order with REST id `order`, as REST writes it."""
    if shop.variety:
        status = "cancelled" if number % 4 == 3 else "success"
        shipment = SHIPMENT_STATUSES[(order + number) % len(SHIPMENT_STATUSES)]
    else:
        status = "success"
        shipment = "in_transit" if number % 2 == 0 else None
    return {"id": order * 10 + number, "order_id": order, "status": status, "shipment_status": shipment,
            "line_items": [{"product_id": 7000 + number + 1000 * line} for line in range(shop.line_items)]}


def answer(method, url, query, headers, body=b"", scheme="http"):
    """(status, body bytes, extra headers) for a request under PREFIX;
    `scheme` is the listener's, for the absolute next links."""
    param = lambda name, default=None: query.get(name, [default])[0]  # noqa: E731
    key = key_of(url.path)
    rest = url.path[len(PREFIX) + len(key or ""):]
    if key is None:
        return _json(404, {"errors": "Not Found"})
    with _lock:
        if rest == "/_setup":
            _shops.pop(key, None)
            _shops[key] = Shop(param)
            _shops[key].key = key
            while len(_shops) > MAX_SHOPS:
                _shops.popitem(last=False)
            return _json(200, {"ok": True})
        shop = _shops.get(key)
        if shop is None:
            return _json(404, {"errors": "Not Found"})
        if rest == "/_advance":
            shop.now_ms += max(int(param("ms", "0")), 0)
            shop.now = shop.now_ms / 1000.0
            return _json(200, {"now": shop.now})
        if rest == "/_stats":
            shop.refill()
            return _json(200, dict(shop.stats, simulated_seconds=shop.now, points_available=shop.available / 1000.0))
        return _listing(shop, key, method, url, query, headers, rest, body, scheme)


def _listing(shop, key, method, url, query, headers, rest, body, scheme):
    parts = rest.strip("/").split("/")
    # admin / api / VERSION / ...
    if len(parts) < 4 or parts[0] != "admin" or parts[1] != "api":
        return _json(404, {"errors": "Not Found"})
    version = parts[2]
    resource = parts[3:]
    if headers.get("X-Shopify-Access-Token") != shop.token:
        return _json(401, {"errors": "[API] Invalid API key or access token (unrecognized login or wrong password)"})
    if resource == ["graphql.json"]:
        return _graphql(shop, method, version, body)
    shop.stats["requests"] += 1
    served = [("X-Shopify-API-Version", shop.served_version or version)]

    if shop.storm and shop.refused[url.geturl()] < shop.storm:
        shop.refused[url.geturl()] += 1
        shop.stats["throttled"] += 1
        return _json(429, {"errors": THROTTLED_MESSAGE}, served + [("Retry-After", "2.0")])
    shop.leak()
    if shop.used + 1 > BUCKET_SIZE:
        shop.stats["throttled"] += 1
        return _json(429, {"errors": THROTTLED_MESSAGE}, served + [
            ("Retry-After", "2.0"), ("X-Shopify-Shop-Api-Call-Limit", "%d/%d" % (BUCKET_SIZE, BUCKET_SIZE))])
    shop.used += 1
    used = int(math.ceil(shop.used))
    shop.stats["max_used"] = max(shop.stats["max_used"], used)
    limit_header = ("X-Shopify-Shop-Api-Call-Limit", "%d/%d" % (used, BUCKET_SIZE))
    served.append(limit_header)

    if shop.status:
        errors = {"base": ["refused by the test's setup"]}
        if shop.echo_headers:
            errors["request"] = ["%s: %s" % (name, value) for name, value in headers.items()]
        return _json(shop.status, {"errors": errors}, served)

    if resource == ["orders.json"]:
        listing, name = "orders", "orders"
        indices, make = range(shop.orders), lambda index: _order(shop, index)  # noqa: E731
    elif len(resource) == 3 and resource[0] == "customers" and resource[2] == "orders.json":
        customer = resource[1]
        listing, name = "customer:" + customer, "orders"
        indices = [index for index in range(shop.orders)
                   if str(_customer_of(shop, index)) == customer]
        make = lambda index: _order(shop, index)  # noqa: E731
    elif len(resource) == 3 and resource[0] == "orders" and resource[2] == "fulfillments.json":
        order = resource[1]
        known = order.isdigit() and FIRST_ORDER_ID <= int(order) < FIRST_ORDER_ID + shop.orders
        if not known:
            return _json(404, {"errors": "Not Found"}, served)
        listing, name = "fulfillments:" + order, "fulfillments"
        indices = range(shop.fulfillments)
        make = lambda number: _fulfillment(shop, int(order), number)  # noqa: E731
    else:
        return _json(404, {"errors": "Not Found"}, served)

    limit = min(max(int(query.get("limit", ["50"])[0]), 1), 250, shop.page_size)
    offset = 0
    if "page_info" in query:
        extra = sorted(set(query) - {"page_info", "limit"})
        if extra:
            shop.stats["paged_with_extra_parameter"] += 1
            return _json(400, {"errors": {"page_info": [
                "Invalid value. Parameters other than limit and fields are not allowed with page_info: "
                + ", ".join(extra)]}}, served)
        decoded = _uncursor(query["page_info"][0])
        if decoded is None or decoded[0] != listing:
            return _json(400, {"errors": {"page_info": ["Invalid value."]}}, served)
        offset = decoded[1]
    page = [make(index) for index in indices[offset:offset + limit]]
    links = []
    base = url.path
    if offset + limit < len(indices):
        target = shop.foreign_next if (shop.foreign_next and offset == 0) else (
            base + "?" + urllib.parse.urlencode({"limit": limit, "page_info": _cursor(listing, offset + limit)}))
        links.append('<%s>; rel="next"' % _absolute(headers, target, scheme))
    if offset > 0:
        previous = base + "?" + urllib.parse.urlencode({"limit": limit, "page_info": _cursor(listing, max(offset - limit, 0))})
        links.insert(0, '<%s>; rel="previous"' % _absolute(headers, previous, scheme))
    if links:
        served.append(("Link", ", ".join(links)))
    return _json(200, {name: page}, served)


def _absolute(headers, target, scheme):
    if "://" in target:
        return target
    return "%s://%s%s" % (scheme, headers.get("Host", "127.0.0.1"), target)


# -- GraphQL ---------------------------------------------------------------

GRAPHQL_VERSION = "2026-01"
MAX_QUERY_COST = 1000
MAX_PAGE_SIZE = 250
OPERATION = re.compile(r"\s*(?:query|mutation)\s+(\w+)")
PAGE_SIZE = re.compile(r"(\w+)\(first:\s*(\d+)")
DELIVERY_COST = 3  # the delivery, its deliverable and its tracking


class GraphqlFailure(Exception):
    def __init__(self, message, code):
        super().__init__(message)
        self.message = message
        self.code = code


def _gid(value, kind):
    """The number of a global id of `kind`; None for anything else."""
    prefix = "gid://shopify/%s/" % kind
    if not isinstance(value, str) or not value.startswith(prefix) or not value[len(prefix):].isdigit():
        return None
    return int(value[len(prefix):])


def _page(connection, count, first, after):
    """(range of element indices, pageInfo) of one page of a connection."""
    offset = 0
    if after is not None:
        decoded = _uncursor(after) if isinstance(after, str) else None
        if decoded is None or decoded[0] != connection or not 0 <= decoded[1] <= count:
            raise GraphqlFailure("Invalid cursor for the connection", "BAD_CURSOR")
        offset = decoded[1]
    end = min(offset + first, count)
    info = {"hasNextPage": end < count, "endCursor": _cursor(connection, end) if end > offset else None}
    return range(offset, end), info


def _return_status(shop, number):
    if number == shop.bad_status:
        return "ON_HOLD"
    return {1: "REQUESTED", 2: "CANCELED", 3: "CLOSED"}.get(number, "OPEN")


def _delivery(delivery_id, position):
    tracking = None if position % 5 == 0 else {"number": "TRK%d" % delivery_id}
    return {"id": "gid://shopify/ReverseDelivery/%d" % delivery_id, "deliverable": {"tracking": tracking}}


def _with_page_info(connection, info, paged):
    if paged:
        connection["pageInfo"] = info
    return connection


def _deliveries(shop, order_id, first, after, paged):
    """(connection, actual cost) of a reverse fulfilment order's deliveries."""
    indices, info = _page("deliveries:%d" % order_id, shop.deliveries, first, after)
    nodes = [_delivery(order_id * 1000 + index + 1, index + 1) for index in indices]
    return _with_page_info({"nodes": nodes}, info, paged), 2 + DELIVERY_COST * len(nodes)


def _rfo_status(number):
    return "CLOSED" if number % 1000 == 2 else "OPEN"


def _op_returns(shop, variables, sizes, paged):
    returns_first, lines_first = sizes["returns"], sizes["returnLineItems"]
    requested = 1 + 2 + returns_first * (1 + 2 + lines_first)
    order = _gid(variables.get("orderId"), "Order")
    if order is None or not FIRST_ORDER_ID <= order < FIRST_ORDER_ID + max(shop.orders, 1):
        return {"order": None}, requested, 1
    count = shop.returns if order == FIRST_ORDER_ID else 0
    indices, info = _page("returns:%d" % order, count, returns_first, variables.get("after"))
    nodes, actual = [], 1 + 2
    for index in indices:
        number = index + 1
        lines, lines_info = _page("lines:%d" % number, shop.return_lines, lines_first, None)
        nodes.append({
            "id": "gid://shopify/Return/%d" % number,
            "name": "#1001-R%d" % number,
            "status": _return_status(shop, number),
            "returnLineItems": _with_page_info({"nodes": [{"quantity": line + 1} for line in lines]},
                                               lines_info, paged),
        })
        actual += 1 + 2 + len(lines)
    return {"order": {"returns": _with_page_info({"nodes": nodes}, info, paged)}}, requested, actual


def _op_return_lines(shop, variables, sizes, paged):
    first = sizes["returnLineItems"]
    requested = 1 + 2 + first
    number = _gid(variables.get("returnId"), "Return")
    if number is None or not 1 <= number <= shop.returns:
        return {"node": None}, requested, 1
    lines, info = _page("lines:%d" % number, shop.return_lines, first, variables.get("after"))
    connection = _with_page_info({"nodes": [{"quantity": line + 1} for line in lines]}, info, paged)
    return {"node": {"returnLineItems": connection}}, requested, 1 + 2 + len(lines)


def _op_rfos(shop, variables, sizes, paged):
    rfos_first, deliveries_first = sizes["reverseFulfillmentOrders"], sizes["reverseDeliveries"]
    requested = 1 + 2 + rfos_first * (1 + 2 + DELIVERY_COST * deliveries_first)
    number = _gid(variables.get("returnId"), "Return")
    if number is None or not 1 <= number <= shop.returns:
        return {"node": None}, requested, 1
    indices, info = _page("rfos:%d" % number, shop.rfos, rfos_first, variables.get("after"))
    nodes, actual = [], 1 + 2
    for index in indices:
        order_id = number * 1000 + index + 1
        deliveries, cost = _deliveries(shop, order_id, deliveries_first, None, paged)
        node = {"status": _rfo_status(order_id), "reverseDeliveries": deliveries}
        if paged:
            node["id"] = "gid://shopify/ReverseFulfillmentOrder/%d" % order_id
        nodes.append(node)
        actual += 1 + cost
    connection = _with_page_info({"nodes": nodes}, info, paged)
    return {"node": {"reverseFulfillmentOrders": connection}}, requested, actual


def _op_deliveries(shop, variables, sizes, paged):
    first = sizes["reverseDeliveries"]
    requested = 1 + 2 + DELIVERY_COST * first
    order_id = _gid(variables.get("reverseFulfillmentOrderId"), "ReverseFulfillmentOrder")
    if order_id is None or not 1 <= order_id // 1000 <= shop.returns or not 1 <= order_id % 1000 <= shop.rfos:
        return {"node": None}, requested, 1
    deliveries, cost = _deliveries(shop, order_id, first, variables.get("after"), paged)
    return {"node": {"status": _rfo_status(order_id), "reverseDeliveries": deliveries}}, requested, 1 + cost


ORDER_COST = 3  # the order, its customer and the customer's email address
SEARCH = re.compile(r'^tag:"((?:[^"\\]|\\.)*)"$')


def _search(shop, text):
    """The order indices a search text finds. Like the shop's own search it is
    a first cut: tag:"X" finds every order with a tag that contains X in any
    letter case, so the client still has to keep only the tag itself."""
    if text is None:
        return range(shop.orders)
    found = SEARCH.match(text) if isinstance(text, str) else None
    if found is None:
        raise GraphqlFailure("This fake shop searches only tag:\"...\"", "BAD_SEARCH")
    wanted = re.sub(r"\\(.)", r"\1", found.group(1)).lower()
    return [index for index in range(shop.orders)
            if any(wanted in tag.lower() for tag in _order(shop, index)["tags"].split(","))]


def _orders_connection(shop, listing, indices, first, after):
    if shop.endless_pages and isinstance(after, str):
        decoded = _uncursor(after)
        if decoded is not None and decoded[0] == listing and decoded[1] >= len(indices):
            # Past the end: nothing, and yet a next page.
            return {"pageInfo": {"hasNextPage": True, "endCursor": _cursor(listing, decoded[1] + 1)},
                    "nodes": []}, 2
    page, info = _page(listing, len(indices), first, after)
    if shop.endless_pages and not info["hasNextPage"]:
        info = {"hasNextPage": True, "endCursor": _cursor(listing, len(indices))}
    nodes = [_graphql_order(shop, indices[position]) for position in page]
    return {"pageInfo": info, "nodes": nodes}, 2 + ORDER_COST * len(nodes)


def _op_orders(shop, variables, sizes, paged):
    first = sizes["orders"]
    requested = 2 + ORDER_COST * first
    text = variables.get("query")
    indices = list(_search(shop, text))
    connection, actual = _orders_connection(shop, "orders:%s" % text, indices, first, variables.get("after"))
    return {"orders": connection}, requested, actual


def _op_customer_orders(shop, variables, sizes, paged):
    first = sizes["orders"]
    requested = 1 + 2 + ORDER_COST * first
    customer = _gid(variables.get("customerId"), "Customer")
    if customer is None or not FIRST_CUSTOMER_ID <= customer < FIRST_CUSTOMER_ID + shop.customers:
        return {"customer": None}, requested, 1
    indices = [index for index in range(shop.orders) if _customer_of(shop, index) == customer]
    connection, actual = _orders_connection(shop, "customer:%d" % customer, indices, first, variables.get("after"))
    return {"customer": {"orders": connection}}, requested, 1 + actual


def _line_items(shop, fulfillment, first, after):
    order, number = divmod(fulfillment, 10)
    page, info = _page("lines:f%d" % fulfillment, shop.line_items, first, after)
    nodes = [{"lineItem": {"product": {"id": "gid://shopify/Product/%d" % (7000 + number + 1000 * line)}}}
             for line in page]
    return {"pageInfo": info, "nodes": nodes}, 2 + 2 * len(nodes)


def _op_fulfillments(shop, variables, sizes, paged):
    first, lines_first = sizes["fulfillments"], sizes["fulfillmentLineItems"]
    requested = 1 + first * (1 + (2 + sizes["events"]) + 2 + 2 * lines_first)
    order = _gid(variables.get("orderId"), "Order")
    if order is None or not FIRST_ORDER_ID <= order < FIRST_ORDER_ID + shop.orders:
        return {"order": None}, requested, 1
    nodes, actual = [], 1
    for number in range(min(shop.fulfillments, first)):
        rest = _fulfillment(shop, order, number)
        shipment = rest["shipment_status"]
        lines, cost = _line_items(shop, rest["id"], lines_first, None)
        nodes.append({"id": "gid://shopify/Fulfillment/%d" % rest["id"], "status": rest["status"].upper(),
                      "events": {"nodes": [{"status": shipment.upper()}] if shipment else []},
                      "fulfillmentLineItems": lines})
        actual += 1 + 3 + cost
    return {"order": {"id": "gid://shopify/Order/%d" % order, "fulfillments": nodes}}, requested, actual


def _op_fulfillment_lines(shop, variables, sizes, paged):
    first = sizes["fulfillmentLineItems"]
    requested = 1 + 2 + 2 * first
    fulfillment = _gid(variables.get("fulfillmentId"), "Fulfillment")
    if fulfillment is None or not FIRST_ORDER_ID <= fulfillment // 10 < FIRST_ORDER_ID + shop.orders \
            or fulfillment % 10 >= shop.fulfillments:
        return {"node": None}, requested, 1
    lines, cost = _line_items(shop, fulfillment, first, variables.get("after"))
    return {"node": {"fulfillmentLineItems": lines}}, requested, 1 + cost


# -- Bulk operations ---------------------------------------------------------

BULK_SEARCH = re.compile(r'orders\(query:\s*"((?:[^"\\]|\\.)*)"\)')
MAX_BULK_ORDERS = 2000000
# Set by fake_services.py: the base URL of the listener that stands for the
# storage host the files are served from.
STORAGE_BASE = None


class BulkRun:
    def __init__(self, shop, number, search):
        self.number = number
        self.id = "gid://shopify/BulkOperation/%d" % number
        self.search = search
        self.started_ms = shop.bulk_ms()
        self.cancel_requested_ms = None
        self.content = None  # the file, made when the run completes

    def elapsed(self, shop):
        return (shop.bulk_ms() - self.started_ms) / 1000.0


def _bulk_indices(shop, search):
    count = shop.bulk_orders if shop.bulk_orders is not None else shop.orders
    if search is None:
        return range(count)
    if search.startswith("customer_id:") and search[len("customer_id:"):].isdigit():
        customer = int(search[len("customer_id:"):])
        return [index for index in range(count) if _customer_of(shop, index) == customer]
    return _search(shop, search)


def _bulk_content(shop, run):
    """The run's JSONL: one order a line, as the orders document selects it."""
    if run.content is None:
        indices = _bulk_indices(shop, run.search)
        if shop.bulk_orders is not None and run.search is None:
            # A large generated file: build it a line at a time without keeping the orders.
            run.content = b"".join(json.dumps(_graphql_order(shop, index), separators=(",", ":")).encode() + b"\n"
                                   for index in indices)
        else:
            run.content = b"".join(json.dumps(_graphql_order(shop, index)).encode() + b"\n" for index in indices)
        if shop.bulk_children and run.content:
            first, rest = run.content.split(b"\n", 1)
            parent = json.loads(first)["id"]
            children = b"".join(b'{"id":"gid://shopify/LineItem/%d","__parentId":"%s"}\n' % (number, parent.encode())
                                for number in range(1, shop.bulk_children + 1))
            run.content = first + b"\n" + children + rest
        if shop.bulk_bad_id:
            lines = run.content.split(b"\n")
            if len(lines) >= shop.bulk_bad_id:
                line = json.loads(lines[shop.bulk_bad_id - 1])
                line["id"] = "gid://shopify/Order/99999999999999999999"
                lines[shop.bulk_bad_id - 1] = json.dumps(line).encode()
                run.content = b"\n".join(lines)
        if shop.bulk_bad_line:
            lines = run.content.split(b"\n")
            if len(lines) >= shop.bulk_bad_line:
                lines[shop.bulk_bad_line - 1] = b'{"id": "gid://shopify/Order/1", "name": '
                run.content = b"\n".join(lines)
    return run.content


def _bulk_state(shop, run):
    """The operation as bulkOperation(id:) shows it now."""
    elapsed = run.elapsed(shop)
    seconds = shop.bulk_seconds
    node = {"id": run.id, "errorCode": None, "objectCount": "0", "fileSize": None, "url": None,
            "partialDataUrl": None}
    storage = "%s/storage/%s/%d" % (STORAGE_BASE, shop.key, run.number)
    if run.cancel_requested_ms is not None:
        since = (shop.bulk_ms() - run.cancel_requested_ms) / 1000.0
        node["status"] = "CANCELING" if since < 1 else "CANCELED"
        return node
    if elapsed < 1:
        node["status"] = "CREATED"
        return node
    total = len(_bulk_indices(shop, run.search))
    if elapsed < seconds:
        node["status"] = "RUNNING"
        node["objectCount"] = str(int(total * (elapsed / seconds)))
        return node
    outcome = shop.bulk_outcome
    if outcome == "completed":
        node["status"] = "COMPLETED"
        node["objectCount"] = str(total)
        if total:
            content = _bulk_content(shop, run)
            node["objectCount"] = str(content.count(b"\n"))
            node["fileSize"] = "0" if shop.bulk_zero_size else str(len(content))
            node["url"] = storage + ".jsonl"
        if shop.bulk_object_count is not None:
            node["objectCount"] = str(shop.bulk_object_count)
        return node
    if outcome == "stall":
        node["status"] = "RUNNING"
        node["objectCount"] = str(total // 2)
        return node
    node["objectCount"] = str(total // 2)
    node["partialDataUrl"] = storage + "-partial.jsonl"
    if outcome == "expired":
        node["status"] = "EXPIRED"
        node["partialDataUrl"] = None
    elif outcome == "completed_partial":
        node["status"] = "COMPLETED"
    elif outcome == "canceled":
        node["status"] = "CANCELED"
    else:
        node["status"] = "FAILED"
        node["errorCode"] = {"access_denied": "ACCESS_DENIED", "timeout": "TIMEOUT"}.get(
            outcome, "INTERNAL_SERVER_ERROR")
    return node


def _op_bulk_run(shop, variables, sizes, paged):
    document = variables.get("query")
    if not isinstance(document, str) or "orders" not in document:
        raise GraphqlFailure("Invalid bulk query", "BAD_DOCUMENT")
    found = BULK_SEARCH.search(document)
    search = re.sub(r"\\(.)", r"\1", found.group(1)) if found else None
    shop.stats["bulk_runs"] = shop.stats.get("bulk_runs", 0) + 1
    shop.bulk_documents.append(document)
    number = len(shop.bulk_runs) + 1
    run = BulkRun(shop, number, search)
    shop.bulk_runs[run.id] = run
    return {"bulkOperationRunQuery": {"bulkOperation": {"id": run.id, "status": "CREATED"},
                                      "userErrors": []}}, 10, 10


def _op_bulk_status(shop, variables, sizes, paged):
    run = shop.bulk_runs.get(variables.get("id"))
    shop.stats["bulk_polls"] = shop.stats.get("bulk_polls", 0) + 1
    shop.stats.setdefault("bulk_poll_times", []).append(shop.now_ms)
    if run is None:
        return {"bulkOperation": None}, 1, 1
    return {"bulkOperation": _bulk_state(shop, run)}, 1, 1


class Hold(Exception):
    """Raised by an operation whose request is never answered: the server
    holds it (outside the shops' lock) and then closes the connection."""


# How long a request that is never answered is held.
HOLD_SECONDS = 20


def _op_bulk_cancel(shop, variables, sizes, paged):
    run = shop.bulk_runs.get(variables.get("id"))
    shop.stats["bulk_cancels"] = shop.stats.get("bulk_cancels", 0) + 1
    if shop.bulk_cancel_hangs:
        raise Hold()
    if run is None:
        return {"bulkOperationCancel": {"bulkOperation": None,
                                        "userErrors": [{"field": ["id"], "message": "not found"}]}}, 10, 10
    if run.cancel_requested_ms is None:
        run.cancel_requested_ms = shop.bulk_ms()
    return {"bulkOperationCancel": {"bulkOperation": {"id": run.id, "status": "CANCELING"},
                                    "userErrors": []}}, 10, 10


def storage_key_of(path):
    if not path.startswith("/storage/"):
        return None
    return path[len("/storage/"):].split("/", 1)[0] or None


def storage(method, url, headers):
    """(status, body, extra headers) of the storage host: a run's file, in
    whole or by Range (bytes=A-B), with no token needed or looked at."""
    parts = url.path[len("/storage/"):].split("/")
    if len(parts) != 2:
        return _json(404, {"error": "no such file"})
    key, name = parts
    with _lock:
        shop = _shops.get(key)
        found = re.match(r"^(\d+)(-partial)?\.jsonl$", name)
        run = shop.bulk_runs.get("gid://shopify/BulkOperation/%s" % found.group(1)) if shop and found else None
        if run is None:
            return _json(404, {"error": "no such file"})
        if shop.storage_status:
            return _json(shop.storage_status, {"error": "refused by the storage host"})
        content = _bulk_content(shop, run)
        if found.group(2):
            content = content[:len(content) // 2]
        if shop.bulk_cut is not None:
            content = content[:shop.bulk_cut]
        version = 1
        if shop.storage_replace and shop.storage_answers > 0:
            # Same size, other content: the lines in reverse order.
            lines = content.split(b"\n")
            ends = content.endswith(b"\n")
            lines = lines[:-1] if ends else lines
            content = b"\n".join(reversed(lines)) + (b"\n" if ends else b"")
            version = 2
        shop.storage_answers += 1
        short = shop.storage_short
        ignores_range = shop.storage_ignores_range
        ignores_if_range = shop.storage_if_range_ignored
    tag = '"%s-%d"' % (hashlib.sha1(content).hexdigest()[:16], version)
    modified = "Mon, 14 Dec 2026 0%d:00:00 GMT" % version
    validators = [("ETag", tag), ("Last-Modified", modified)]
    wanted = headers.get("Range")
    if_range = headers.get("If-Range")
    changed = if_range is not None and if_range not in (tag, modified)
    if wanted is None or ignores_range or (changed and not ignores_if_range):
        return 200, content, validators
    ranged = re.match(r"^bytes=(\d+)-(\d*)$", wanted)
    if ranged is None:
        return 400, b"bad range", []
    first = int(ranged.group(1))
    last = int(ranged.group(2)) if ranged.group(2) else len(content) - 1
    if first >= len(content):
        return 416, b"", [("Content-Range", "bytes */%d" % len(content))]
    last = min(last, len(content) - 1)
    if short:
        last = min(last, first + short - 1)
    return 206, content[first:last + 1], [("Content-Range", "bytes %d-%d/%d" % (first, last, len(content)))] + validators


def storage_pace(url):
    """(seconds between 16 KiB pieces, bytes after which an answer stalls)
    for the storage file at `url`."""
    key = storage_key_of(url.path)
    with _lock:
        shop = _shops.get(key) if key else None
        if shop is None:
            return 0.0, None
        return shop.storage_trickle, shop.storage_stall_after


OPERATIONS = {
    "BulkOrdersRun": (_op_bulk_run, True),
    "BulkOperationStatus": (_op_bulk_status, True),
    "BulkOperationCancel": (_op_bulk_cancel, True),
    "OrdersPage": (_op_orders, True),
    "CustomerOrdersPage": (_op_customer_orders, True),
    "OrderFulfillments": (_op_fulfillments, True),
    "FulfillmentLineItemsPage": (_op_fulfillment_lines, True),
    "OrderReturnsPage": (_op_returns, True),
    "ReturnsForOrder": (_op_returns, False),
    "ReturnLineItemsPage": (_op_return_lines, True),
    "ReverseFulfillmentOrdersPage": (_op_rfos, True),
    "ReverseDeliveryTracking": (_op_rfos, False),
    "ReverseDeliveriesPage": (_op_deliveries, True),
}


def _graphql_error(message, code, cost=None, status=200):
    body = {"errors": [{"message": message, "extensions": {"code": code}}]}
    if cost is not None:
        body["extensions"] = {"cost": cost}
    return _json(status, body)


def _graphql(shop, method, version, body):
    shop.stats["graphql_requests"] += 1
    if version != GRAPHQL_VERSION:
        return _json(404, {"errors": "Not Found"})
    if method != "POST":
        return _json(405, {"errors": "Method Not Allowed"})
    if shop.unavailable > 0:
        shop.unavailable -= 1
        return _json(503, {"errors": "Service Unavailable"})
    try:
        request = json.loads(body.decode("utf-8"))
        document = request["query"]
        variables = request.get("variables") or {}
        if not isinstance(document, str) or not isinstance(variables, dict):
            raise ValueError
    except (ValueError, KeyError, TypeError, UnicodeDecodeError):
        return _json(400, {"errors": {"query": "Required parameter missing or invalid"}})
    operation = OPERATION.match(document)
    name = operation.group(1) if operation else None
    if name not in OPERATIONS:
        return _graphql_error("No operation of this fake shop is named %s" % name, "UNKNOWN_OPERATION")
    operations = shop.stats["graphql_operations"]
    operations[name] = operations.get(name, 0) + 1
    sizes = {field: int(size) for field, size in PAGE_SIZE.findall(document)}
    if any(size > MAX_PAGE_SIZE for size in sizes.values()):
        return _graphql_error("A connection asks for more than %d elements" % MAX_PAGE_SIZE, "BAD_PAGE_SIZE")
    handler, paged = OPERATIONS[name]
    shop.refill()
    status = shop.throttle_status()
    try:
        data, requested, actual = handler(shop, variables, sizes, paged)
    except KeyError as missing:
        return _graphql_error("The document has no page size for %s" % missing, "BAD_DOCUMENT")
    except GraphqlFailure as failure:
        return _graphql_error(failure.message, failure.code)
    if requested > MAX_QUERY_COST:
        return _graphql_error(
            "Query cost is %d, which exceeds the single query max cost limit (%d)." % (requested, MAX_QUERY_COST),
            "MAX_COST_EXCEEDED",
            {"requestedQueryCost": requested, "actualQueryCost": None, "throttleStatus": status})
    if shop.available < requested * 1000:
        shop.stats["graphql_throttled"] += 1
        return _graphql_error("Throttled", "THROTTLED",
                              {"requestedQueryCost": requested, "actualQueryCost": None, "throttleStatus": status},
                              shop.throttled_http)
    shop.available -= actual * 1000
    status = shop.throttle_status()
    return _json(200, {"data": data, "extensions": {"cost": {
        "requestedQueryCost": requested, "actualQueryCost": actual, "throttleStatus": status}}})
