// The GraphQL side of the Shopify adapter: the endpoint of a shop's GraphQL
// Admin API, order global ids, the interpretation of an answer (data, query
// errors, throttling), and two questions about an order's returns.
//
// execute_query builds the request (endpoint, access-token header, a JSON
// body with "query" and "variables") and hands it to a transport that the
// caller supplies: the sending layer's (send_through) or a function; the
// transport returns the answer (net::Response) or the failure of the
// exchange (net::TransportFailure).
//
//   ShopifyGraphqlClient client("teststore", token);
//   auto transport = net::make_transport({});
//   GraphqlTransport send = send_through(**transport);
//   auto returns = returns_for_order(client, send, "12345");      // or a "gid://" id
//   auto tracking = reverse_fulfillment_tracking(client, send, (*returns)[0].id);
//
// Edge cases:
//   - A failed exchange gives Http with the failure's message; a status
//     outside 200-299 gives Http("HTTP status N"), except that a status the
//     sending layer classifies as throttled (429, or 403 with a Retry-After)
//     gives Throttled("HTTP status N"); a body that is
//     not JSON gives Parse("Response body is not JSON: ..."); a non-empty
//     "errors" array gives Throttled when any error's "extensions"/"code" is
//     exactly "THROTTLED" (the first such error's message, else "Throttled"),
//     otherwise Query with the errors' messages joined by "; ". An "errors"
//     member that is empty or not an array is ignored. A missing "data" gives
//     Parse("No 'data' field in response"); a null "data" is returned as null.
//     A "data" nested deeper than core::json_access::MAX_DEPTH levels (only a
//     document built in code can be) gives
//     Parse("'data' nested deeper than 256 levels") instead of being copied.
//   - Variables are written into the request as given, at any depth.
//   - Ids travel only as GraphQL variables, never inside the query text.
//   - The returns reader fails on a status it does not know, with
//     Parse("Unknown return status: " + status); everything else that is
//     missing gives empty texts and lists. A line's quantity is 1 when it is
//     missing or not an integer of 64 bits, and is clamped to 32 bits.
//   - The access token appears only in the request's header; every rendering
//     shows it as <redacted>, and it is removed from transport messages.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "integrations/core/json_access.hpp"
#include "integrations/net/http.hpp"
#include "integrations/net/transport.hpp"
#include "integrations/shopify/shop.hpp"

namespace integrations::shopify::graphql_client {

using core::json_access::Json;

inline constexpr std::string_view STORE_DOMAIN = shopify::STORE_DOMAIN;
inline constexpr std::string_view API_VERSION = shopify::GRAPHQL_API_VERSION;
inline constexpr std::string_view ACCESS_TOKEN_HEADER = shopify::ACCESS_TOKEN_HEADER;
inline constexpr std::string_view ORDER_GID_PREFIX = "gid://shopify/Order/";

// A shop's name (its sub-domain label) and its Admin API access token, both
// kept exactly as given.
class ShopifyGraphqlClient {
 public:
  ShopifyGraphqlClient(std::string shop, std::string access_token)
      : shop_(std::move(shop), std::move(access_token)) {}
  explicit ShopifyGraphqlClient(Shop shop) : shop_(std::move(shop)) {}

  [[nodiscard]] const std::string& shop() const noexcept { return shop_.name(); }
  [[nodiscard]] const std::string& access_token() const noexcept { return shop_.access_token(); }
  [[nodiscard]] const Shop& shop_value() const noexcept { return shop_; }

  // "https://" + shop + "." + STORE_DOMAIN + "/admin/api/2026-01/graphql.json"
  [[nodiscard]] std::string graphql_url() const;

  friend bool operator==(const ShopifyGraphqlClient&, const ShopifyGraphqlClient&) = default;
  // ShopifyGraphqlClient{shop: "teststore", access_token: <redacted>}
  friend std::ostream& operator<<(std::ostream& out, const ShopifyGraphqlClient& client);

 private:
  Shop shop_;
};

// The global id of an order: `order_id` itself when it begins with "gid://"
// (case-sensitive), else ORDER_GID_PREFIX followed by `order_id`.
[[nodiscard]] std::string order_gid(std::string_view order_id);

class GraphqlError {
 public:
  enum class Kind { Http, Parse, Query, Throttled };

  [[nodiscard]] static GraphqlError http(std::string message) {
    return {Kind::Http, std::move(message)};
  }
  [[nodiscard]] static GraphqlError parse(std::string message) {
    return {Kind::Parse, std::move(message)};
  }
  [[nodiscard]] static GraphqlError query(std::string message) {
    return {Kind::Query, std::move(message)};
  }
  [[nodiscard]] static GraphqlError throttled(std::string message) {
    return {Kind::Throttled, std::move(message)};
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] bool is_http() const noexcept { return kind_ == Kind::Http; }
  [[nodiscard]] bool is_parse() const noexcept { return kind_ == Kind::Parse; }
  [[nodiscard]] bool is_query() const noexcept { return kind_ == Kind::Query; }
  [[nodiscard]] bool is_throttled() const noexcept { return kind_ == Kind::Throttled; }
  [[nodiscard]] const std::string& message() const noexcept { return message_; }

  friend bool operator==(const GraphqlError&, const GraphqlError&) = default;
  // Http("..."), Parse("..."), Query("..."), Throttled("...")
  friend std::ostream& operator<<(std::ostream& out, const GraphqlError& error);

 private:
  GraphqlError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

// What execute_query hands to the transport: a POST of `body` to `url` with
// `headers`, marked idempotent (the module sends queries only, so a query
// that timed out may be sent again). The sending layer's request.
using GraphqlRequest = net::Request;

// What the transport hands back when the exchange took place: the sending
// layer's response (status, headers, body).
using HttpResponse = net::Response;

// Sends one request and returns the answer, or the failure of an exchange
// that produced none.
using GraphqlTransport =
    std::function<std::expected<HttpResponse, net::TransportFailure>(const GraphqlRequest&)>;

// A GraphqlTransport that sends through `transport`, which must outlive it.
[[nodiscard]] GraphqlTransport send_through(net::Transport& transport);

// The request for one query: the client's endpoint, the headers
// (Content-Type and Accept application/json, the access token) and the body
// {"query": query, "variables": variables}.
[[nodiscard]] GraphqlRequest build_graphql_request(const ShopifyGraphqlClient& client,
                                                   std::string_view query, const Json& variables);

// Sends one query through `send` and returns the answer's "data" member.
[[nodiscard]] std::expected<Json, GraphqlError> execute_query(const ShopifyGraphqlClient& client,
                                                              const GraphqlTransport& send,
                                                              std::string_view query,
                                                              const Json& variables);

// The "data" member of a parsed answer, or the error the answer carries.
[[nodiscard]] std::expected<Json, GraphqlError> parse_graphql_response(const Json& response);

// The state of a return. Written like an enumeration:
// ReturnStatus::Open.is_active(), ReturnStatus::from_graphql("OPEN").
class ReturnStatus {
 public:
  enum class Value { Requested, Approved, Open, Closed, Declined, Canceled };

  static const ReturnStatus Requested;
  static const ReturnStatus Approved;
  static const ReturnStatus Open;
  static const ReturnStatus Closed;
  static const ReturnStatus Declined;
  static const ReturnStatus Canceled;

  constexpr explicit ReturnStatus(Value value) noexcept : value_(value) {}

  // The status whose GraphQL value ("REQUESTED", "APPROVED", "OPEN", "CLOSED",
  // "DECLINED", "CANCELED") equals `text` exactly; absent for anything else.
  // The Admin API does not send "APPROVED" (any more); it stays readable for
  // data stored earlier.
  [[nodiscard]] static std::optional<ReturnStatus> from_graphql(std::string_view text) noexcept;

  [[nodiscard]] constexpr Value value() const noexcept { return value_; }
  // True for Requested, Approved and Open.
  [[nodiscard]] constexpr bool is_active() const noexcept {
    return value_ == Value::Requested || value_ == Value::Approved || value_ == Value::Open;
  }

  friend constexpr bool operator==(ReturnStatus, ReturnStatus) = default;
  // The variant's name: Requested, Approved, Open, Closed, Declined, Canceled.
  friend std::ostream& operator<<(std::ostream& out, ReturnStatus status);

 private:
  Value value_;
};

inline constexpr ReturnStatus ReturnStatus::Requested{ReturnStatus::Value::Requested};
inline constexpr ReturnStatus ReturnStatus::Approved{ReturnStatus::Value::Approved};
inline constexpr ReturnStatus ReturnStatus::Open{ReturnStatus::Value::Open};
inline constexpr ReturnStatus ReturnStatus::Closed{ReturnStatus::Value::Closed};
inline constexpr ReturnStatus ReturnStatus::Declined{ReturnStatus::Value::Declined};
inline constexpr ReturnStatus ReturnStatus::Canceled{ReturnStatus::Value::Canceled};

struct ReturnLineItem {
  std::int32_t quantity = 0;

  friend bool operator==(const ReturnLineItem&, const ReturnLineItem&) = default;
  friend std::ostream& operator<<(std::ostream& out, const ReturnLineItem& item);
};

struct ShopifyReturn {
  std::string id{};  // e.g. "gid://shopify/Return/100"; empty when the node has none
  ReturnStatus status;
  std::string name{};  // e.g. "#1001-R1"; empty when the node has none
  std::vector<ReturnLineItem> line_items{};

  friend bool operator==(const ShopifyReturn&, const ShopifyReturn&) = default;
  friend std::ostream& operator<<(std::ostream& out, const ShopifyReturn& shopify_return);
};

inline constexpr std::string_view NO_TRACKING_NUMBER = "no_tracking_number";

// How far a reverse delivery has come: InTransit, Delivered, or Unknown with
// a reason (always NO_TRACKING_NUMBER from the tracking reader).
class ReverseTrackingStatus {
 public:
  enum class Kind { InTransit, Delivered, Unknown };

  [[nodiscard]] static ReverseTrackingStatus in_transit() { return {Kind::InTransit, {}}; }
  [[nodiscard]] static ReverseTrackingStatus delivered() { return {Kind::Delivered, {}}; }
  [[nodiscard]] static ReverseTrackingStatus unknown(std::string reason) {
    return {Kind::Unknown, std::move(reason)};
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The text of Unknown; empty for the other variants.
  [[nodiscard]] const std::string& reason() const noexcept { return reason_; }

  friend bool operator==(const ReverseTrackingStatus&, const ReverseTrackingStatus&) = default;
  // InTransit, Delivered, Unknown("no_tracking_number")
  friend std::ostream& operator<<(std::ostream& out, const ReverseTrackingStatus& status);

 private:
  ReverseTrackingStatus(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}

  Kind kind_;
  std::string reason_;
};

struct ReverseDeliveryTracking {
  std::string reverse_delivery_id{};  // e.g. "gid://shopify/ReverseDelivery/300"
  ReverseTrackingStatus status;

  friend bool operator==(const ReverseDeliveryTracking&, const ReverseDeliveryTracking&) = default;
  friend std::ostream& operator<<(std::ostream& out, const ReverseDeliveryTracking& tracking);
};

// The returns of the order whose global id is the variable "orderId".
extern const std::string_view RETURNS_FOR_ORDER_QUERY;
// The reverse deliveries of the return whose global id is the variable
// "returnId".
extern const std::string_view REVERSE_TRACKING_QUERY;

// Returns from the "data" of a RETURNS_FOR_ORDER_QUERY answer
// ("/order/returns/nodes").
[[nodiscard]] std::expected<std::vector<ShopifyReturn>, GraphqlError> parse_returns_response(
    const Json& data);
// Deliveries from the "data" of a REVERSE_TRACKING_QUERY answer
// ("/node/reverseFulfillmentOrders/nodes"), flattened in document order. A
// delivery without a tracking number is Unknown("no_tracking_number"); with
// one it is Delivered when its reverse fulfilment order's status is exactly
// "CLOSED" (how the Admin API reports a completed one) or "COMPLETED", else
// InTransit. Never fails.
[[nodiscard]] std::expected<std::vector<ReverseDeliveryTracking>, GraphqlError>
parse_reverse_tracking_response(const Json& data);

// Reading a connection in full, page by page. The paged documents select
// each connection's pageInfo; their parsers read the same records with the
// same rules as the two readers above, and say where each connection goes on.
//
// Edge cases of the page parsers:
//   - The order (or the node looked up by id) being null or absent gives an
//     empty page without a next one: there is nothing to read.
//   - A connection that is present must have pageInfo.hasNextPage (a
//     boolean), an endCursor when it has a next page, and a nodes list;
//     otherwise Parse("Connection 'NAME' has no pageInfo.hasNextPage"),
//     ("... has a next page but no endCursor"), ("... has no nodes list"). An
//     object found without the connection (an id of another type) gives
//     Parse("No 'NAME' connection in the answer"); so does a follow-up page
//     whose node is gone, since the rest of its elements cannot be read.
//   - An unknown return status gives Parse("Unknown return status: X").

// Where a connection's next page starts.
struct PageInfo {
  bool has_next_page = false;
  std::string end_cursor{};  // the "after" of the next page; may be empty without one

  friend bool operator==(const PageInfo&, const PageInfo&) = default;
  // PageInfo{has_next_page: true, end_cursor: "..."}
  friend std::ostream& operator<<(std::ostream& out, const PageInfo& page);
};

// A page of an order's returns (ORDER_RETURNS_PAGE_QUERY). Each return holds
// the line items of its first inner page; `line_items_page` says whether
// RETURN_LINE_ITEMS_PAGE_QUERY has more to read from its end cursor.
struct ReturnsPage {
  struct Entry {
    ShopifyReturn value;
    PageInfo line_items_page{};
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  std::vector<Entry> returns{};
  PageInfo page{};
  friend bool operator==(const ReturnsPage&, const ReturnsPage&) = default;
};

// A page of one return's line items (RETURN_LINE_ITEMS_PAGE_QUERY).
struct ReturnLineItemsPage {
  std::vector<ReturnLineItem> line_items{};
  PageInfo page{};
  friend bool operator==(const ReturnLineItemsPage&, const ReturnLineItemsPage&) = default;
};

// A page of a return's reverse fulfilment orders
// (REVERSE_FULFILLMENT_ORDERS_PAGE_QUERY), each with the deliveries of its
// first inner page; REVERSE_DELIVERIES_PAGE_QUERY reads the rest.
struct ReverseFulfillmentOrdersPage {
  struct Entry {
    std::string id{};  // e.g. "gid://shopify/ReverseFulfillmentOrder/200"
    std::vector<ReverseDeliveryTracking> deliveries{};
    PageInfo deliveries_page{};
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  std::vector<Entry> orders{};
  PageInfo page{};
  friend bool operator==(const ReverseFulfillmentOrdersPage&,
                         const ReverseFulfillmentOrdersPage&) = default;
};

// A page of one reverse fulfilment order's deliveries
// (REVERSE_DELIVERIES_PAGE_QUERY), read against that order's status.
struct ReverseDeliveriesPage {
  std::vector<ReverseDeliveryTracking> deliveries{};
  PageInfo page{};
  friend bool operator==(const ReverseDeliveriesPage&, const ReverseDeliveriesPage&) = default;
};

// Variables: "orderId", "after".
extern const std::string_view ORDER_RETURNS_PAGE_QUERY;
// Variables: "returnId", "after".
extern const std::string_view RETURN_LINE_ITEMS_PAGE_QUERY;
// Variables: "returnId", "after".
extern const std::string_view REVERSE_FULFILLMENT_ORDERS_PAGE_QUERY;
// Variables: "reverseFulfillmentOrderId", "after".
extern const std::string_view REVERSE_DELIVERIES_PAGE_QUERY;

// Pages from the "data" of the answers to the paged documents.
[[nodiscard]] std::expected<ReturnsPage, GraphqlError> parse_order_returns_page(const Json& data);
[[nodiscard]] std::expected<ReturnLineItemsPage, GraphqlError> parse_return_line_items_page(
    const Json& data);
[[nodiscard]] std::expected<ReverseFulfillmentOrdersPage, GraphqlError>
parse_reverse_fulfillment_orders_page(const Json& data);
[[nodiscard]] std::expected<ReverseDeliveriesPage, GraphqlError> parse_reverse_deliveries_page(
    const Json& data);

// The returns of an order, given its numeric or global id.
[[nodiscard]] std::expected<std::vector<ShopifyReturn>, GraphqlError> returns_for_order(
    const ShopifyGraphqlClient& client, const GraphqlTransport& send, std::string_view order_id);
// The reverse deliveries of a return, given its global id.
[[nodiscard]] std::expected<std::vector<ReverseDeliveryTracking>, GraphqlError>
reverse_fulfillment_tracking(const ShopifyGraphqlClient& client, const GraphqlTransport& send,
                             std::string_view return_id);

}  // namespace integrations::shopify::graphql_client
