// The shop's side of the fulfilment work, read through one interface: a
// customer's orders, an order's fulfilments and tracking entries, and the
// orders that carry a tag. InMemoryOrderFulfillmentClient answers from
// collections its owner fills.
//
//   InMemoryOrderFulfillmentClient client;
//   client.tagged_orders = parse_tagged_orders_response(document);
//   auto ours = client.orders_by_tag("FEN-FOLD");   // matches "fen-fold"
//   auto orders = client.orders_for_customer("c1");
//
// Edge cases:
//   - No operation fails: a key that is not stored, or is stored with an empty
//     list, gives the empty list. Keys are compared exactly, letter case
//     included.
//   - orders_by_tag folds only ASCII A-Z to a-z, on both sides, and compares
//     whole tags: "fen" does not find "fen-fold", " fen-fold" does not find
//     "fen-fold", and "É" does not find "é". The empty query finds only orders
//     that hold an empty tag. An order is listed once however many of its tags
//     match.
//   - Every result is a new list of copies; changing it leaves the client as
//     it was.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "integrations/shopify/http_client.hpp"

namespace integrations::shopify::order_fulfillment_client {

using http_client::ShopifyFulfillment;
using http_client::ShopifyOrder;
using http_client::ShopifyTaggedOrder;

// One tracking entry of an order.
struct TrackingPayload {
  std::string order_id{};
  std::string status{};  // e.g. "in_transit"

  friend bool operator==(const TrackingPayload&, const TrackingPayload&) = default;
  friend std::ostream& operator<<(std::ostream& out, const TrackingPayload& payload);
};

class OrderFulfillmentClient {
 public:
  virtual ~OrderFulfillmentClient() = default;

  // The orders that carry `tag`, compared without regard to ASCII letter case.
  [[nodiscard]] virtual std::vector<ShopifyTaggedOrder> orders_by_tag(
      std::string_view tag) const = 0;
  [[nodiscard]] virtual std::vector<ShopifyOrder> orders_for_customer(
      std::string_view customer_id) const = 0;
  [[nodiscard]] virtual std::vector<ShopifyFulfillment> fulfillments_for_order(
      std::string_view order_id) const = 0;
  [[nodiscard]] virtual std::vector<TrackingPayload> tracking_for_order(
      std::string_view order_id) const = 0;

 protected:
  OrderFulfillmentClient() = default;
  OrderFulfillmentClient(const OrderFulfillmentClient&) = default;
  OrderFulfillmentClient& operator=(const OrderFulfillmentClient&) = default;
  OrderFulfillmentClient(OrderFulfillmentClient&&) = default;
  OrderFulfillmentClient& operator=(OrderFulfillmentClient&&) = default;
};

// Answers from the four collections below, which its owner fills or replaces
// whole; the operations only read them. A list stored under a key is returned
// for that key whatever ids its records hold.
class InMemoryOrderFulfillmentClient final : public OrderFulfillmentClient {
 public:
  std::unordered_map<std::string, std::vector<ShopifyOrder>> orders_by_customer;
  std::unordered_map<std::string, std::vector<ShopifyFulfillment>> fulfillments_by_order;
  std::unordered_map<std::string, std::vector<TrackingPayload>> tracking_by_order;
  std::vector<ShopifyTaggedOrder> tagged_orders;

  // An empty client.
  InMemoryOrderFulfillmentClient() = default;
  InMemoryOrderFulfillmentClient(
      std::unordered_map<std::string, std::vector<ShopifyOrder>> orders_by_customer_,
      std::unordered_map<std::string, std::vector<ShopifyFulfillment>> fulfillments_by_order_,
      std::unordered_map<std::string, std::vector<TrackingPayload>> tracking_by_order_,
      std::vector<ShopifyTaggedOrder> tagged_orders_)
      : orders_by_customer(std::move(orders_by_customer_)),
        fulfillments_by_order(std::move(fulfillments_by_order_)),
        tracking_by_order(std::move(tracking_by_order_)),
        tagged_orders(std::move(tagged_orders_)) {}

  [[nodiscard]] std::vector<ShopifyTaggedOrder> orders_by_tag(std::string_view tag) const override;
  [[nodiscard]] std::vector<ShopifyOrder> orders_for_customer(
      std::string_view customer_id) const override;
  [[nodiscard]] std::vector<ShopifyFulfillment> fulfillments_for_order(
      std::string_view order_id) const override;
  [[nodiscard]] std::vector<TrackingPayload> tracking_for_order(
      std::string_view order_id) const override;
};

}  // namespace integrations::shopify::order_fulfillment_client
