// How one GraphQL order object becomes graphql_orders::OrderFields: written
// once, for the paged answers (a `const Json*`) and the lines of a bulk
// operation's file (a tape value; see core/internal/fast_json.hpp).
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <string>
#include <utility>

#include "integrations/core/internal/fast_json.hpp"
#include "integrations/core/json_access.hpp"
#include "integrations/core/text.hpp"
#include "integrations/shopify/graphql_orders.hpp"

namespace integrations::shopify::internal {

// The order object `order` into `fields` (every field set anew, the texts'
// storage reused); false without a usable order id. Each object's members
// are read in one pass, assigned in order, so that the last of duplicate
// keys counts as json_access::member() would have it. When `parent` is given
// it receives the "__parentId" member (absent when none).
template <typename View,
          typename Found = decltype(core::json_access::member(std::declval<View>(),
                                                               std::string_view{}))>
bool read_graphql_order_into(View order, graphql_orders::OrderFields& fields,
                             Found* parent = nullptr) {
  namespace json = core::json_access;
  const auto members = json::object(order);
  if (!members) return false;
  Found id{};
  Found name{};
  Found customer{};
  Found display{};
  Found tags{};
  for (const auto& [key, value] : *members) {
    const auto view = json::view_of(value);
    if (key == "id") {
      id = view;
    } else if (key == "name") {
      name = view;
    } else if (key == "customer") {
      customer = view;
    } else if (key == "displayFulfillmentStatus") {
      display = view;
    } else if (key == "tags") {
      tags = view;
    } else if (key == "__parentId" && parent != nullptr) {
      *parent = view;
    }
  }
  const auto gid = json::text(id);
  if (!gid) return false;
  auto number = graphql_orders::numeric_id_of_gid(*gid, "Order");
  if (!number) return false;
  const auto assign = [](std::optional<std::string>& target, std::optional<std::string_view> text) {
    if (text) {
      target.emplace().assign(*text);
    } else {
      target.reset();
    }
  };
  fields.id = std::move(*number);
  assign(fields.name, json::text(name));
  fields.customer_id.reset();
  fields.first_name.clear();
  fields.last_name.clear();
  fields.email.reset();
  fields.fulfillment_status.reset();
  fields.tags.clear();
  if (const auto customer_members = json::object(customer)) {
    Found email{};
    for (const auto& [key, value] : *customer_members) {
      const auto view = json::view_of(value);
      if (key == "id") {
        const auto customer_gid = json::text(view);
        fields.customer_id = customer_gid
                                 ? graphql_orders::numeric_id_of_gid(*customer_gid, "Customer")
                                 : std::nullopt;
      } else if (key == "firstName") {
        fields.first_name.assign(json::text(view).value_or(std::string_view()));
      } else if (key == "lastName") {
        fields.last_name.assign(json::text(view).value_or(std::string_view()));
      } else if (key == "defaultEmailAddress") {
        email = json::member(view, "emailAddress");
      }
    }
    const auto address = json::text(email);
    if (address && !address->empty()) fields.email.emplace(*address);
  }
  if (const auto status = json::text(display)) {
    fields.fulfillment_status = graphql_orders::rest_order_fulfillment_status(*status);
  }
  // REST's "tags" is one text, "a, b", split at commas into trimmed pieces,
  // empty ones dropped. Joining the list with ", " and splitting that gives
  // the same pieces as splitting each tag on its own, which is done here.
  if (const auto list = json::array(tags)) {
    for (const auto& tag : *list) {
      auto content = json::text(json::view_of(tag)).value_or(std::string_view());
      while (true) {
        const auto comma = content.find(',');
        const auto piece = core::text::trim_white_space(content.substr(0, comma));
        if (!piece.empty()) fields.tags.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        content.remove_prefix(comma + 1);
      }
    }
  }
  return true;
}

// The order object `order`; nullopt without a usable order id.
template <typename View,
          typename Found = decltype(core::json_access::member(std::declval<View>(),
                                                               std::string_view{}))>
std::optional<graphql_orders::OrderFields> read_graphql_order(View order, Found* parent = nullptr) {
  graphql_orders::OrderFields fields;
  if (!read_graphql_order_into(order, fields, parent)) return std::nullopt;
  return fields;
}

}  // namespace integrations::shopify::internal
