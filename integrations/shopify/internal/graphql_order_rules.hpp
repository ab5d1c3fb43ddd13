// How one GraphQL order object becomes graphql_orders::OrderFields: written
// once, for the paged answers (a `const Json*`) and the lines of a bulk
// operation's file (a tape value; see core/internal/fast_json.hpp).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "integrations/core/internal/fast_json.hpp"
#include "integrations/core/json_access.hpp"
#include "integrations/core/text.hpp"
#include "integrations/shopify/graphql_orders.hpp"

namespace integrations::shopify::internal {

// The order object `order`; nullopt without a usable order id.
template <typename View>
std::optional<graphql_orders::OrderFields> read_graphql_order(View order) {
  namespace json = core::json_access;
  const auto gid = json::text(json::member(order, "id"));
  if (!gid) return std::nullopt;
  auto id = graphql_orders::numeric_id_of_gid(*gid, "Order");
  if (!id) return std::nullopt;
  graphql_orders::OrderFields fields;
  fields.id = std::move(*id);
  fields.name = json::owned_text(json::member(order, "name"));
  const auto customer = json::member(order, "customer");
  if (const auto customer_gid = json::text(json::member(customer, "id"))) {
    fields.customer_id = graphql_orders::numeric_id_of_gid(*customer_gid, "Customer");
  }
  fields.first_name = json::owned_text(json::member(customer, "firstName")).value_or(std::string());
  fields.last_name = json::owned_text(json::member(customer, "lastName")).value_or(std::string());
  auto email =
      json::owned_text(json::at_pointer(customer, "/defaultEmailAddress/emailAddress"));
  if (email && !email->empty()) fields.email = std::move(email);
  if (const auto display = json::text(json::member(order, "displayFulfillmentStatus"))) {
    fields.fulfillment_status = graphql_orders::rest_order_fulfillment_status(*display);
  }
  // REST's "tags" is one text, "a, b"; the same pieces come from joining the
  // list the way REST writes it and splitting it the way REST is read.
  std::string joined;
  if (const auto tags = json::array(json::member(order, "tags"))) {
    for (const auto& tag : *tags) {
      const auto content = json::text(json::view_of(tag));
      if (!content) continue;
      if (!joined.empty()) joined += ", ";
      joined += *content;
    }
  }
  fields.tags = core::text::split_trimmed(joined, ',');
  return fields;
}

}  // namespace integrations::shopify::internal
