// Reads a shop's REST listings over a transport: all orders, a customer's
// orders, an order's fulfilments and tracking, and the orders that carry a
// tag. Each listing is read to its end by following the Link header's next
// URL, under the shop's call limit, and is either complete or an error.
//
//   RestService shop(Shop("mystore", token), transport, net::system_clock());
//   auto orders = shop.orders();                  // every order, in the shop's order
//   if (!orders) report(orders.error());          // e.g. Error{missing_scope, 403, "..."}
//   for (const auto& warning : shop.warnings()) log(warning);
//
// Edge cases:
//   - A next URL is requested exactly as the shop wrote it (never with a
//     parameter added: the shop refuses a page_info URL that has one). The
//     access token goes only to URLs under the service's API base
//     (Options::admin_url + "/api/" + version); a next link to anything else
//     ends the read with ForeignUrl before any request is made.
//   - Pacing: each answer's X-Shopify-Shop-Api-Call-Limit ("used/size") is
//     remembered; before the next request the fill is estimated from the time
//     since (leaking Pacing::leak_per_second), and when fewer than
//     Pacing::headroom calls would remain the service waits until they do
//     (never longer than a full bucket takes to drain).
//   - A 429 is retried after its Retry-After ("2.0" is two seconds); GETs are
//     retried on 5xx, with backoff, within Options::retry. 401, 402 (shop
//     frozen), 403 (missing scope), 404, 423 (shop locked), 429, 5xx, other
//     4xx, an answer that is not the expected JSON and a transport failure
//     are distinct ErrorKinds. The message carries the answer's `errors`
//     member (a text, a list, or an object of lists) in readable form, never
//     the token.
//   - A 200 whose body lacks the listing's array ("orders", "fulfillments")
//     is BadAnswer: a failed read is never an empty list.
//   - When the shop names another version in X-Shopify-API-Version than the
//     one asked for (it serves its oldest supported version for one it no
//     longer supports), warnings() says so, once per served version.
//   - Every wait taken is recorded in waits() with its reason.
//   - Safe from several threads; the transport and clock must outlive it.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/net/clock.hpp"
#include "integrations/net/retry.hpp"
#include "integrations/net/transport.hpp"
#include "integrations/shopify/http_client.hpp"
#include "integrations/shopify/order_fulfillment_client.hpp"
#include "integrations/shopify/shop.hpp"

namespace integrations::shopify::rest_service {

using http_client::ShopifyFulfillment;
using http_client::ShopifyOrder;
using http_client::ShopifyTaggedOrder;
using order_fulfillment_client::TrackingPayload;

// The response header that names the API version the shop served.
inline constexpr std::string_view API_VERSION_HEADER = "X-Shopify-API-Version";
// The response header with the call-limit bucket's fill, "used/size".
inline constexpr std::string_view CALL_LIMIT_HEADER = "X-Shopify-Shop-Api-Call-Limit";

enum class ErrorKind {
  Unauthorized,      // 401: the token is wrong or revoked
  ShopFrozen,        // 402: the shop's payment is overdue
  MissingScope,      // 403: the token lacks the scope the listing needs
  NotFound,          // 404
  Locked,            // 423: the shop is locked
  Throttled,         // 429 after the retries
  Unavailable,       // 5xx after the retries
  BadRequest,        // 400 and any other 4xx
  BadAnswer,         // not the JSON listing expected, or another status
  TransportFailure,  // no answer at all
  ForeignUrl,        // a next link outside the shop's API base
  InvalidId,         // an id that cannot be a URL path segment
  TooManyPages,      // more pages than Options::max_pages, or a paging loop
};

// "unauthorized", "shop_frozen", "missing_scope", "not_found", "locked",
// "throttled", "unavailable", "bad_request", "bad_answer",
// "transport_failure", "foreign_url", "invalid_id", "too_many_pages".
[[nodiscard]] std::string_view error_kind_name(ErrorKind kind) noexcept;
std::ostream& operator<<(std::ostream& out, ErrorKind kind);

struct Error {
  ErrorKind kind = ErrorKind::BadAnswer;
  // The last answer's status; 0 when there was none.
  int status = 0;
  // For people: what was asked and what the shop said (its `errors`).
  std::string message{};
  // The wait a throttled answer asked for.
  std::optional<std::chrono::milliseconds> server_wait{};
  // The pages read completely before the failure.
  std::size_t pages_read = 0;

  friend bool operator==(const Error&, const Error&) = default;
  // Error{missing_scope, 403, "...", pages_read: 0}
  friend std::ostream& operator<<(std::ostream& out, const Error& error);
};

// The readable form of an answer body's `errors` member: a text as it is, a
// list joined with "; ", an object as "name: first, second; other: ...".
// Absent when the body is not JSON or has no `errors`.
[[nodiscard]] std::optional<std::string> errors_message(std::string_view body);

// "used/size" from the call-limit header; absent when malformed or size is 0.
struct CallLimit {
  int used = 0;
  int size = 0;
  friend bool operator==(const CallLimit&, const CallLimit&) = default;
};
[[nodiscard]] std::optional<CallLimit> parse_call_limit(std::string_view value);

enum class WaitReason { CallLimit, Retry };
std::ostream& operator<<(std::ostream& out, WaitReason reason);

struct Pacing {
  bool enabled = true;
  // The bucket's leak rate (2 per second for standard shops).
  double leak_per_second = 2.0;
  // Calls kept free in the bucket.
  int headroom = 2;
};

struct Options {
  // The shop's admin URL without a slash at the end; absent: Shop::admin_url().
  std::optional<std::string> admin_url{};
  std::string api_version{REST_API_VERSION};
  net::RetryPolicy retry{};
  Pacing pacing{};
  std::size_t max_pages = 1000;
  // Jitter for backoff; absent: the service's own engine.
  net::RandomSource random{};
  // Progress, for displays: each wait before it is taken (with what caused
  // it, e.g. "HTTP 429"), and each listing page once read (pages and items
  // read so far). Called on the reading thread, without locks held.
  std::function<void(WaitReason, std::chrono::milliseconds, std::string_view why)> on_wait{};
  std::function<void(std::size_t pages, std::size_t items)> on_page{};
};

struct Wait {
  WaitReason reason = WaitReason::CallLimit;
  std::chrono::milliseconds duration{0};
  friend bool operator==(const Wait&, const Wait&) = default;
};

class RestService {
 public:
  RestService(Shop shop, net::Transport& transport, net::Clock& clock, Options options = {});

  // admin_url + "/api/" + api_version.
  [[nodiscard]] const std::string& api_base() const noexcept { return api_base_; }
  // True when `url` lies under api_base() + "/".
  [[nodiscard]] bool may_carry_token(std::string_view url) const noexcept;

  [[nodiscard]] std::expected<std::vector<ShopifyOrder>, Error> orders();
  // Every order, handed to `consume` a page at a time as each page arrives
  // and not kept here: memory stays with what the caller keeps. The result
  // is the number of orders handed over; an error means those were only part
  // of the listing.
  using OrderPageConsumer = std::function<void(std::vector<ShopifyOrder>&&)>;
  [[nodiscard]] std::expected<std::size_t, Error> each_order_page(const OrderPageConsumer& consume);
  [[nodiscard]] std::expected<std::vector<ShopifyOrder>, Error> orders_for_customer(
      std::string_view customer_id);
  [[nodiscard]] std::expected<std::vector<ShopifyFulfillment>, Error> fulfillments_for_order(
      std::string_view order_id);
  // The fulfilments of the order that carry a shipment status, as tracking
  // entries, in the order of the fulfilments.
  [[nodiscard]] std::expected<std::vector<TrackingPayload>, Error> tracking_for_order(
      std::string_view order_id);
  // Every order, read as tagged orders, with the tag compared as
  // InMemoryOrderFulfillmentClient::orders_by_tag compares it.
  [[nodiscard]] std::expected<std::vector<ShopifyTaggedOrder>, Error> orders_by_tag(
      std::string_view tag);

  // Warnings about what the shop served (the API version).
  [[nodiscard]] std::vector<std::string> warnings() const;
  [[nodiscard]] std::vector<Wait> waits() const;
  [[nodiscard]] std::optional<CallLimit> last_call_limit() const;

  friend std::ostream& operator<<(std::ostream& out, const RestService& service);

 private:
  struct Page {
    std::string body;
    std::optional<std::string> next;
  };
  [[nodiscard]] std::expected<Page, Error> get(const std::string& url);
  // `parse` reads one page's body (a std::string) into its items, or says
  // why the body is not a page of the listing.
  template <typename Item, typename Parse, typename Consume>
  [[nodiscard]] std::expected<std::size_t, Error> stream_listing(std::string first_url,
                                                                 Parse parse, Consume consume);
  template <typename Item, typename Parse>
  [[nodiscard]] std::expected<std::vector<Item>, Error> read_listing(std::string first_url,
                                                                     Parse parse);
  [[nodiscard]] std::string rebased(const std::string& url) const;
  void pace();
  void observe(const net::Response& response);

  Shop shop_;
  net::Transport& transport_;
  net::Clock& clock_;
  Options options_;
  std::string api_base_;
  http_client::HttpShopifyClient urls_;

  mutable std::mutex mutex_;
  std::optional<CallLimit> call_limit_;
  std::chrono::system_clock::time_point call_limit_at_{};
  std::vector<std::string> warnings_;
  std::vector<Wait> waits_;
};

}  // namespace integrations::shopify::rest_service
