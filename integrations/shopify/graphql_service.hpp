// Reads an order's returns and a return's reverse deliveries through the
// shop's GraphQL Admin API, in full: every connection is paged to its end,
// under the shop's query-cost limit, and the result is complete or an error.
//
//   GraphqlService shop(Shop("mystore", token), transport, net::system_clock());
//   auto returns = shop.returns_for_order("12345");          // or a "gid://" id
//   if (!returns) report(returns.error());   // a net::Error: Unavailable, status 503, attempts 4
//   auto tracking = shop.reverse_fulfillment_tracking((*returns)[0].id);
//   for (const auto& wait : shop.waits()) log(wait);          // how long, and why
//
// Edge cases:
//   - The endpoint is Options::admin_url (default Shop::admin_url()) +
//     "/api/2026-01/graphql.json". The access token goes only to that
//     endpoint: a request for any URL not under api_base() + "/" is refused
//     before it is sent. A Shop whose name is not a shop's name
//     (shop_name::is_shop_name) is refused with InvalidArgument before any
//     request.
//   - Paging: the order's returns and the return's reverse fulfilment orders
//     are read page by page with their cursors as the "after" variable; a
//     return whose line items, or a reverse fulfilment order whose
//     deliveries, do not fit their first inner page are read on with a
//     follow-up document from that page's end cursor. Elements keep the
//     service's order. A connection that repeats a cursor, or one with more
//     than Options::max_pages pages when a ceiling is set (none by default),
//     is an error (Parse), never a cut list. An order listing that answers
//     Options::max_empty_pages pages in a row with no order while saying
//     there is a next page is an error too (reason "stalled").
//   - Orders: orders(), orders_for_customer(), orders_by_tag() and
//     fulfillments_for_order() give the REST listings' records, read with
//     graphql_orders' documents and rules (ids as REST ids, tags split as
//     REST splits them, statuses spelled as REST spells them).
//     Ids travel only as GraphQL variables.
//   - Cost: every answer's extensions.cost feeds a graphql_throttle::
//     CostThrottle, the service's limiter in the sending layer's loop. Before
//     a document whose cost is known from an earlier answer, the service
//     waits until the estimated points cover it; a throttled answer (a 200
//     whose errors hold code THROTTLED, or a 429) is waited out as
//     (requestedQueryCost - currentlyAvailable) / restoreRate + margin and
//     sent again, within Options::throttle's attempts and longest wait;
//     after that it is Throttled.
//   - Retries: a transport failure and a 5xx are retried with backoff within
//     Options::retry (queries are idempotent); 401, 403 and other statuses
//     are not. What remains is a net::Error whose message is graphql_client's
//     text ("HTTP status 503", the failure's message, the shop's error
//     message) and whose reason is graphql_client's kind ("http", "parse",
//     "query", "throttled"; graphql_error() gives the GraphqlError back), with
//     the status, the transport failure's kind and the attempts of the last
//     request. A stop requested through Options::stop ends the call with
//     Cancelled.
//   - Every wait taken (for points, after a throttled answer, before a retry)
//     is in waits(), in the order taken; last_throttle_status() is the last
//     throttleStatus the shop reported.
//   - Safe from several threads; the transport and clock must outlive it.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "integrations/core/json_access.hpp"
#include "integrations/net/clock.hpp"
#include "integrations/net/error.hpp"
#include "integrations/net/http.hpp"
#include "integrations/net/retry.hpp"
#include "integrations/net/transport.hpp"
#include "integrations/net/wait_log.hpp"
#include "integrations/shopify/graphql_client.hpp"
#include "integrations/shopify/graphql_orders.hpp"
#include "integrations/shopify/graphql_throttle.hpp"
#include "integrations/shopify/shop.hpp"

namespace integrations::shopify::graphql_service {

using core::json_access::Json;
using graphql_client::GraphqlError;
using graphql_client::ReverseDeliveryTracking;
using graphql_client::ShopifyReturn;
using graphql_throttle::ThrottleStatus;
using http_client::ShopifyFulfillment;
using http_client::ShopifyOrder;
using http_client::ShopifyTaggedOrder;

using Error = net::Error;
using net::ErrorCode;
using net::Wait;

// The reasons of the service's errors: graphql_client's kinds.
namespace reasons {
inline constexpr std::string_view HTTP = "http";
inline constexpr std::string_view PARSE = "parse";
inline constexpr std::string_view QUERY = "query";
inline constexpr std::string_view THROTTLED = "throttled";
// An order listing went on for Options::max_empty_pages pages in a row
// without a single order (the shop keeps saying there is a next page).
inline constexpr std::string_view STALLED = "stalled";
}  // namespace reasons

// The translation layer's form of a service error: its kind from the
// reason, its text from the message.
[[nodiscard]] GraphqlError graphql_error(const Error& error);

struct Options {
  // The shop's admin URL without a slash at the end; absent: Shop::admin_url().
  std::optional<std::string> admin_url{};
  // Retries of transport failures and 5xx answers.
  net::RetryPolicy retry{};
  // The cost throttle: attempts after throttled answers, margin, longest wait.
  // Its on_wait is not called: the service's own on_wait is.
  graphql_throttle::ThrottleOptions throttle{};
  // The most pages read of one connection; by default none: a listing is read
  // to its end however large the shop (a connection that repeats a cursor is
  // still an error).
  std::size_t max_pages = std::numeric_limits<std::size_t>::max();
  // An order listing whose shop answers this many pages in a row without an
  // order, each saying there is a next page, is not making progress: it ends
  // with BadAnswer, reason "stalled", rather than paging for ever.
  std::size_t max_empty_pages = 50;
  // When set, no exchange of this service takes longer than this (connection
  // included): for requests that must end soon whatever the network does,
  // such as a cancel sent after the caller stopped.
  std::optional<std::chrono::milliseconds> request_timeout{};
  // Jitter for backoff; absent: the service's own engine.
  net::RandomSource random{};
  // Told of each wait before it is taken ("not_enough_points", "throttled",
  // "retry"; progress displays), without locks held.
  std::function<void(const Wait&)> on_wait{};
  // A stop requested here ends any wait and the exchange in flight; the call
  // then fails with ErrorCode::Cancelled.
  std::stop_token stop{};
};

class GraphqlService {
 public:
  GraphqlService(Shop shop, net::Transport& transport, net::Clock& clock, Options options = {});
  GraphqlService(const GraphqlService&) = delete;
  GraphqlService& operator=(const GraphqlService&) = delete;

  // admin_url + "/api/2026-01".
  [[nodiscard]] const std::string& api_base() const noexcept { return api_base_; }
  // api_base() + "/graphql.json", where every query goes.
  [[nodiscard]] const std::string& endpoint() const noexcept { return endpoint_; }
  // True when `url` lies under api_base() + "/".
  [[nodiscard]] bool may_carry_token(std::string_view url) const noexcept;

  // Sends one document and returns its answer's "data", with the service's
  // throttle and retries.
  [[nodiscard]] std::expected<Json, Error> execute(std::string_view document,
                                                   const Json& variables);

  // Every return of the order (numeric or global id), each with every line item.
  [[nodiscard]] std::expected<std::vector<ShopifyReturn>, Error> returns_for_order(
      std::string_view order_id);
  // Every reverse delivery of the return (global id), flattened in the order
  // of its reverse fulfilment orders, with the status rules of
  // graphql_client::parse_reverse_tracking_response.
  [[nodiscard]] std::expected<std::vector<ReverseDeliveryTracking>, Error>
  reverse_fulfillment_tracking(std::string_view return_id);

  // The shop's orders in the records of the REST listings (ids, tags and
  // statuses as REST gives them; see graphql_orders.hpp), in the order of
  // their ids.
  [[nodiscard]] std::expected<std::vector<ShopifyOrder>, Error> orders();
  // Every order, handed to `consume` a page at a time and not kept here. The
  // result is the number handed over; an error means those were only part.
  using OrderPageConsumer = std::function<void(std::vector<ShopifyOrder>&&)>;
  [[nodiscard]] std::expected<std::size_t, Error> each_order_page(const OrderPageConsumer& consume);
  // One customer's orders (numeric or global id), a page at a time, as
  // each_order_page.
  [[nodiscard]] std::expected<std::size_t, Error> each_customer_order_page(
      std::string_view customer_id, const OrderPageConsumer& consume);
  // One customer's orders (numeric or global id); an unknown customer has none.
  [[nodiscard]] std::expected<std::vector<ShopifyOrder>, Error> orders_for_customer(
      std::string_view customer_id);
  // The orders the shop's search finds for tag:"TAG", kept when the tag rule
  // of InMemoryOrderFulfillmentClient::orders_by_tag keeps them (the search
  // only narrows what is read).
  [[nodiscard]] std::expected<std::vector<ShopifyTaggedOrder>, Error> orders_by_tag(
      std::string_view tag);
  // The order's fulfilments (numeric or global id), each with every line
  // item's product id; an unknown order is NotFound, as in REST.
  [[nodiscard]] std::expected<std::vector<ShopifyFulfillment>, Error> fulfillments_for_order(
      std::string_view order_id);

  [[nodiscard]] std::optional<ThrottleStatus> last_throttle_status() const;
  [[nodiscard]] std::vector<Wait> waits() const;

  // GraphqlService{shop: "mystore", access_token: <redacted>, endpoint: "..."}
  friend std::ostream& operator<<(std::ostream& out, const GraphqlService& service);

 private:
  struct Exchange;
  // Sends one document and reads its answer's "data" with `read`.
  template <typename Read>
  [[nodiscard]] auto query(std::string_view document, const Json& variables, Read read)
      -> std::expected<typename std::invoke_result_t<Read, const Json&>::value_type, Error>;
  template <typename Item, typename Fetch>
  [[nodiscard]] std::expected<std::vector<Item>, Error> read_connection(
      std::string_view name, const std::optional<std::string>& start, Fetch fetch);
  template <typename Consume>
  [[nodiscard]] std::expected<std::size_t, Error> stream_orders(std::string_view document,
                                                                const Json& variables,
                                                                Consume consume);
  [[nodiscard]] std::expected<net::Response, net::TransportFailure> send(
      const net::Request& request, Exchange& exchange);

  graphql_client::ShopifyGraphqlClient client_;
  net::Transport& transport_;
  net::Clock& clock_;
  Options options_;
  std::string api_base_;
  std::string endpoint_;

  net::WaitLog waits_;
  graphql_throttle::CostThrottle throttle_;
};

}  // namespace integrations::shopify::graphql_service
