/*
 * An order fulfilment client that answers every lookup from records held in its own members,
 * returning copies so callers never touch the stored data. Tag lookup scans the tagged orders,
 * while customer, fulfilment and tracking lookups go through maps keyed by id. A tracking payload
 * can also be printed for output.
 */
#include "integrations/shopify/order_fulfillment_client.hpp"

#include <algorithm>

#include "integrations/core/text.hpp"

namespace integrations::shopify::order_fulfillment_client {
namespace {

// Copies the records stored under `key`, or gives an empty list when the key is absent; the key is
// turned into a std::string to search the map.
template <typename Record>
std::vector<Record> copy_stored(const std::unordered_map<std::string, std::vector<Record>>& stored,
                                std::string_view key) {
  const auto found = stored.find(std::string(key));
  if (found == stored.end()) return {};
  return found->second;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const TrackingPayload& payload) {
  return out << "TrackingPayload{order_id: " << core::text::quoted(payload.order_id)
             << ", status: " << core::text::quoted(payload.status) << '}';
}

std::vector<ShopifyTaggedOrder> InMemoryOrderFulfillmentClient::orders_by_tag(
    std::string_view tag) const {
  // Tags match without regard to ASCII case, so a query of "VIP" finds a stored "vip"; matches
  // keep their stored order, and each order is added at most once.
  const std::string query = core::text::ascii_lower(tag);
  std::vector<ShopifyTaggedOrder> matches;
  for (const ShopifyTaggedOrder& order : tagged_orders) {
    const bool carries_tag = std::ranges::any_of(order.tags, [&](const std::string& stored) {
      return core::text::ascii_lower(stored) == query;
    });
    if (carries_tag) matches.push_back(order);
  }
  return matches;
}

std::vector<ShopifyOrder> InMemoryOrderFulfillmentClient::orders_for_customer(
    std::string_view customer_id) const {
  return copy_stored(orders_by_customer, customer_id);
}

std::vector<ShopifyFulfillment> InMemoryOrderFulfillmentClient::fulfillments_for_order(
    std::string_view order_id) const {
  return copy_stored(fulfillments_by_order, order_id);
}

std::vector<TrackingPayload> InMemoryOrderFulfillmentClient::tracking_for_order(
    std::string_view order_id) const {
  return copy_stored(tracking_by_order, order_id);
}

}  // namespace integrations::shopify::order_fulfillment_client
