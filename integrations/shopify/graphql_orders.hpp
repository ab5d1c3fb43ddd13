// The orders of a shop read through the GraphQL Admin API into the same
// records the REST listings give (http_client::ShopifyOrder,
// ShopifyTaggedOrder, ShopifyFulfillment): the documents, and the readers of
// their answers. Nothing here sends; graphql_service::GraphqlService pages
// through these documents, and bulk_export reads the same order objects from
// a bulk operation's JSONL file.
//
//   auto page = parse_orders_page(data);        // data of ORDERS_PAGE_QUERY
//   for (auto& order : page->orders) keep(as_order(order));
//   if (page->page.has_next_page) next(page->page.end_cursor);
//
// How a GraphQL order becomes the REST record:
//   - Ids: the REST id is the numeric tail of the global id
//     ("gid://shopify/Order/450789469" -> "450789469"); a global id of
//     another type, or whose tail is not a number of 64 bits, counts as no
//     id (the REST readers leave such an order out, or give an empty
//     customer id, exactly as for a missing number there).
//   - Tags: GraphQL gives a list; it is joined with ", " and split the way
//     REST's "tags" text is split (pieces trimmed, empty ones dropped).
//   - Email: Customer.defaultEmailAddress.emailAddress (Customer.email is
//     deprecated in 2026-01); absent when missing or empty, as in REST.
//   - Statuses, from the enumerations of the 2026-01 schema to the spellings
//     of the REST Order and Fulfillment resources:
//
//       Order.displayFulfillmentStatus     REST order fulfillment_status
//         FULFILLED                          "fulfilled"
//         PARTIALLY_FULFILLED                "partial"
//         RESTOCKED                          "restocked"
//         UNFULFILLED, OPEN                  null (absent)
//         IN_PROGRESS, PENDING_FULFILLMENT,  null (absent): REST's null means
//         ON_HOLD, SCHEDULED,                "no line item fulfilled", and these
//         REQUEST_DECLINED, anything else    say how the rest is handled
//       Fulfillment.status (FulfillmentStatus)   REST fulfillment status
//         SUCCESS, CANCELLED, ERROR, FAILURE,      the value in lower case:
//         OPEN, PENDING (the last two legacy)      "success", "cancelled", ...
//       Fulfillment.events, latest by HAPPENED_AT  REST shipment_status
//         (FulfillmentEventStatus: CONFIRMED,      the value in lower case:
//         IN_TRANSIT, OUT_FOR_DELIVERY, DELIVERED, "in_transit", "delivered",
//         ATTEMPTED_DELIVERY, FAILURE, ...)        ...; no event: null
//
//     (Sources: the Admin GraphQL 2026-01 reference of
//     OrderDisplayFulfillmentStatus, FulfillmentStatus and
//     FulfillmentEventStatus; the REST Order resource's fulfillment_status
//     "fulfilled / null / partial / restocked" and the REST Fulfillment
//     resource's status and shipment_status values.) One known difference:
//     an order with some items fulfilled and the rest on hold or scheduled is
//     ON_HOLD / SCHEDULED in GraphQL and "partial" in REST; GraphQL does not
//     say which, so the record says absent.
//
// Edge cases of the page readers:
//   - The customer (or order) being null or absent gives an empty page
//     without a next one; a present connection must have
//     pageInfo.hasNextPage, an endCursor when it has a next page, and a nodes
//     list, else Parse("Connection 'orders' has no ...").
//   - An order's fulfilments are a list, not a connection: the document asks
//     for FULFILLMENTS_LIMIT + 1, and an order that has more than
//     FULFILLMENTS_LIMIT is a Parse error rather than a cut list.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/core/json_access.hpp"
#include "integrations/shopify/graphql_client.hpp"
#include "integrations/shopify/http_client.hpp"

namespace integrations::shopify::graphql_orders {

using core::json_access::Json;
using graphql_client::GraphqlError;
using graphql_client::PageInfo;
using http_client::ShopifyFulfillment;
using http_client::ShopifyOrder;
using http_client::ShopifyTaggedOrder;

inline constexpr std::string_view ORDER_GID_PREFIX = graphql_client::ORDER_GID_PREFIX;

// Every field of an order that either REST record keeps.
struct OrderFields {
  std::string id{};
  std::optional<std::string> name{};
  std::optional<std::string> customer_id{};  // absent: no customer, or no usable id
  std::string first_name{};
  std::string last_name{};
  std::optional<std::string> email{};
  std::optional<std::string> fulfillment_status{};
  std::vector<std::string> tags{};

  friend bool operator==(const OrderFields&, const OrderFields&) = default;
};

// The record of an order listing (an order without customer has customer id "").
[[nodiscard]] ShopifyOrder as_order(OrderFields order);
// The record of a tagged-order listing; absent for an order without customer,
// which the REST reader leaves out too.
[[nodiscard]] std::optional<ShopifyTaggedOrder> as_tagged_order(OrderFields order);

// The numeric tail of "gid://shopify/TYPE/N" as REST writes the id (decimal
// digits of a 64-bit number, without leading zeros); absent for another
// type, a tail that is not such a number, or anything else.
[[nodiscard]] std::optional<std::string> numeric_id_of_gid(std::string_view gid,
                                                           std::string_view type);
// The global id of a customer: `customer_id` when it begins with "gid://",
// else "gid://shopify/Customer/" + customer_id.
[[nodiscard]] std::string customer_gid(std::string_view customer_id);

// The REST spelling of a GraphQL status (see the table above).
[[nodiscard]] std::optional<std::string> rest_order_fulfillment_status(std::string_view display);
[[nodiscard]] std::string rest_fulfillment_status(std::string_view status);
[[nodiscard]] std::string rest_shipment_status(std::string_view event_status);

// The search text that finds the orders carrying `tag`: tag:"..." with '\'
// and '"' escaped. The shop's search is only a first cut: callers keep the
// orders that the REST path's tag rule keeps.
[[nodiscard]] std::string tag_search(std::string_view tag);

// Page sizes of the documents.
inline constexpr int ORDERS_PAGE_SIZE = 250;
inline constexpr std::size_t FULFILLMENTS_LIMIT = 50;

// Variables: "after" (null for the first page), "query" (a search text or null).
extern const std::string_view ORDERS_PAGE_QUERY;
// Variables: "customerId", "after".
extern const std::string_view CUSTOMER_ORDERS_PAGE_QUERY;
// Variables: "orderId".
extern const std::string_view ORDER_FULFILLMENTS_QUERY;
// Variables: "fulfillmentId", "after".
extern const std::string_view FULFILLMENT_LINE_ITEMS_PAGE_QUERY;

struct OrdersPage {
  std::vector<OrderFields> orders{};
  PageInfo page{};
};
// A page of ORDERS_PAGE_QUERY ("/orders") or CUSTOMER_ORDERS_PAGE_QUERY
// ("/customer/orders"). Orders without a usable id are left out.
[[nodiscard]] std::expected<OrdersPage, GraphqlError> parse_orders_page(const Json& data);

// One fulfilment of ORDER_FULFILLMENTS_QUERY with the line items of its first
// inner page; FULFILLMENT_LINE_ITEMS_PAGE_QUERY reads the rest.
struct FulfillmentEntry {
  std::string id{};  // the global id, for the follow-up
  ShopifyFulfillment value{};
  PageInfo line_items_page{};
};
struct OrderFulfillments {
  bool order_found = false;
  std::vector<FulfillmentEntry> fulfillments{};
};
// `order_id` is copied into every record as given (as REST does).
[[nodiscard]] std::expected<OrderFulfillments, GraphqlError> parse_order_fulfillments(
    std::string_view order_id, const Json& data);

struct LineItemsPage {
  std::vector<std::string> product_ids{};
  PageInfo page{};
};
[[nodiscard]] std::expected<LineItemsPage, GraphqlError> parse_fulfillment_line_items_page(
    const Json& data);

}  // namespace integrations::shopify::graphql_orders
