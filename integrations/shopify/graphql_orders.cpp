/*
 * Turns the data of the order GraphQL documents into records shaped like the REST listings, and
 * defines those document texts. Each parser finds its connection first, and read_page_info rejects
 * a malformed connection before any node is read. The parser then maps the nodes, turning global
 * ids into REST numeric ids and GraphQL enum values into REST spellings. Nothing here sends a
 * request: the caller passes the cursor from one parsed page into the next request.
 */
#include "integrations/shopify/graphql_orders.hpp"

#include <charconv>
#include <cstdint>

#include "integrations/core/text.hpp"
#include "integrations/shopify/internal/graphql_order_rules.hpp"

namespace integrations::shopify::graphql_orders {
namespace json = core::json_access;
namespace {

// Every global id that numeric_id_of_gid accepts starts with this, before the type name.
constexpr std::string_view GID_PREFIX = "gid://shopify/";

// Returns the connection's paging info, with `name` quoted in the error text. A null or absent
// connection is an error here, so callers that treat a missing parent as empty must check that
// first. For example, {"pageInfo":{"hasNextPage":false},"nodes":[]} gives has_next_page false and
// end_cursor "".
std::expected<PageInfo, GraphqlError> read_page_info(const Json* connection,
                                                     std::string_view name) {
  const auto fail = [name](std::string_view what) {
    return std::unexpected(GraphqlError::parse("Connection '" + std::string(name) + "' " +
                                               std::string(what)));
  };
  if (connection == nullptr || connection->is_null()) {
    return std::unexpected(
        GraphqlError::parse("No '" + std::string(name) + "' connection in the answer"));
  }
  const Json* info = json::member(connection, "pageInfo");
  const auto more = json::boolean(json::member(info, "hasNextPage"));
  if (!more) return fail("has no pageInfo.hasNextPage");
  PageInfo page{.has_next_page = *more,
                .end_cursor = json::owned_text(json::member(info, "endCursor")).value_or("")};
  // A missing endCursor becomes "", which is accepted only on the last page, since a next page
  // needs a cursor.
  if (page.has_next_page && page.end_cursor.empty()) return fail("has a next page but no endCursor");
  // This check lets callers dereference the nodes array without testing it again.
  if (json::array(json::member(connection, "nodes")) == nullptr) return fail("has no nodes list");
  return page;
}

// Absent members and JSON null are treated alike.
bool is_missing(const Json* value) { return value == nullptr || value->is_null(); }

// The product ids of a page of fulfilment line items, as REST writes them.
void read_product_ids(const Json* connection, std::vector<std::string>& ids) {
  const auto* nodes = json::array(json::member(connection, "nodes"));
  if (nodes == nullptr) return;
  for (const auto& node : *nodes) {
    // A line item whose product is null or absent, or whose id is not a Product global id, adds
    // nothing.
    const auto gid = json::text(json::at_pointer(node, "/lineItem/product/id"));
    if (!gid) continue;
    if (auto id = numeric_id_of_gid(*gid, "Product")) ids.push_back(std::move(*id));
  }
}

std::string lower(std::string_view text) { return core::text::ascii_lower(text); }

}  // namespace

// An order without a usable customer id gets customer id "".
ShopifyOrder as_order(OrderFields order) {
  return ShopifyOrder{.id = std::move(order.id),
                      .customer_id = std::move(order.customer_id).value_or(std::string()),
                      .tags = std::move(order.tags)};
}

// An order without a usable customer id yields nothing.
std::optional<ShopifyTaggedOrder> as_tagged_order(OrderFields order) {
  if (!order.customer_id) return std::nullopt;
  return ShopifyTaggedOrder{.id = std::move(order.id),
                            .name = std::move(order.name),
                            .customer_id = std::move(*order.customer_id),
                            .first_name = std::move(order.first_name),
                            .last_name = std::move(order.last_name),
                            .email = std::move(order.email),
                            .fulfillment_status = std::move(order.fulfillment_status),
                            .tags = std::move(order.tags)};
}

std::optional<std::string> numeric_id_of_gid(std::string_view gid, std::string_view type) {
  if (!gid.starts_with(GID_PREFIX)) return std::nullopt;
  gid.remove_prefix(GID_PREFIX.size());
  // The size test keeps gid[type.size()] in range.
  if (!gid.starts_with(type) || gid.size() <= type.size() || gid[type.size()] != '/') {
    return std::nullopt;
  }
  gid.remove_prefix(type.size() + 1);
  // Refusing leading zeros ("007" fails, "0" passes) means the returned text equals the tail as
  // given. A tail above 2^64-1 fails inside from_chars, and "12a" fails the end check.
  if (gid.empty() || (gid.size() > 1 && gid.front() == '0')) return std::nullopt;
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(gid.data(), gid.data() + gid.size(), number);
  if (error != std::errc() || end != gid.data() + gid.size()) return std::nullopt;
  return std::to_string(number);
}

std::string customer_gid(std::string_view customer_id) {
  if (customer_id.starts_with("gid://")) return std::string(customer_id);
  return "gid://shopify/Customer/" + std::string(customer_id);
}

std::optional<std::string> rest_order_fulfillment_status(std::string_view display) {
  if (display == "FULFILLED") return "fulfilled";
  if (display == "PARTIALLY_FULFILLED") return "partial";
  if (display == "RESTOCKED") return "restocked";
  // UNFULFILLED, ON_HOLD, SCHEDULED and every other value give no status.
  return std::nullopt;
}

std::string rest_fulfillment_status(std::string_view status) { return lower(status); }

std::string rest_shipment_status(std::string_view event_status) { return lower(event_status); }

// Each backslash and quote gets a backslash before it: ab"c gives tag:"ab\"c", and a\b gives
// tag:"a\\b".
std::string tag_search(std::string_view tag) {
  std::string search = "tag:\"";
  for (const char c : tag) {
    if (c == '\\' || c == '"') search += '\\';
    search += c;
  }
  search += '"';
  return search;
}

// The order fields both REST records need. Orders come by id, as REST's
// listings come; the page size is the largest the connection serves, and
// the requested cost (2 + 250 x (order + customer + email)) stays below the
// single query limit of 1000.
const std::string_view ORDERS_PAGE_QUERY =
    R"(query OrdersPage($after: String, $query: String) {
  orders(first: 250, after: $after, query: $query, sortKey: ID) {
    pageInfo {
      hasNextPage
      endCursor
    }
    nodes {
      id
      name
      tags
      displayFulfillmentStatus
      customer {
        id
        firstName
        lastName
        defaultEmailAddress {
          emailAddress
        }
      }
    }
  }
})";

// The node fields match ORDERS_PAGE_QUERY, so parse_orders_page reads both. Only the path differs:
// the connection sits under customer.
const std::string_view CUSTOMER_ORDERS_PAGE_QUERY =
    R"(query CustomerOrdersPage($customerId: ID!, $after: String) {
  customer(id: $customerId) {
    orders(first: 250, after: $after, sortKey: ID) {
      pageInfo {
        hasNextPage
        endCursor
      }
      nodes {
        id
        name
        tags
        displayFulfillmentStatus
        customer {
          id
          firstName
          lastName
          defaultEmailAddress {
            emailAddress
          }
        }
      }
    }
  }
})";

// An order's fulfilments are a list (first: 51 tells an order of more than
// 50 apart); the latest event is the shipment status; the first five line
// items come along and FULFILLMENT_LINE_ITEMS_PAGE_QUERY reads on.
const std::string_view ORDER_FULFILLMENTS_QUERY =
    R"(query OrderFulfillments($orderId: ID!) {
  order(id: $orderId) {
    id
    fulfillments(first: 51) {
      id
      status
      events(first: 1, sortKey: HAPPENED_AT, reverse: true) {
        nodes {
          status
        }
      }
      fulfillmentLineItems(first: 5) {
        pageInfo {
          hasNextPage
          endCursor
        }
        nodes {
          lineItem {
            product {
              id
            }
          }
        }
      }
    }
  }
})";

// The inline fragment selects the line items only for a Fulfillment node. An id of any other type
// therefore has no fulfillmentLineItems, which the parser reports as a missing connection.
const std::string_view FULFILLMENT_LINE_ITEMS_PAGE_QUERY =
    R"(query FulfillmentLineItemsPage($fulfillmentId: ID!, $after: String) {
  node(id: $fulfillmentId) {
    ... on Fulfillment {
      fulfillmentLineItems(first: 250, after: $after) {
        pageInfo {
          hasNextPage
          endCursor
        }
        nodes {
          lineItem {
            product {
              id
            }
          }
        }
      }
    }
  }
})";

// The parser takes top-level "orders" when present; otherwise it reads "customer.orders". A null
// or absent customer gives an OrdersPage with no orders and a default-built PageInfo.
std::expected<OrdersPage, GraphqlError> parse_orders_page(const Json& data) {
  const Json* connection = json::member(data, "orders");
  if (connection == nullptr) {
    const Json* customer = json::member(data, "customer");
    if (is_missing(customer)) return OrdersPage{};
    // A customer that is present but has no orders member fails in read_page_info.
    connection = json::member(customer, "orders");
  }
  auto page = read_page_info(connection, "orders");
  if (!page) return std::unexpected(std::move(page.error()));
  OrdersPage result{.orders = {}, .page = *page};
  // read_page_info has already verified that nodes is an array.
  for (const auto& node : *json::array(json::member(connection, "nodes"))) {
    // Nodes for which read_graphql_order gives nothing are dropped.
    if (auto order = internal::read_graphql_order(&node)) result.orders.push_back(std::move(*order));
  }
  return result;
}

std::expected<OrderFulfillments, GraphqlError> parse_order_fulfillments(std::string_view order_id,
                                                                        const Json& data) {
  const Json* order = json::member(data, "order");
  // A null order gives order_found false, which tells a missing order apart from one with no
  // fulfilments.
  if (is_missing(order)) return OrderFulfillments{};
  const auto* list = json::array(json::member(order, "fulfillments"));
  if (list == nullptr) return std::unexpected(GraphqlError::parse("No 'fulfillments' list in the answer"));
  // The document asks for 51 fulfilments, one more than FULFILLMENTS_LIMIT. Getting all 51 means
  // some were left out, and that is reported instead of returning a cut list.
  if (list->size() > FULFILLMENTS_LIMIT) {
    return std::unexpected(GraphqlError::parse(
        "The order has more than " + std::to_string(FULFILLMENTS_LIMIT) +
        " fulfillments, more than one answer lists"));
  }
  OrderFulfillments result{.order_found = true, .fulfillments = {}};
  for (const auto& node : *list) {
    // REST leaves out a fulfilment without a status; GraphQL's is never null.
    const auto status = json::text(json::member(node, "status"));
    if (!status) continue;
    FulfillmentEntry entry;
    // A missing id becomes "". The follow-up line-items query needs this id.
    entry.id = json::owned_text(json::member(node, "id")).value_or("");
    entry.value.order_id = std::string(order_id);
    entry.value.status = rest_fulfillment_status(*status);
    // The document asks for one event in reverse HAPPENED_AT order, so element 0 is the latest.
    // With no events, shipment_status stays unset.
    if (const auto latest = json::text(json::at_pointer(node, "/events/nodes/0/status"))) {
      entry.value.shipment_status = rest_shipment_status(*latest);
    }
    const Json* items = json::member(node, "fulfillmentLineItems");
    // A malformed line-items connection in any fulfilment fails the whole answer.
    auto page = read_page_info(items, "fulfillmentLineItems");
    if (!page) return std::unexpected(std::move(page.error()));
    entry.line_items_page = *page;
    read_product_ids(items, entry.value.line_item_product_ids);
    result.fulfillments.push_back(std::move(entry));
  }
  return result;
}

// Unlike the other parsers, a null or absent node is an error here rather than an empty page,
// reported as a missing 'fulfillmentLineItems' connection.
std::expected<LineItemsPage, GraphqlError> parse_fulfillment_line_items_page(const Json& data) {
  const Json* node = json::member(data, "node");
  const Json* connection = is_missing(node) ? nullptr : json::member(node, "fulfillmentLineItems");
  auto page = read_page_info(connection, "fulfillmentLineItems");
  if (!page) return std::unexpected(std::move(page.error()));
  LineItemsPage result{.product_ids = {}, .page = *page};
  read_product_ids(connection, result.product_ids);
  return result;
}

}  // namespace integrations::shopify::graphql_orders
