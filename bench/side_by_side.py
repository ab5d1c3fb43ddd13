#!/usr/bin/env python3
"""The extractions the library does, written plainly with the standard json module.

    side_by_side.py DIR PATH CALLS    reads DIR/PATH.json (or DIR/board/*.json),
                                      extracts the records CALLS times and prints
                                      "<checksum> <CPU seconds per call>"
    side_by_side.py --peak FILE       the orders listing in FILE once; prints the
                                      peak resident memory above the text, the
                                      orders read and the resident memory after
                                      the read against before it, in bytes

The checksum is FNV-1a (64 bits) of the records written as the benchmark
driver writes them (see side_by_side.cpp): fields ended by 0x1f, list items by
0x1d, records by 0x1e.
"""

import json
import os
import sys
import time

FNV_OFFSET = 0xCBF29CE484222325
FNV_PRIME = 0x100000001B3
MASK = (1 << 64) - 1


def fnv(data, value=FNV_OFFSET):
    for byte in data:
        value = ((value ^ byte) * FNV_PRIME) & MASK
    return value


def numeric_id(value):
    if type(value) is int and 0 <= value < (1 << 64):
        return str(value)
    return None


def split_tags(text):
    return [piece.strip() for piece in text.split(",") if piece.strip()]


def orders(text):
    document = json.loads(text)
    found = []
    listing = document.get("orders") if isinstance(document, dict) else None
    for order in listing if isinstance(listing, list) else []:
        if not isinstance(order, dict):
            continue
        order_id = numeric_id(order.get("id"))
        if order_id is None:
            continue
        customer = order.get("customer")
        customer_id = numeric_id(customer.get("id")) if isinstance(customer, dict) else None
        tags = order.get("tags")
        found.append([order_id, customer_id or "", split_tags(tags if isinstance(tags, str) else "")])
    return found


def text_or_none(value):
    return value if isinstance(value, str) else None


def tagged_orders(text):
    document = json.loads(text)
    found = []
    listing = document.get("orders") if isinstance(document, dict) else None
    for order in listing if isinstance(listing, list) else []:
        if not isinstance(order, dict):
            continue
        order_id = numeric_id(order.get("id"))
        if order_id is None:
            continue
        customer = order.get("customer")
        customer = customer if isinstance(customer, dict) else {}
        customer_id = numeric_id(customer.get("id"))
        if customer_id is None:
            continue
        tags = order.get("tags")
        found.append([order_id, text_or_none(order.get("name")) or "", customer_id,
                      text_or_none(customer.get("first_name")) or "",
                      text_or_none(customer.get("last_name")) or "",
                      text_or_none(customer.get("email")) or "",
                      text_or_none(order.get("fulfillment_status")) or "",
                      split_tags(tags if isinstance(tags, str) else "")])
    return found


ORDER_ID = "5000000007919"


def product_id_text(value):
    if type(value) is int:
        return str(value)
    if type(value) is float:
        return json.dumps(value)
    return text_or_none(value)


def fulfillments(text):
    document = json.loads(text)
    found = []
    listing = document.get("fulfillments") if isinstance(document, dict) else None
    for element in listing if isinstance(listing, list) else []:
        if not isinstance(element, dict) or not isinstance(element.get("status"), str):
            continue
        items = element.get("line_items")
        product_ids = []
        for item in items if isinstance(items, list) else []:
            product_id = product_id_text(item.get("product_id")) if isinstance(item, dict) else None
            if product_id is not None:
                product_ids.append(product_id)
        found.append([ORDER_ID, element["status"],
                      text_or_none(element.get("shipment_status")) or "", product_ids])
    return found


def user(text):
    document = json.loads(text)
    if not isinstance(document, dict):
        return []
    user_id, name = document.get("id"), document.get("username")
    if not isinstance(user_id, str) or not isinstance(name, str):
        return []
    avatar = document.get("avatar")
    return [[user_id, name, avatar if isinstance(avatar, str) and avatar else ""]]


def members(text, wanted):
    document = json.loads(text)
    wanted = wanted.lower()
    for member in document:
        user = member.get("user") if isinstance(member, dict) else None
        if not isinstance(user, dict):
            return []
        user_id, name = user.get("id"), user.get("username")
        if not isinstance(user_id, str) or not isinstance(name, str):
            return []
        if name.lower() == wanted:
            avatar = user.get("avatar")
            return [[user_id, name, avatar if isinstance(avatar, str) and avatar else ""]]
    return []


def page_rows(text):
    document = json.loads(text)
    items = document["data"]["node"]["items"]
    rows = []
    for item in items["nodes"]:
        fields = {}
        nodes = (item.get("fieldValues") or {}).get("nodes") or []
        for node in nodes:
            if not isinstance(node, dict):
                continue
            field = node.get("field")
            name = field.get("name") if isinstance(field, dict) else None
            value = None
            for key in ("text", "name", "url"):
                if key in node:
                    value = node[key]
                    break
            if not isinstance(name, str) or not isinstance(value, str):
                continue
            if isinstance(node.get("color"), str):
                fields[name + "_color"] = node["color"]
            fields[name] = value
        item_id = item.get("id")
        rows.append((item_id if isinstance(item_id, str) else "", fields))
    page_info = items.get("pageInfo") or {}
    cursor = page_info.get("endCursor") if page_info.get("hasNextPage") is True else None
    return rows, cursor if isinstance(cursor, str) else None


def items_page(text):
    rows, _ = page_rows(text)
    return [[item_id] + [f"{key}={value}" for key, value in sorted(fields.items())]
            for item_id, fields in rows]


COLORS = {"BLUE": "#4a7cff", "GREEN": "#4caf50", "YELLOW": "#f0c030", "ORANGE": "#f0a030",
          "RED": "#e05050", "PINK": "#e060a0", "PURPLE": "#9060e0", "GRAY": "#8a92a8"}


def recipient_key(fields):
    url = fields.get("github_profile_url")
    if url is not None:
        lowered = url.strip().lower()
        marker = lowered.find("github.com/")
        if marker >= 0:
            rest = lowered.rstrip("/")
            if len(rest) >= marker + len("github.com/"):
                login = rest.rsplit("/", 1)[-1]
                if login:
                    return login
    title = fields.get("Title")
    if title is not None and title.strip():
        return title.strip()
    return None


def board(pages):
    records = []
    for text in pages:
        rows, _ = page_rows(text)
        for item_id, fields in rows:
            key = recipient_key(fields)
            if key is None:
                continue
            purpose = fields.get("Purpose")
            records.append([
                item_id, key, fields.get("discord_username", ""),
                purpose if purpose is not None and purpose.strip() else "",
                COLORS.get(fields.get("Purpose_color", ""), "#ffffff"),
                split_tags(fields.get("product_names", "")),
            ])
    return records


def returns(text):
    answer = json.loads(text)
    if answer.get("errors"):
        raise ValueError("the answer carries errors")
    found = []
    for node in answer["data"]["order"]["returns"]["nodes"]:
        lines = (node.get("returnLineItems") or {}).get("nodes") or []
        quantities = []
        for line in lines:
            quantity = line.get("quantity")
            quantities.append(str(max(-2**31, min(2**31 - 1, quantity)))
                              if type(quantity) is int else "1")
        found.append([node.get("id", ""), node.get("status", ""), node.get("name", ""), quantities])
    return found


def checksum(records):
    value = FNV_OFFSET
    for record in records:
        for field in record:
            if isinstance(field, list):
                for item in field:
                    value = fnv(item.encode() + b"\x1d", value)
                value = fnv(b"\x1f", value)
            else:
                value = fnv(field.encode() + b"\x1f", value)
        value = fnv(b"\x1e", value)
    return value


def extraction(folder, path):
    """The extraction of `path`, and what of it is timed (the same but for the
    items page, whose records are written out sorted only for the checksum)."""
    extract = records_of(folder, path)
    if path == "items_page":
        with open(os.path.join(folder, "items_page.json"), encoding="utf-8") as handle:
            text = handle.read()
        return extract, lambda: page_rows(text)
    return extract, extract


def records_of(folder, path):
    if path == "board":
        names = sorted(os.listdir(os.path.join(folder, "board")))
        pages = []
        for name in names:
            with open(os.path.join(folder, "board", name), encoding="utf-8") as handle:
                pages.append(handle.read())
        return lambda: board(pages)
    with open(os.path.join(folder, path + ".json"), encoding="utf-8") as handle:
        text = handle.read()
    if path.startswith("orders"):
        return lambda: orders(text)
    if path == "tagged_orders":
        return lambda: tagged_orders(text)
    if path == "fulfillments":
        return lambda: fulfillments(text)
    if path == "user":
        return lambda: user(text)
    if path == "members":
        with open(os.path.join(folder, "members.wanted"), encoding="utf-8") as handle:
            wanted = handle.read()
        return lambda: members(text, wanted)
    if path == "items_page":
        return lambda: items_page(text)
    if path == "returns":
        return lambda: returns(text)
    raise SystemExit(f"unknown path {path}")


def resident(field):
    with open("/proc/self/status", encoding="ascii") as handle:
        for line in handle:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def peak(file_name):
    with open(file_name, encoding="utf-8") as handle:
        text = handle.read()
    before = resident("VmRSS")
    with open("/proc/self/clear_refs", "w", encoding="ascii") as handle:
        handle.write("5")  # the peak starts again from the current size
    found = orders(text)
    peak_above = resident("VmHWM") - before
    print(peak_above, len(found), resident("VmRSS") - before)


def main():
    if sys.argv[1] == "--peak":
        peak(sys.argv[2])
        return
    folder, path, calls = sys.argv[1], sys.argv[2], int(sys.argv[3])
    extract, timed = extraction(folder, path)
    records = extract()
    start = time.process_time()
    for _ in range(calls):
        timed()
    spent = time.process_time() - start
    print(checksum(records), spent / calls)


if __name__ == "__main__":
    main()
