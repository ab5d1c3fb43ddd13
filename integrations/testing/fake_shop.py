"""The fake shop inside fake_services.py: a shop's REST order listings.

Every shop lives under its own key, chosen by the test, so that tests running
at the same time share nothing:

    /shop/KEY/_setup?orders=N&...  (re)creates the shop; parameters below
    /shop/KEY/_advance?ms=N        moves the shop's simulated clock on
    /shop/KEY/_stats               JSON: requests, throttled, max_used,
                                   paged_with_extra_parameter, simulated_seconds
    /shop/KEY/admin/api/VERSION/orders.json?status=any&limit=L
    /shop/KEY/admin/api/VERSION/customers/ID/orders.json?status=any&limit=L
    /shop/KEY/admin/api/VERSION/orders/ID/fulfillments.json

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

Listings page with opaque page_info cursors in a Link header (rel="next",
and rel="previous" after the first page). A page_info URL that carries any
parameter besides page_info and limit is refused with 400, as the real API
does. Every listing request goes through a leaky bucket (size 40, leaking 2
per second of simulated time): its fill is reported in
X-Shopify-Shop-Api-Call-Limit ("used/40"); a request that finds it full gets
429 with `Retry-After: 2.0` and a text `errors` body. The simulated clock
moves only through _advance, so a test decides how much time passes.
"""

import base64
import collections
import json
import math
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
        self.now = 0.0          # simulated seconds
        self.used = 0.0         # bucket fill
        self.last = 0.0         # simulated time of the last leak
        self.refused = collections.Counter()
        self.stats = {"requests": 0, "throttled": 0, "max_used": 0, "paged_with_extra_parameter": 0}

    def leak(self):
        self.used = max(0.0, self.used - (self.now - self.last) * LEAK_PER_SECOND)
        self.last = self.now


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


def answer(method, url, query, headers):
    """(status, body bytes, extra headers) for a request under PREFIX."""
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
            shop.now += max(int(param("ms", "0")), 0) / 1000.0
            return _json(200, {"now": shop.now})
        if rest == "/_stats":
            return _json(200, dict(shop.stats, simulated_seconds=shop.now))
        return _listing(shop, key, method, url, query, headers, rest)


def _listing(shop, key, method, url, query, headers, rest):
    parts = rest.strip("/").split("/")
    # admin / api / VERSION / ...
    if len(parts) < 4 or parts[0] != "admin" or parts[1] != "api":
        return _json(404, {"errors": "Not Found"})
    version = parts[2]
    resource = parts[3:]
    if headers.get("X-Shopify-Access-Token") != shop.token:
        return _json(401, {"errors": "[API] Invalid API key or access token (unrecognized login or wrong password)"})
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
        return _json(shop.status, {"errors": {"base": ["refused by the test's setup"]}}, served)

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
        links.append('<%s>; rel="next"' % _absolute(headers, target))
    if offset > 0:
        previous = base + "?" + urllib.parse.urlencode({"limit": limit, "page_info": _cursor(listing, max(offset - limit, 0))})
        links.insert(0, '<%s>; rel="previous"' % _absolute(headers, previous))
    if links:
        served.append(("Link", ", ".join(links)))
    return _json(200, {name: page}, served)


def _absolute(headers, target):
    if "://" in target:
        return target
    return "http://%s%s" % (headers.get("Host", "127.0.0.1"), target)
