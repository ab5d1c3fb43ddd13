/*
 * Checks InMemoryOrderFulfillmentClient against its stated rules. Tag queries fold only ASCII
 * letters and match whole tags, and each matching order appears once, in stored order. Keyed
 * lookups compare keys exactly and return stored lists whole, and every result is a copy the
 * caller may change freely. Several checks call through an OrderFulfillmentClient reference, so
 * the overriding methods are the ones exercised. The helper tagged builds orders that differ only
 * in id and tags.
 */
#include "integrations/shopify/order_fulfillment_client.hpp"

#include <algorithm>

#include "integrations/core/text.hpp"
#include "integrations/testing/test_support.hpp"

namespace integrations::shopify::order_fulfillment_client::tests {

// Every order built here has customer "c", so checks can tell these orders apart only by id and
// tags.
ShopifyTaggedOrder tagged(std::string id, std::vector<std::string> tags) {
  return {.id = std::move(id), .customer_id = "c", .tags = std::move(tags)};
}

// Ids in result order, so one comparison checks both which orders matched and their sequence.
std::vector<std::string> ids_of(const std::vector<ShopifyTaggedOrder>& orders) {
  std::vector<std::string> ids;
  for (const auto& order : orders) ids.push_back(order.id);
  return ids;
}

TEST_CASE(
    "shopify::order_fulfillment_client::tests::in_memory_orders_by_tag_returns_empty_when_no_"
    "match") {
  InMemoryOrderFulfillmentClient client;
  client.tagged_orders = {{.id = "o1",
                           .customer_id = "c1",
                           .first_name = "Alice",
                           .last_name = "Smith",
                           .tags = {"other"}}};
  // The only stored tag is "other", so nothing matches and the result is an empty list rather than
  // an error.
  const auto results = client.orders_by_tag("fen-fold");
  CHECK_MESSAGE(results.empty(), "assertion failed: results.is_empty()");
}

TEST_CASE(
    "shopify::order_fulfillment_client::tests::in_memory_orders_by_tag_filters_by_tag_case_"
    "insensitive") {
  InMemoryOrderFulfillmentClient client;
  client.tagged_orders = {
      {.id = "o1",
       .customer_id = "c1",
       .first_name = "Alice",
       .last_name = "Smith",
       .tags = {"fen-fold"}},
      {.id = "o2",
       .customer_id = "c2",
       .first_name = "Bob",
       .last_name = "Jones",
       .tags = {"other"}},
  };
  // An upper-case query against a lower-case tag: o1 matches after folding, and o2 with "other"
  // does not, so there is exactly one result.
  const auto results = client.orders_by_tag("FEN-FOLD");
  REQUIRE(results.size() == 1);
  CHECK(results[0].id == "o1");
}

TEST_CASE(
    "shopify::order_fulfillment_client::tests::shopify_order_fulfillment_client_returns_orders_and_"
    "tracking_payloads") {
  // Arguments go in the constructor's order: customer orders, fulfilments by order, tracking by
  // order, and no tagged orders.
  const InMemoryOrderFulfillmentClient client(
      {{"c1", {{.id = "o1", .customer_id = "c1", .tags = {"vip"}}}}},
      {{"o1", {{.order_id = "o1", .status = "fulfilled", .shipment_status = "in_transit"}}}},
      {{"o1", {{.order_id = "o1", .status = "in_transit"}}}}, {});
  CHECK(client.orders_for_customer("c1").size() == 1);
  CHECK(client.fulfillments_for_order("o1").size() == 1);
  CHECK(client.tracking_for_order("o1").size() == 1);
}

TEST_CASE("shopify::order_fulfillment_client::tests::tags_match_whole_with_ascii_folding_only") {
  struct Case {
    std::string_view query;
    std::vector<std::string> stored_tags;
    bool matches;
  };
  // For "Äb" against "Äb" and "äB", only the first stored tag matches: folding turns "äB" into
  // "äb", and ä stays apart from Ä, as the next case shows on its own. The two empty-query cases
  // show the empty string matching only an empty stored tag, and the last case shows an order
  // without tags never matching.
  const Case cases[] = {
      {"FEN-FOLD", {"fen-fold"}, true},
      {"fen-fold", {"FEN-FOLD"}, true},
      {"Äb", {"Äb", "äB"}, true},  // only the ASCII letter is folded
      {"äb", {"ÄB"}, false},
      {"é", {"É"}, false},
      {"fen", {"fen-fold"}, false},
      {"fold", {"fen-fold"}, false},
      {"fen-fold", {" fen-fold"}, false},
      {"fen-fold ", {"fen-fold"}, false},
      {"", {"vip"}, false},
      {"", {"vip", ""}, true},
      {"vip", {}, false},
  };
  // Each case gets a fresh client holding one order, so the expected count is either 1 or 0.
  for (const auto& [query, stored_tags, matches] : cases) {
    CAPTURE(core::text::quoted(query));
    CAPTURE(stored_tags);
    InMemoryOrderFulfillmentClient client;
    client.tagged_orders = {tagged("o1", stored_tags)};
    CHECK(client.orders_by_tag(query).size() == (matches ? 1u : 0u));
  }
}

TEST_CASE(
    "shopify::order_fulfillment_client::tests::orders_by_tag_lists_each_order_once_in_order") {
  InMemoryOrderFulfillmentClient client;
  // o3 matches through both of its tags and o2 through "Fen-Fold"; the expected ids show o3 listed
  // once and the stored order kept, not sorted by id.
  client.tagged_orders = {tagged("o3", {"fen-fold", "FEN-FOLD"}), tagged("o1", {"x"}),
                          tagged("o2", {"vip", "Fen-Fold"})};
  const OrderFulfillmentClient& reader = client;
  const auto results = reader.orders_by_tag("fen-fold");
  CHECK(ids_of(results) == std::vector<std::string>{"o3", "o2"});
  // Full equality with the stored record shows the result carries every field, not just the id.
  CHECK(results[0] == client.tagged_orders[0]);
}

TEST_CASE("shopify::order_fulfillment_client::tests::lookups_use_exact_keys") {
  // c1's list holds an order whose customer_id is someone-else, and "empty" is stored with an
  // empty list; neither affects what the lookups return.
  const InMemoryOrderFulfillmentClient client(
      {{"c1", {{.id = "o1", .customer_id = "someone-else"}, {.id = "o2", .customer_id = "c1"}}},
       {"empty", {}}},
      {{"o1", {{.order_id = "o1", .status = "success"}, {.order_id = "o1", .status = "pending"}}}},
      {{"o1", {{.order_id = "o1", .status = "in_transit"}}}}, {});
  const OrderFulfillmentClient& reader = client;

  // Stored lists come back whole and in stored order, whatever ids they hold.
  CHECK(reader.orders_for_customer("c1") == client.orders_by_customer.at("c1"));
  CHECK(reader.fulfillments_for_order("o1") == client.fulfillments_by_order.at("o1"));
  CHECK(reader.tracking_for_order("o1") == client.tracking_by_order.at("o1"));

  // A change of case, a trailing space, the empty key, a key stored with an empty list, and an
  // order id that is not a customer key all give empty lists.
  for (const char* key : {"C1", "c1 ", "", "empty", "o2"}) {
    CAPTURE(key);
    CHECK(reader.orders_for_customer(key).empty());
  }
  // "c1" is stored only as a customer key, so it finds nothing in the two maps keyed by order.
  for (const char* key : {"O1", "c1", ""}) {
    CAPTURE(key);
    CHECK(reader.fulfillments_for_order(key).empty());
    CHECK(reader.tracking_for_order(key).empty());
  }
}

TEST_CASE("shopify::order_fulfillment_client::tests::results_are_independent_copies") {
  InMemoryOrderFulfillmentClient client;
  client.orders_by_customer["c1"] = {{.id = "o1", .customer_id = "c1", .tags = {"vip"}}};
  client.tagged_orders = {tagged("o1", {"fen-fold"})};

  auto orders = client.orders_for_customer("c1");
  // Changing and clearing the returned copies must leave the stored lists exactly as they were set
  // above, which the two checks below compare.
  orders[0].tags.push_back("changed");
  orders.clear();
  auto matches = client.orders_by_tag("fen-fold");
  matches[0].tags[0] = "changed";

  CHECK(client.orders_by_customer.at("c1") ==
        std::vector<ShopifyOrder>{{.id = "o1", .customer_id = "c1", .tags = {"vip"}}});
  CHECK(client.tagged_orders == std::vector{tagged("o1", {"fen-fold"})});
}

}  // namespace integrations::shopify::order_fulfillment_client::tests
