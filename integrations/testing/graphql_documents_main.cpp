// Prints every GraphQL document the library sends, as a JSON list of
// {"service", "name", "document"}, for scripts/check-graphql-documents to
// validate against each service's published schema: each service's
// ALL_DOCUMENTS, and the documents a bulk operation composes. Exits 1,
// printing nothing, when a Shopify header declares a document that
// graphql_documents::ALL_DOCUMENTS leaves out.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "integrations/github/project_documents.hpp"
#include "integrations/shopify/bulk_export.hpp"
#include "integrations/shopify/graphql_documents.hpp"
#include "integrations/testing/document_list.hpp"

int main() {
  auto documents = nlohmann::json::array();
  for (const auto& [name, text] : integrations::github::project_documents::ALL_DOCUMENTS) {
    documents.push_back({{"service", "github"}, {"name", name}, {"document", text}});
  }
  namespace shopify = integrations::shopify;
  std::vector<std::string_view> listed;
  for (const auto& [name, text] : shopify::graphql_documents::ALL_DOCUMENTS) {
    documents.push_back({{"service", "shopify"}, {"name", name}, {"document", text}});
    listed.push_back(name);
  }
  // A document a Shopify header declares but the list leaves out would go
  // unchecked: that fails the check.
  int unlisted = 0;
  const std::filesystem::path folder =
      std::filesystem::path(INTEGRATIONS_SOURCE_ROOT) / "integrations" / "shopify";
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".hpp") continue;
    std::ifstream file(entry.path(), std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    for (const auto& name : integrations::testing::unlisted_documents(text.str(), listed)) {
      std::cerr << "integrations_graphql_documents: " << name << " (" << entry.path().filename().string()
                << ") is not in graphql_documents::ALL_DOCUMENTS\n";
      ++unlisted;
    }
  }
  if (unlisted > 0) return 1;
  namespace bulk = shopify::bulk_export;
  // The documents a bulk operation runs, as the shop receives them.
  for (const auto& [name, text] :
       {std::pair{"BULK_ORDERS_DOCUMENT", bulk::orders_document(std::nullopt)},
        std::pair{"BULK_CUSTOMER_ORDERS_DOCUMENT", bulk::orders_document("customer_id:501")}}) {
    documents.push_back({{"service", "shopify"}, {"name", name}, {"document", text}});
  }
  std::cout << documents.dump(2) << '\n';
  return std::cout.good() ? 0 : 1;
}
