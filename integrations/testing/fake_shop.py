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

GraphQL setup parameters (all optional):
    returns=R, return_lines=L     (default 45 and 30; at most 999 and 1000)
    rfos=F, deliveries=D          (default 12 and 12; at most 999 each)
    bad_status=N                  return N has a status the API does not have
    points=P, restore=S           the bucket (default 2000 and 100 per second; whole numbers)
    available=A                   the points at the start (default: P)
    throttled_http=C              the status of a throttled answer (default 200)
    unavailable=N                 the first N GraphQL requests get 503
"""

import base64
import collections
import json
import math
import re
import threading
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
    number = index + 1
    tags = ["fen-fold"] if number % 10 == 0 else []
    if number % 3 == 0:
        tags.append("VIP")
    return {
        "id": FIRST_ORDER_ID + index,
        "name": "#%d" % number,
        "customer": {"id": FIRST_CUSTOMER_ID + index % shop.customers, "first_name": "Ada",
                     "last_name": "Lane", "email": "c%d@example.test" % (index % shop.customers)},
        "fulfillment_status": "fulfilled" if number % 2 == 0 else None,
        "tags": ", ".join(tags),
    }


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
                   if str(FIRST_CUSTOMER_ID + index % shop.customers) == customer]
        make = lambda index: _order(shop, index)  # noqa: E731
    elif len(resource) == 3 and resource[0] == "orders" and resource[2] == "fulfillments.json":
        order = resource[1]
        known = order.isdigit() and FIRST_ORDER_ID <= int(order) < FIRST_ORDER_ID + shop.orders
        if not known:
            return _json(404, {"errors": "Not Found"}, served)
        listing, name = "fulfillments:" + order, "fulfillments"
        indices = range(shop.fulfillments)
        make = lambda number: {"id": int(order) * 10 + number, "order_id": int(order),  # noqa: E731
                               "status": "success",
                               "shipment_status": "in_transit" if number % 2 == 0 else None,
                               "line_items": [{"product_id": 7000 + number}]}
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
OPERATION = re.compile(r"\s*query\s+(\w+)")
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


OPERATIONS = {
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
