// The REST side of the Shopify adapter: what identifies a shop, the URLs and
// headers of the listings this library reads, and the readers that turn those
// listings into order and fulfilment records.
//
// Nothing here sends: this module only builds and reads. The sender is
// rest_service::RestService, which takes the URL and headers built here,
// fetches each listing page through the sending layer's loop, reads the body
// with the matching reader and follows the raw Link header through
// parse_link_header_next to the next page.
//
//   HttpShopifyClient client("mystore", token);
//   client.base_url();                 // "https://mystore.myshopify.com/admin/api/2024-01"
//   orders_url(client);                // ".../orders.json?status=any&limit=250"
//   fulfillments_url(client, "42");    // ".../orders/42/fulfillments.json"
//   auto orders = parse_orders_response(*document);
//   auto next = parse_link_header_next(link_header);   // absent on the last page
//
// Edge cases:
//   - No reader fails. A document that is not an object, or whose list member
//     ("orders", "fulfillments") is missing or not an array, gives the empty
//     list.
//   - Ids are read only from JSON numbers that are non-negative integers
//     written without fraction or exponent and fit 64 bits; "123", -1 and 1.0
//     are not ids. An order without an id is left out; a tagged order without
//     a customer id is left out; a fulfilment without a text "status" is left
//     out.
//   - Tags are the comma-separated pieces of "tags", trimmed of Unicode white
//     space, empty pieces dropped; a missing or non-text "tags" gives none.
//   - An id placed in a URL path is percent-encoded as one path segment; the
//     empty id, "." and ".." cannot name one resource and give an error.
//   - The access token appears only in request_headers(); the client's
//     diagnostic rendering shows it as <redacted>.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "integrations/core/json_access.hpp"
#include "integrations/shopify/shop.hpp"

namespace integrations::shopify::http_client {

using core::json_access::Json;

inline constexpr std::string_view STORE_DOMAIN = shopify::STORE_DOMAIN;
inline constexpr std::string_view API_VERSION = shopify::REST_API_VERSION;
// The largest page the order listings allow.
inline constexpr int ORDERS_PAGE_SIZE = 250;
inline constexpr std::string_view ACCESS_TOKEN_HEADER = shopify::ACCESS_TOKEN_HEADER;

// One request header, name and value.
using Header = std::pair<std::string, std::string>;

// A shop's name (its sub-domain label, e.g. "mystore") and its Admin API
// access token, both kept exactly as given.
class HttpShopifyClient {
 public:
  HttpShopifyClient(std::string shop, std::string access_token)
      : shop_(std::move(shop), std::move(access_token)) {}
  explicit HttpShopifyClient(Shop shop) : shop_(std::move(shop)) {}

  [[nodiscard]] const std::string& shop() const noexcept { return shop_.name(); }
  [[nodiscard]] const std::string& access_token() const noexcept { return shop_.access_token(); }
  [[nodiscard]] const Shop& shop_value() const noexcept { return shop_; }

  // "https://" + shop + "." + STORE_DOMAIN + "/admin/api/2024-01", no slash at
  // the end.
  [[nodiscard]] std::string base_url() const;

  friend bool operator==(const HttpShopifyClient&, const HttpShopifyClient&) = default;
  // HttpShopifyClient{shop: "mystore", access_token: <redacted>}
  friend std::ostream& operator<<(std::ostream& out, const HttpShopifyClient& client);

 private:
  Shop shop_;
};

struct ShopifyOrder {
  std::string id{};
  std::string customer_id{};  // empty when the order has no usable customer id
  std::vector<std::string> tags{};

  friend bool operator==(const ShopifyOrder&, const ShopifyOrder&) = default;
  friend std::ostream& operator<<(std::ostream& out, const ShopifyOrder& order);
};

struct ShopifyTaggedOrder {
  std::string id{};
  std::optional<std::string> name{};
  std::string customer_id{};
  std::string first_name{};
  std::string last_name{};
  std::optional<std::string> email{};               // absent when missing or empty
  std::optional<std::string> fulfillment_status{};  // absent when missing, null or empty
  std::vector<std::string> tags{};

  friend bool operator==(const ShopifyTaggedOrder&, const ShopifyTaggedOrder&) = default;
  friend std::ostream& operator<<(std::ostream& out, const ShopifyTaggedOrder& order);
};

struct ShopifyFulfillment {
  std::string order_id{};
  std::string status{};
  std::optional<std::string> shipment_status{};
  std::vector<std::string> line_item_product_ids{};

  friend bool operator==(const ShopifyFulfillment&, const ShopifyFulfillment&) = default;
  friend std::ostream& operator<<(std::ostream& out, const ShopifyFulfillment& fulfillment);
};

// The first page of the shop's orders of every status.
[[nodiscard]] std::string orders_url(const HttpShopifyClient& client);
// The first page of one customer's orders of every status.
[[nodiscard]] std::expected<std::string, std::string> customer_orders_url(
    const HttpShopifyClient& client, std::string_view customer_id);
// The fulfilments of one order.
[[nodiscard]] std::expected<std::string, std::string> fulfillments_url(
    const HttpShopifyClient& client, std::string_view order_id);
// The headers of every request: the access token and the accepted answer form.
[[nodiscard]] std::vector<Header> request_headers(const HttpShopifyClient& client);

// True when `url` lies under the client's REST base URL, so that a sender may
// attach the access token to it (for example before following a next-page
// URL taken from a Link header).
[[nodiscard]] bool is_shop_api_url(const HttpShopifyClient& client, std::string_view url);

// `text` percent-encoded as one URL path segment: every byte other than
// A-Z a-z 0-9 - . _ ~ becomes %XX (upper-case hex). The empty text, "." and
// ".." give an error, since they would not address a resource of their own.
[[nodiscard]] std::expected<std::string, std::string> encode_path_segment(std::string_view text);

[[nodiscard]] std::vector<ShopifyOrder> parse_orders_response(const Json& document);
[[nodiscard]] std::vector<ShopifyTaggedOrder> parse_tagged_orders_response(const Json& document);
// `order_id` is copied into every record as given.
[[nodiscard]] std::vector<ShopifyFulfillment> parse_fulfillments_response(std::string_view order_id,
                                                                          const Json& document);

// The same records read straight from a received body, without building a
// document: identical to parsing the body with json_access::parse and
// reading its document, and the parse's description when the body is not
// JSON. A listing's answer always holds its list, so a body without the array
// "orders" ("fulfillments") is refused too: the answer has no "orders" list.
[[nodiscard]] std::expected<std::vector<ShopifyOrder>, std::string> parse_orders_body(
    core::json_access::ReceivedText body);
[[nodiscard]] std::expected<std::vector<ShopifyTaggedOrder>, std::string> parse_tagged_orders_body(
    core::json_access::ReceivedText body);
[[nodiscard]] std::expected<std::vector<ShopifyFulfillment>, std::string> parse_fulfillments_body(
    std::string_view order_id, core::json_access::ReceivedText body);

// The next page's URL from the raw Link header of a listing, character for
// character as it stands between "<" and ">" of the first entry that contains
// rel="next". Absent when there is no header or no such entry. Entries are
// split at commas and trimmed of white space; an entry without "<" or ">", or
// whose first ">" comes before its first "<", is passed over.
[[nodiscard]] std::optional<std::string> parse_link_header_next(
    std::optional<std::string_view> header);

}  // namespace integrations::shopify::http_client
