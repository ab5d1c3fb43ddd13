// Reads an order's returns and a return's reverse deliveries through the
// shop's GraphQL Admin API, in full: every connection is paged to its end,
// under the shop's query-cost limit, and the result is complete or an error.
//
//   GraphqlService shop(Shop("mystore", token), transport, net::system_clock());
//   auto returns = shop.returns_for_order("12345");          // or a "gid://" id
//   if (!returns) report(returns.error());   // Error{Http("HTTP status 503"), status: 503,
//   attempts: 4, ...} auto tracking = shop.reverse_fulfillment_tracking((*returns)[0].id); for
//   (const auto& wait : shop.waits()) log(wait);          // how long, and why
//
// Edge cases:
//   - The endpoint is Options::admin_url (default Shop::admin_url()) +
//     "/api/2026-01/graphql.json". The access token goes only to that
//     endpoint: a request for any URL not under api_base() + "/" is refused
//     before it is sent.
//   - Paging: the order's returns and the return's reverse fulfilment orders
//     are read page by page with their cursors as the "after" variable; a
//     return whose line items, or a reverse fulfilment order whose
//     deliveries, do not fit their first inner page are read on with a
//     follow-up document from that page's end cursor. Elements keep the
//     service's order. A connection with more than Options::max_pages pages,
//     or one that repeats a cursor, is an error (Parse), never a cut list.
//     Ids travel only as GraphQL variables.
//   - Cost: every answer's extensions.cost feeds a graphql_throttle::
//     CostThrottle. Before a document whose cost is known from an earlier
//     answer, the service waits until the estimated points cover it; a
//     throttled answer (a 200 whose errors hold code THROTTLED, or a 429) is
//     waited out as (requestedQueryCost - currentlyAvailable) / restoreRate +
//     margin and sent again, within Options::throttle's attempts and longest
//     wait; after that it is Throttled.
//   - Retries: a transport failure and a 5xx are retried with backoff within
//     Options::retry (queries are idempotent); 401, 403 and other statuses
//     are not. What remains is reported with graphql_client's error kinds and
//     texts (Http("HTTP status 503"), Http("<failure message>"),
//     Throttled(...), Query(...), Parse(...)), plus the status, the
//     transport failure's kind and the attempts of the last request.
//   - Every wait taken (for points, after a throttled answer, before a retry)
//     is in waits(), in the order taken; last_throttle_status() is the last
//     throttleStatus the shop reported.
//   - Safe from several threads; the transport and clock must outlive it.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "integrations/core/json_access.hpp"
#include "integrations/net/clock.hpp"
#include "integrations/net/http.hpp"
#include "integrations/net/retry.hpp"
#include "integrations/net/transport.hpp"
#include "integrations/shopify/graphql_client.hpp"
#include "integrations/shopify/graphql_throttle.hpp"
#include "integrations/shopify/shop.hpp"

namespace integrations::shopify::graphql_service {

using core::json_access::Json;
using graphql_client::GraphqlError;
using graphql_client::ReverseDeliveryTracking;
using graphql_client::ShopifyReturn;
using graphql_throttle::ThrottleStatus;

struct Error {
  // The kind and text graphql_client gives the same failure.
  GraphqlError error;
  // The last answer's status; 0 when there was none (or none was sent).
  int status = 0;
  // The kind of the last transport failure, when the last exchange had no answer.
  std::optional<net::FailureKind> failure{};
  // How often the failing request was sent (throttled resends and retries included).
  int attempts = 0;
  // The pages of the failing connection read completely before the failure.
  std::size_t pages_read = 0;

  friend bool operator==(const Error&, const Error&) = default;
  // Error{Http("HTTP status 503"), status: 503, attempts: 4, pages_read: 0}
  friend std::ostream& operator<<(std::ostream& out, const Error& error);
};

enum class WaitReason {
  NotEnoughPoints,  // before a document whose known cost exceeded the points estimated available
  Throttled,        // after a throttled answer, before sending it again
  Retry,            // after a transport failure or a 5xx, before sending again
};
// "not_enough_points", "throttled", "retry".
std::ostream& operator<<(std::ostream& out, WaitReason reason);

struct Wait {
  WaitReason reason = WaitReason::NotEnoughPoints;
  std::chrono::milliseconds duration{0};
  double cost = 0;       // NotEnoughPoints, Throttled: the document's cost
  double available = 0;  // NotEnoughPoints, Throttled: the points estimated (or reported) available
  int status = 0;        // Retry: the answer's status; 0 for a transport failure

  friend bool operator==(const Wait&, const Wait&) = default;
  // Wait{throttled, 4100ms, cost: 500, available: 100} or Wait{retry, 750ms, status: 503}
  friend std::ostream& operator<<(std::ostream& out, const Wait& wait);
};

struct Options {
  // The shop's admin URL without a slash at the end; absent: Shop::admin_url().
  std::optional<std::string> admin_url{};
  // Retries of transport failures and 5xx answers.
  net::RetryPolicy retry{};
  // The cost throttle: attempts after throttled answers, margin, longest wait.
  // Its on_wait is the service's own and is replaced.
  graphql_throttle::ThrottleOptions throttle{};
  // The most pages read of one connection.
  std::size_t max_pages = 1000;
  // Jitter for backoff; absent: the service's own engine.
  net::RandomSource random{};
  // Told of each wait before it is taken (progress displays), without locks
  // held.
  std::function<void(const Wait&)> on_wait{};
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
  [[nodiscard]] std::expected<net::Response, net::TransportFailure> send(
      const net::Request& request, Exchange& exchange);
  void record(Wait wait);

  graphql_client::ShopifyGraphqlClient client_;
  net::Transport& transport_;
  net::Clock& clock_;
  Options options_;
  std::string api_base_;
  std::string endpoint_;

  mutable std::mutex mutex_;
  std::vector<Wait> waits_;
  graphql_throttle::CostThrottle throttle_;
};

}  // namespace integrations::shopify::graphql_service
