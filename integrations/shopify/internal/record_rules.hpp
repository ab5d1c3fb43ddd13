// The rules by which one order, fulfilment or return line item of a received
// JSON text becomes a record: written once, for the listings' readers
// (http_client, graphql_client) and the webhook payload readers, on either
// view of a value (a `const Json*` or a tape value; see core/internal/fast_json.hpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "integrations/core/internal/fast_json.hpp"
#include "integrations/core/json_access.hpp"
#include "integrations/core/text.hpp"
#include "integrations/shopify/graphql_client.hpp"
#include "integrations/shopify/http_client.hpp"

namespace integrations::shopify::internal {

namespace json = core::json_access;

// A usable numeric id: a JSON integer, not negative, written without fraction
// or exponent, that fits 64 bits; given as its decimal digits.
template <typename View>
std::optional<std::string> numeric_id(View value) {
  const auto number = json::integer<std::uint64_t>(value);
  if (!number) return std::nullopt;
  return std::to_string(*number);
}

template <typename View>
std::string text_or_empty(View value) {
  return json::owned_text(value).value_or(std::string());
}

template <typename View>
std::optional<std::string> non_empty_text(View value) {
  auto content = json::owned_text(value);
  if (!content || content->empty()) return std::nullopt;
  return content;
}

template <typename Source>
std::vector<std::string> split_tags(const Source& order) {
  const auto tags = json::text(json::member(order, "tags"));
  return core::text::split_trimmed(tags.value_or(std::string_view()), ',');
}

// A number as the document writes it, or nullopt for anything else.
inline std::optional<std::string> number_text(const json::Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->dump();
}
#ifndef INTEGRATIONS_NO_FAST_READER
inline std::optional<std::string> number_text(core::fast_json::Value value) {
  const auto kind = json::kind_name(value);
  if (kind != "number") return std::nullopt;
  return json::to_document(value).dump();
}
#endif

// One order object; nullopt without a usable id.
template <typename Source>
std::optional<http_client::ShopifyOrder> read_order(const Source& order) {
  auto id = numeric_id(json::member(order, "id"));
  if (!id) return std::nullopt;
  auto customer_id = numeric_id(json::at_pointer(json::view_of(order), "/customer/id"));
  return http_client::ShopifyOrder{
      .id = std::move(*id),
      .customer_id = std::move(customer_id).value_or(std::string()),
      .tags = split_tags(order),
  };
}

// One order object as a tagged order; nullopt without a usable id or
// customer id.
template <typename Source>
std::optional<http_client::ShopifyTaggedOrder> read_tagged_order(const Source& order) {
  auto id = numeric_id(json::member(order, "id"));
  if (!id) return std::nullopt;
  const auto customer = json::member(order, "customer");
  auto customer_id = numeric_id(json::member(customer, "id"));
  if (!customer_id) return std::nullopt;
  return http_client::ShopifyTaggedOrder{
      .id = std::move(*id),
      .name = json::owned_text(json::member(order, "name")),
      .customer_id = std::move(*customer_id),
      .first_name = text_or_empty(json::member(customer, "first_name")),
      .last_name = text_or_empty(json::member(customer, "last_name")),
      .email = non_empty_text(json::member(customer, "email")),
      .fulfillment_status = non_empty_text(json::member(order, "fulfillment_status")),
      .tags = split_tags(order),
  };
}

// One fulfilment object of the order `order_id`; nullopt without a text
// "status". A line item's product id is kept as the document writes its
// number, or as its text.
template <typename Source>
std::optional<http_client::ShopifyFulfillment> read_fulfillment(std::string_view order_id,
                                                                 const Source& fulfillment) {
  auto status = json::owned_text(json::member(fulfillment, "status"));
  if (!status) return std::nullopt;
  std::vector<std::string> product_ids;
  if (const auto items = json::array(json::member(fulfillment, "line_items"))) {
    for (const auto& item : *items) {
      const auto product_id = json::member(item, "product_id");
      if (auto number = number_text(product_id)) {
        product_ids.push_back(std::move(*number));
      } else if (auto content = json::owned_text(product_id)) {
        product_ids.push_back(std::move(*content));
      }
    }
  }
  return http_client::ShopifyFulfillment{
      .order_id = std::string(order_id),
      .status = std::move(*status),
      .shipment_status = json::owned_text(json::member(fulfillment, "shipment_status")),
      .line_item_product_ids = std::move(product_ids),
  };
}

// A return line item's quantity: 1 when missing or not an integer of 64 bits,
// clamped to 32 bits.
template <typename Source>
std::int32_t return_line_quantity(const Source& line) {
  const auto quantity = json::integer<std::int64_t>(json::member(line, "quantity"));
  if (!quantity) return 1;
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(*quantity, std::numeric_limits<std::int32_t>::min(),
                               std::numeric_limits<std::int32_t>::max()));
}

}  // namespace integrations::shopify::internal
