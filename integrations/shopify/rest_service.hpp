// Reads a shop's REST listings over a transport: all orders, a customer's
// orders, an order's fulfilments and tracking, and the orders that carry a
// tag. Each listing is read to its end by following the Link header's next
// URL, under the shop's call limit, and is either complete or an error.
//
//   RestService shop(Shop("mystore", token), transport, net::system_clock());
//   auto orders = shop.orders();                  // every order, in the shop's order
//   if (!orders) report(orders.error());          // a net::Error: Forbidden, reason "missing_scope"
//   for (const auto& warning : shop.warnings()) log(warning);
//
// Edge cases:
//   - A Shop whose name is not a shop's name (shop_name::is_shop_name: it
//     becomes the host) is refused with InvalidArgument before any request.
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
//     are told apart by the error's code and reason. The message carries the answer's `errors`
//     member (a text, a list, or an object of lists) in readable form, never
//     the token.
//   - A 200 whose body lacks the listing's array ("orders", "fulfillments")
//     is BadAnswer: a failed read is never an empty list.
//   - When the shop names another version in X-Shopify-API-Version than the
//     one asked for (it serves its oldest supported version for one it no
//     longer supports), warnings() says so, once per served version.
//   - Every wait taken is recorded in waits() with its reason; a stop
//     requested through Options::stop ends the call with Cancelled.
//   - Safe from several threads; the transport and clock must outlive it.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/net/clock.hpp"
#include "integrations/net/error.hpp"
#include "integrations/net/retry.hpp"
#include "integrations/net/transport.hpp"
#include "integrations/net/wait_log.hpp"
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

// Every call's error is a net::Error. Its reasons, where the code is too
// coarse:
namespace reasons {
inline constexpr std::string_view SHOP_FROZEN = "shop_frozen";      // 402 (Rejected): payment overdue
inline constexpr std::string_view MISSING_SCOPE = "missing_scope";  // 403 (Forbidden)
inline constexpr std::string_view LOCKED = "locked";                // 423 (Rejected): the shop is locked
inline constexpr std::string_view FOREIGN_URL = "foreign_url";      // a next link outside the API base
inline constexpr std::string_view TOO_MANY_PAGES = "too_many_pages";  // over max_pages, or a paging loop
}  // namespace reasons

using Error = net::Error;
using net::ErrorCode;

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
  // The most pages read of one listing; by default none: a listing is read to
  // its end however large the shop (next links that run in a loop are still
  // an error).
  std::size_t max_pages = std::numeric_limits<std::size_t>::max();
  // Jitter for backoff; absent: the service's own engine.
  net::RandomSource random{};
  // Progress, for displays: each wait before it is taken ("call_limit",
  // "throttled" or "retry", with what caused it, e.g. "HTTP 429"), and each
  // listing page once read (pages and items read so far). Called on the
  // reading thread, without locks held.
  std::function<void(const net::Wait&)> on_wait{};
  std::function<void(std::size_t pages, std::size_t items)> on_page{};
  // A stop requested here ends any wait and the exchange in flight; the
  // call then fails with ErrorCode::Cancelled.
  std::stop_token stop{};
};

using net::Wait;

// Shopify's call limit as a limiter: before each request the fill is
// estimated from the last answer's header and the time since; when fewer
// than Pacing::headroom calls would remain, the request waits ("call_limit").
class CallLimitPacer final : public net::Limiter {
 public:
  CallLimitPacer(net::Clock& clock, Pacing pacing) : clock_(clock), pacing_(pacing) {}
  [[nodiscard]] net::Admission admit(const net::Request& request) override;
  std::string record(const net::Request& request,
                     const std::expected<net::Response, net::TransportFailure>& result,
                     net::Outcome& outcome) override;
  [[nodiscard]] std::optional<CallLimit> last() const;

 private:
  net::Clock& clock_;
  Pacing pacing_;
  mutable std::mutex mutex_;
  std::optional<CallLimit> call_limit_;
  std::chrono::system_clock::time_point call_limit_at_{};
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
  void observe(const net::Response& response);

  Shop shop_;
  net::Transport& transport_;
  net::Clock& clock_;
  Options options_;
  std::string api_base_;
  http_client::HttpShopifyClient urls_;

  CallLimitPacer pacer_;
  mutable std::mutex mutex_;
  std::vector<std::string> warnings_;
  net::WaitLog waits_;
};

}  // namespace integrations::shopify::rest_service
