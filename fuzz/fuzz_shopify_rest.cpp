// Shopify REST listings: the order, tagged-order and fulfilment readers on
// the input as a listing, the next-page reader on the input as a Link header,
// and the listing URLs built with the input as an id.
#include <algorithm>

#include "fuzz_support.hpp"
#include "integrations/core/text.hpp"
#include "integrations/shopify/http_client.hpp"

namespace rest = integrations::shopify::http_client;

namespace {

bool is_decimal_id(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char character) {
    return character >= '0' && character <= '9';
  });
}

void check_tags(const std::vector<std::string>& tags) {
  for (const auto& tag : tags) {
    FUZZ_CHECK(!tag.empty() && tag.find(',') == std::string::npos);
    FUZZ_CHECK(integrations::core::text::trim_white_space(tag) == tag);
  }
}

void check_listings(const rest::Json& document) {
  for (const auto& order : rest::parse_orders_response(document)) {
    FUZZ_CHECK(is_decimal_id(order.id));
    FUZZ_CHECK(order.customer_id.empty() || is_decimal_id(order.customer_id));
    check_tags(order.tags);
  }
  for (const auto& order : rest::parse_tagged_orders_response(document)) {
    FUZZ_CHECK(is_decimal_id(order.id) && is_decimal_id(order.customer_id));
    FUZZ_CHECK(!order.email || !order.email->empty());
    FUZZ_CHECK(!order.fulfillment_status || !order.fulfillment_status->empty());
    check_tags(order.tags);
  }
  for (const auto& fulfillment : rest::parse_fulfillments_response("42", document)) {
    FUZZ_CHECK(fulfillment.order_id == "42");
  }
}

// The next page's URL is taken from the header as it stands: one piece of
// one entry, never reaching across a comma or past the closing ">".
void check_link_header(std::string_view header) {
  FUZZ_CHECK(!rest::parse_link_header_next(std::nullopt).has_value());
  const auto next = rest::parse_link_header_next(header);
  if (!next) return;
  FUZZ_CHECK(header.find(*next) != std::string_view::npos);
  FUZZ_CHECK(next->find(',') == std::string::npos && next->find('>') == std::string::npos);
  FUZZ_CHECK(header.find("rel=\"next\"") != std::string_view::npos);
}

// An id lands in one path segment under the shop's API, never in the query.
void check_urls(std::string_view id) {
  const rest::HttpShopifyClient client("mystore", "shpat_token");
  const auto fulfillments = rest::fulfillments_url(client, id);
  const auto customer_orders = rest::customer_orders_url(client, id);
  FUZZ_CHECK(fulfillments.has_value() == customer_orders.has_value());
  if (!fulfillments) return;
  FUZZ_CHECK(rest::is_shop_api_url(client, *fulfillments));
  FUZZ_CHECK(fulfillments->find('?') == std::string::npos);
  FUZZ_CHECK(std::count(fulfillments->begin(), fulfillments->end(), '/') == 8);
  FUZZ_CHECK(rest::is_shop_api_url(client, *customer_orders));
  FUZZ_CHECK(std::count(customer_orders->begin(), customer_orders->end(), '?') == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = integrations::fuzz::text_of(data, size);
  if (const auto document = integrations::fuzz::document_of(text)) check_listings(*document);
  check_link_header(text);
  check_urls(text);
  return 0;
}
