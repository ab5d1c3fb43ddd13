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

// The readers go through each record's members once, in the order of the
// text, and keep what the last of duplicate keys gives, as a lookup of each
// key would: a listing of 2,500 orders has 42 members an order, and looking
// up three keys one at a time walked them three times. They run on every
// view of a value, a text read in order included.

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
// An integer as the document writes it is its decimal digits; any other
// number is written by the document's own writer.
inline std::optional<std::string> number_text(core::fast_json::Cursor value) {
  if (!value.present()) return std::nullopt;
  const auto number = value.pass()->take_number(value);
  if (!number) return std::nullopt;
  switch (number->kind) {
    case core::fast_json::Number::Kind::Unsigned:
      return std::to_string(number->unsigned_value);
    case core::fast_json::Number::Kind::Signed:
      return std::to_string(number->signed_value);
    case core::fast_json::Number::Kind::Floating:
      break;
  }
  return json::Json(number->floating_value).dump();
}
#endif

inline std::optional<std::string> non_empty(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  return std::string(*text);
}

// The customer id of an order's "customer": its last "id" as a numeric id.
template <typename View>
std::optional<std::string> customer_id_of(View customer) {
  std::optional<std::string> id;
  json::for_each_member(customer, [&id](std::string_view key, auto value) {
    if (json::key_is(key, "id")) id = numeric_id(value);
  });
  return id;
}

// One order object; nullopt without a usable id.
template <typename Source>
std::optional<http_client::ShopifyOrder> read_order(const Source& order) {
  std::optional<std::string> id;
  std::optional<std::string> customer_id;
  std::string_view tags;
  json::for_each_member(json::view_of(order), [&](std::string_view key, auto value) {
    if (json::key_is(key, "id")) {
      id = numeric_id(value);
    } else if (json::key_is(key, "customer")) {
      customer_id = customer_id_of(value);
    } else if (json::key_is(key, "tags")) {
      tags = json::text(value).value_or(std::string_view());
    }
  });
  if (!id) return std::nullopt;
  return http_client::ShopifyOrder{
      .id = std::move(*id),
      .customer_id = std::move(customer_id).value_or(std::string()),
      .tags = core::text::split_trimmed(tags, ','),
  };
}

// What a tagged order takes from its customer.
struct Customer {
  std::optional<std::string> id;
  std::string_view first_name;
  std::string_view last_name;
  std::optional<std::string_view> email;
};

template <typename View>
Customer customer_of(View customer) {
  Customer found;
  json::for_each_member(customer, [&found](std::string_view key, auto value) {
    if (json::key_is(key, "id")) {
      found.id = numeric_id(value);
    } else if (json::key_is(key, "first_name")) {
      found.first_name = json::text(value).value_or(std::string_view());
    } else if (json::key_is(key, "last_name")) {
      found.last_name = json::text(value).value_or(std::string_view());
    } else if (json::key_is(key, "email")) {
      found.email = json::text(value);
    }
  });
  return found;
}

// One order object as a tagged order; nullopt without a usable id or
// customer id.
template <typename Source>
std::optional<http_client::ShopifyTaggedOrder> read_tagged_order(const Source& order) {
  std::optional<std::string> id;
  std::optional<std::string_view> name;
  Customer customer;
  std::optional<std::string_view> fulfillment_status;
  std::string_view tags;
  json::for_each_member(json::view_of(order), [&](std::string_view key, auto value) {
    if (json::key_is(key, "id")) {
      id = numeric_id(value);
    } else if (json::key_is(key, "name")) {
      name = json::text(value);
    } else if (json::key_is(key, "customer")) {
      customer = customer_of(value);
    } else if (json::key_is(key, "fulfillment_status")) {
      fulfillment_status = json::text(value);
    } else if (json::key_is(key, "tags")) {
      tags = json::text(value).value_or(std::string_view());
    }
  });
  if (!id || !customer.id) return std::nullopt;
  return http_client::ShopifyTaggedOrder{
      .id = std::move(*id),
      .name = name ? std::optional<std::string>(*name) : std::nullopt,
      .customer_id = std::move(*customer.id),
      .first_name = std::string(customer.first_name),
      .last_name = std::string(customer.last_name),
      .email = non_empty(customer.email),
      .fulfillment_status = non_empty(fulfillment_status),
      .tags = core::text::split_trimmed(tags, ','),
  };
}

// The product id of a fulfilment's line item: its last "product_id", a
// number as the document writes it or a text.
template <typename View>
std::optional<std::string> product_id_of(View item) {
  std::optional<std::string> product_id;
  json::for_each_member(item, [&product_id](std::string_view key, auto value) {
    if (!json::key_is(key, "product_id")) return;
    product_id = number_text(value);
    if (!product_id) product_id = json::owned_text(value);
  });
  return product_id;
}

// One fulfilment object of the order `order_id`; nullopt without a text
// "status". A line item's product id is kept as the document writes its
// number, or as its text.
template <typename Source>
std::optional<http_client::ShopifyFulfillment> read_fulfillment(std::string_view order_id,
                                                                const Source& fulfillment) {
  std::optional<std::string_view> status;
  std::optional<std::string_view> shipment_status;
  std::vector<std::string> product_ids;
  json::for_each_member(json::view_of(fulfillment), [&](std::string_view key, auto value) {
    if (json::key_is(key, "status")) {
      status = json::text(value);
    } else if (json::key_is(key, "shipment_status")) {
      shipment_status = json::text(value);
    } else if (json::key_is(key, "line_items")) {
      product_ids.clear();
      json::for_each_element(value, [&product_ids](auto item) {
        if (auto product_id = product_id_of(item)) product_ids.push_back(std::move(*product_id));
      });
    }
  });
  if (!status) return std::nullopt;
  return http_client::ShopifyFulfillment{
      .order_id = std::string(order_id),
      .status = std::string(*status),
      .shipment_status =
          shipment_status ? std::optional<std::string>(*shipment_status) : std::nullopt,
      .line_item_product_ids = std::move(product_ids),
  };
}

// A return line item's quantity: its last "quantity", 1 when missing or not
// an integer of 64 bits, clamped to 32 bits.
template <typename Source>
std::int32_t return_line_quantity(const Source& line) {
  std::optional<std::int64_t> quantity;
  json::for_each_member(json::view_of(line), [&quantity](std::string_view key, auto member) {
    if (json::key_is(key, "quantity")) quantity = json::integer<std::int64_t>(member);
  });
  if (!quantity) return 1;
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(*quantity, std::numeric_limits<std::int32_t>::min(),
                               std::numeric_limits<std::int32_t>::max()));
}

}  // namespace integrations::shopify::internal
