#!/usr/bin/env python3
"""A plain Python reader of a bulk JSONL file: json.loads line by line, the
same order fields as the library's reader (ids as REST ids, tags split,
statuses mapped). Prints one JSON object a line like bulk_jsonl.cpp.

    bulk_jsonl.py FILE ROUND
"""
import json
import sys
import time

STATUSES = {"FULFILLED": "fulfilled", "PARTIALLY_FULFILLED": "partial", "RESTOCKED": "restocked"}


def numeric(gid, kind):
    prefix = "gid://shopify/%s/" % kind
    if not isinstance(gid, str) or not gid.startswith(prefix):
        return None
    tail = gid[len(prefix):]
    if not tail.isdigit() or (len(tail) > 1 and tail[0] == "0") or int(tail) >= 2 ** 64:
        return None
    return str(int(tail))


def main():
    path, round_number = sys.argv[1], int(sys.argv[2])
    start = time.perf_counter()
    records = size = 0
    with open(path, "rb") as lines:
        for line in lines:
            order = json.loads(line)
            if not isinstance(order, dict):
                raise SystemExit("not an object")
            identifier = numeric(order.get("id"), "Order")
            if identifier is None:
                continue
            customer = order.get("customer") or {}
            customer_id = numeric(customer.get("id"), "Customer")
            email = (customer.get("defaultEmailAddress") or {}).get("emailAddress") or None
            tags = [piece.strip() for piece in ", ".join(t for t in order.get("tags", []) if isinstance(t, str)).split(",")]
            tags = [tag for tag in tags if tag]
            status = STATUSES.get(order.get("displayFulfillmentStatus"))
            records += 1
            size += (len(identifier) + len(customer_id or "") + len(tags) + len(customer.get("firstName") or "")
                     + len(customer.get("lastName") or "") + len(email or "") + len(status or "")
                     + len(order.get("name") or ""))
    seconds = time.perf_counter() - start
    print(json.dumps({"reader": "python_json_loads", "round": round_number, "seconds": round(seconds, 4),
                      "records": records, "bytes": size}), flush=True)


if __name__ == "__main__":
    main()
