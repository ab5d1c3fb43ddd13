// Prints every GraphQL document the library sends, as a JSON list of
// {"service", "name", "document"}, for scripts/check-graphql-documents to
// validate against each service's published schema.
#include <iostream>

#include <nlohmann/json.hpp>

#include "integrations/github/project_documents.hpp"

int main() {
  auto documents = nlohmann::json::array();
  for (const auto& [name, text] : integrations::github::project_documents::ALL_DOCUMENTS) {
    documents.push_back({{"service", "github"}, {"name", name}, {"document", text}});
  }
  std::cout << documents.dump(2) << '\n';
  return std::cout.good() ? 0 : 1;
}
