/*
 * Builds the REST URLs and headers for one shop, renders the client and the records for
 * diagnostics, and reads order and fulfilment listings. Each listing reader is a template over a
 * View, so the same code reads a parsed Json document (passed by address) and a received body
 * streamed by fast_json::read_in_order. read_list keeps only the last member named like the list.
 * The document entry points turn a missing list into an empty vector, while the body entry points
 * turn it into an error. parse_link_header_next scans the raw Link header one comma-separated
 * entry at a time.
 */
#include "integrations/shopify/http_client.hpp"

#include "integrations/core/internal/fast_json.hpp"
#include "integrations/core/text.hpp"
#include "integrations/shopify/internal/record_rules.hpp"

namespace integrations::shopify::http_client {
namespace json = core::json_access;
namespace {

using internal::read_fulfillment;
using internal::read_order;
using internal::read_tagged_order;

// The records of the last member `list` of `document` when it is an array,
// read by `read_record(element, records)`; nullopt when there is no such
// array.
template <typename Record, typename View, typename ReadRecord>
std::optional<std::vector<Record>> read_list(View document, std::string_view list,
                                             ReadRecord read_record) {
  // Starts absent, and each member named `list` clears it first. A later duplicate therefore
  // replaces an earlier one, and a later duplicate that is not an array leaves no list at all:
  // {"orders": [...], "orders": {}} gives nullopt.
  std::optional<std::vector<Record>> records;
  json::for_each_member(document, [&](std::string_view key, auto value) {
    if (key != list) return;
    records.reset();
    std::vector<Record> found;
    // The list is kept only when for_each_element returns true for the value. Elements the reader
    // cannot use are simply not appended, so one bad record never drops the whole list.
    if (json::for_each_element(
            value, [&found, &read_record](auto element) { read_record(element, found); })) {
      records = std::move(found);
    }
  });
  return records;
}

// View is a const Json* when called from parse_orders_response and the streamed root inside
// read_body; the per-record rules come from record_rules.
template <typename View>
std::optional<std::vector<ShopifyOrder>> read_orders(View document) {
  return read_list<ShopifyOrder>(document, "orders", [](auto element, auto& orders) {
    if (auto order = read_order(element)) orders.push_back(std::move(*order));
  });
}

template <typename View>
std::optional<std::vector<ShopifyTaggedOrder>> read_tagged_orders(View document) {
  return read_list<ShopifyTaggedOrder>(document, "orders", [](auto element, auto& orders) {
    if (auto order = read_tagged_order(element)) orders.push_back(std::move(*order));
  });
}

// The order id comes from the caller, not from the listing, and is handed to every fulfilment
// read.
template <typename View>
std::optional<std::vector<ShopifyFulfillment>> read_fulfillments(std::string_view order_id,
                                                                 View document) {
  return read_list<ShopifyFulfillment>(
      document, "fulfillments", [order_id](auto element, auto& fulfillments) {
        if (auto fulfillment = read_fulfillment(order_id, element)) {
          fulfillments.push_back(std::move(*fulfillment));
        }
      });
}

// Reads the listing `body` in order with `reader`. A body that is not JSON
// gives the reader's description of the fault; one without the array `list`
// says so.
template <typename Record, typename Reader>
std::expected<std::vector<Record>, std::string> read_body(core::json_access::ReceivedText body,
                                                          std::string_view list, Reader reader) {
  using Result = std::expected<std::vector<Record>, std::string>;
  // The first callback runs on the root when the body parses; the second receives the parse's own
  // description and passes it on unchanged.
  return core::fast_json::read_in_order(
      body,
      [&reader, list](auto root) -> Result {
        auto records = reader(root);
        if (!records) {
          return std::unexpected("the answer has no \"" + std::string(list) + "\" list");
        }
        return std::move(*records);
      },
      [](std::string error) -> Result { return std::unexpected(std::move(error)); });
}

// Renders the list as ["vip", "wholesale"], each text quoted by core::text; an empty list gives
// [].
void write_texts(std::ostream& out, const std::vector<std::string>& texts) {
  out << '[';
  for (std::size_t index = 0; index < texts.size(); ++index) {
    if (index > 0) out << ", ";
    out << core::text::quoted(texts[index]);
  }
  out << ']';
}

std::string listing_query() {
  // Appended, not "..." + std::to_string(...): GCC 12 at -O3 warns about a
  // copy past the end in that form (a false positive).
  std::string query = "?status=any&limit=";
  query += std::to_string(ORDERS_PAGE_SIZE);
  return query;
}

}  // namespace

// The shop's admin URL plus "/api/" and API_VERSION, with no trailing slash; is_shop_api_url
// relies on that when it appends one.
std::string HttpShopifyClient::base_url() const {
  std::string url = shop_.admin_url();
  url += "/api/";
  url += API_VERSION;
  return url;
}

// Only the shop fields are written, through write_shop_fields; the tests show the token rendered
// there as <redacted>.
std::ostream& operator<<(std::ostream& out, const HttpShopifyClient& client) {
  out << "HttpShopifyClient{";
  write_shop_fields(out, client.shop_value());
  return out << '}';
}

std::ostream& operator<<(std::ostream& out, const ShopifyOrder& order) {
  out << "ShopifyOrder{id: " << core::text::quoted(order.id)
      << ", customer_id: " << core::text::quoted(order.customer_id) << ", tags: ";
  write_texts(out, order.tags);
  return out << '}';
}

std::ostream& operator<<(std::ostream& out, const ShopifyTaggedOrder& order) {
  out << "ShopifyTaggedOrder{id: " << core::text::quoted(order.id) << ", name: ";
  out << core::text::quoted_optional(order.name);
  out << ", customer_id: " << core::text::quoted(order.customer_id)
      << ", first_name: " << core::text::quoted(order.first_name)
      << ", last_name: " << core::text::quoted(order.last_name) << ", email: ";
  out << core::text::quoted_optional(order.email);
  out << ", fulfillment_status: ";
  out << core::text::quoted_optional(order.fulfillment_status);
  out << ", tags: ";
  write_texts(out, order.tags);
  return out << '}';
}

std::ostream& operator<<(std::ostream& out, const ShopifyFulfillment& fulfillment) {
  out << "ShopifyFulfillment{order_id: " << core::text::quoted(fulfillment.order_id)
      << ", status: " << core::text::quoted(fulfillment.status) << ", shipment_status: ";
  out << core::text::quoted_optional(fulfillment.shipment_status);
  out << ", line_item_product_ids: ";
  write_texts(out, fulfillment.line_item_product_ids);
  return out << '}';
}

// The error message quotes only the id, so no credential can reach it; path_segment alone decides
// which texts are refused.
std::expected<std::string, std::string> encode_path_segment(std::string_view text) {
  auto segment = core::text::path_segment(text);
  if (!segment) return std::unexpected("id " + core::text::quoted(text) + " cannot be a URL path segment");
  return std::move(*segment);
}

std::string orders_url(const HttpShopifyClient& client) {
  return client.base_url() + "/orders.json" + listing_query();
}

std::expected<std::string, std::string> customer_orders_url(const HttpShopifyClient& client,
                                                            std::string_view customer_id) {
  auto segment = encode_path_segment(customer_id);
  // The error already has the function's std::expected type and is returned as is, without
  // building a URL.
  if (!segment) return segment;
  return client.base_url() + "/customers/" + *segment + "/orders.json" + listing_query();
}

std::expected<std::string, std::string> fulfillments_url(const HttpShopifyClient& client,
                                                         std::string_view order_id) {
  auto segment = encode_path_segment(order_id);
  if (!segment) return segment;
  // Fulfilments are fetched per order, with no status or page-size query.
  return client.base_url() + "/orders/" + *segment + "/fulfillments.json";
}

std::vector<Header> request_headers(const HttpShopifyClient& client) {
  return {
      {std::string(ACCESS_TOKEN_HEADER), client.access_token()},
      {"Accept", "application/json"},
  };
}

bool is_shop_api_url(const HttpShopifyClient& client, std::string_view url) {
  // The prefix ends with the slash after the host, so the host is fixed.
  const std::string prefix = client.base_url() + '/';
  return url.starts_with(prefix);
}

std::vector<ShopifyOrder> parse_orders_response(const Json& document) {
  // Passes the document's address as the View; a missing or non-array list becomes the empty
  // vector, unlike in the body readers.
  return read_orders(&document).value_or(std::vector<ShopifyOrder>());
}

std::vector<ShopifyTaggedOrder> parse_tagged_orders_response(const Json& document) {
  return read_tagged_orders(&document).value_or(std::vector<ShopifyTaggedOrder>());
}

std::vector<ShopifyFulfillment> parse_fulfillments_response(std::string_view order_id,
                                                            const Json& document) {
  return read_fulfillments(order_id, &document).value_or(std::vector<ShopifyFulfillment>());
}

std::expected<std::vector<ShopifyOrder>, std::string> parse_orders_body(
    core::json_access::ReceivedText body) {
  return read_body<ShopifyOrder>(body, "orders", [](auto root) { return read_orders(root); });
}

std::expected<std::vector<ShopifyTaggedOrder>, std::string> parse_tagged_orders_body(
    core::json_access::ReceivedText body) {
  return read_body<ShopifyTaggedOrder>(body, "orders",
                                       [](auto root) { return read_tagged_orders(root); });
}

std::expected<std::vector<ShopifyFulfillment>, std::string> parse_fulfillments_body(
    std::string_view order_id, core::json_access::ReceivedText body) {
  return read_body<ShopifyFulfillment>(
      body, "fulfillments", [order_id](auto root) { return read_fulfillments(order_id, root); });
}

std::optional<std::string> parse_link_header_next(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  std::string_view rest = *header;
  // Each pass takes the text up to the next comma as one entry, so a comma inside a URL splits it
  // and neither half counts. Example: for <a>; rel="previous", <b>; rel="next" the first entry is
  // skipped and b is returned.
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view entry = core::text::trim_white_space(rest.substr(0, comma));
    if (entry.find(R"(rel="next")") != std::string_view::npos) {
      const auto open = entry.find('<');
      const auto close = entry.find('>');
      // An entry that has rel="next" but lacks '<' or '>', or has '>' first, is passed over, and
      // the search continues with the later entries.
      if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
        // The text between the brackets is returned as it stands, inner spaces included; <> gives
        // the empty string.
        return std::string(entry.substr(open + 1, close - open - 1));
      }
    }
    // No comma left means this was the last entry.
    if (comma == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace integrations::shopify::http_client
