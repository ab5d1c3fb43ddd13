// Prints every GraphQL document the library sends, as a JSON list of
// {"service", "name", "document"}, for scripts/check-graphql-documents to
// validate against each service's published schema.
#include <iostream>
#include <utility>

#include <nlohmann/json.hpp>

#include "integrations/github/project_documents.hpp"
#include "integrations/shopify/graphql_client.hpp"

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
  std::cout << documents.dump(2) << '\n';
  return std::cout.good() ? 0 : 1;
}
