// Prints every GraphQL document the library sends, as a JSON list of
// {"service", "name", "document"}, for scripts/check-graphql-documents to
// validate against each service's published schema.
#include <iostream>
#include <utility>

#include <nlohmann/json.hpp>

#include "integrations/github/project_documents.hpp"
#include "integrations/shopify/bulk_export.hpp"
#include "integrations/shopify/graphql_client.hpp"
#include "integrations/shopify/graphql_orders.hpp"

int main() {
  auto documents = nlohmann::json::array();
  for (const auto& [name, text] : integrations::github::project_documents::ALL_DOCUMENTS) {
    documents.push_back({{"service", "github"}, {"name", name}, {"document", text}});
  }
  namespace shopify = integrations::shopify::graphql_client;
  for (const auto& [name, text] :
       {std::pair{"RETURNS_FOR_ORDER_QUERY", shopify::RETURNS_FOR_ORDER_QUERY},
        std::pair{"REVERSE_TRACKING_QUERY", shopify::REVERSE_TRACKING_QUERY},
        std::pair{"ORDER_RETURNS_PAGE_QUERY", shopify::ORDER_RETURNS_PAGE_QUERY},
        std::pair{"RETURN_LINE_ITEMS_PAGE_QUERY", shopify::RETURN_LINE_ITEMS_PAGE_QUERY},
        std::pair{"REVERSE_FULFILLMENT_ORDERS_PAGE_QUERY",
                  shopify::REVERSE_FULFILLMENT_ORDERS_PAGE_QUERY},
        std::pair{"REVERSE_DELIVERIES_PAGE_QUERY", shopify::REVERSE_DELIVERIES_PAGE_QUERY}}) {
    documents.push_back({{"service", "shopify"}, {"name", name}, {"document", text}});
  }
  namespace orders = integrations::shopify::graphql_orders;
  namespace bulk = integrations::shopify::bulk_export;
  for (const auto& [name, text] :
       {std::pair{"ORDERS_PAGE_QUERY", orders::ORDERS_PAGE_QUERY},
        std::pair{"CUSTOMER_ORDERS_PAGE_QUERY", orders::CUSTOMER_ORDERS_PAGE_QUERY},
        std::pair{"ORDER_FULFILLMENTS_QUERY", orders::ORDER_FULFILLMENTS_QUERY},
        std::pair{"FULFILLMENT_LINE_ITEMS_PAGE_QUERY", orders::FULFILLMENT_LINE_ITEMS_PAGE_QUERY},
        std::pair{"BULK_RUN_QUERY_MUTATION", bulk::BULK_RUN_QUERY_MUTATION},
        std::pair{"BULK_OPERATION_QUERY", bulk::BULK_OPERATION_QUERY},
        std::pair{"BULK_CANCEL_MUTATION", bulk::BULK_CANCEL_MUTATION}}) {
    documents.push_back({{"service", "shopify"}, {"name", name}, {"document", text}});
  }
  // The documents a bulk operation runs, as the shop receives them.
  for (const auto& [name, text] :
       {std::pair{"BULK_ORDERS_DOCUMENT", bulk::orders_document(std::nullopt)},
        std::pair{"BULK_CUSTOMER_ORDERS_DOCUMENT", bulk::orders_document("customer_id:501")}}) {
    documents.push_back({{"service", "shopify"}, {"name", name}, {"document", text}});
  }
  std::cout << documents.dump(2) << '\n';
  return std::cout.good() ? 0 : 1;
}
