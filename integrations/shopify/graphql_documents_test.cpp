/*
 * Checks that ALL_DOCUMENTS holds every GraphQL document the shopify headers declare, each name
 * once and each text a whole operation. testing::unlisted_documents is first run on a made-up
 * header to pin down what it reports. It is then run on every .hpp file in the library folder, and
 * finally the list's names and texts are checked.
 */
#include "integrations/shopify/graphql_documents.hpp"

#include <doctest/doctest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "integrations/testing/document_list.hpp"

namespace integrations::shopify::graphql_documents::tests {
namespace {

// Collects the names in list order. These are what unlisted_documents compares a header's
// declarations against.
std::vector<std::string_view> listed_names() {
  std::vector<std::string_view> names;
  for (const auto& [name, text] : ALL_DOCUMENTS) names.push_back(name);
  return names;
}

}  // namespace

TEST_CASE("shopify::graphql_documents::tests::a_document_left_out_of_the_list_is_named") {
  // A header that declares a document the list does not hold: the schema
  // check names it and fails.
  const std::string header = R"(
// ORDERS_PAGE_QUERY reads the orders; NEW_THING_QUERY is only mentioned here.
extern const std::string_view ORDERS_PAGE_QUERY;
extern const std::string_view GIFT_CARDS_PAGE_QUERY;
inline constexpr std::string_view TAG_ORDER_MUTATION = "mutation { x }";
inline constexpr std::string_view API_VERSION = "2026-01";
std::string orders_document(std::string_view filter);
)";
  const auto names = listed_names();
  // Only the two declared names that the list lacks are reported. A listed name, a name only
  // mentioned in a comment, a non-document constant and a function are all left out.
  CHECK(testing::unlisted_documents(header, names) ==
        std::vector<std::string>{"GIFT_CARDS_PAGE_QUERY", "TAG_ORDER_MUTATION"});

  // The library's own headers leave none out.
  const std::filesystem::path folder =
      std::filesystem::path(INTEGRATIONS_SOURCE_ROOT) / "integrations" / "shopify";
  int headers = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".hpp") continue;
    ++headers;
    std::ifstream file(entry.path(), std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    CAPTURE(entry.path().filename().string());
    CHECK(testing::unlisted_documents(text.str(), names).empty());
  }
  CHECK(headers > 5);

  // Each listed once, each a whole operation.
  CHECK(std::set<std::string_view>(names.begin(), names.end()).size() == names.size());
  for (const auto& [name, text] : ALL_DOCUMENTS) {
    CAPTURE(name);
    // A bare selection set such as "{ shop { id } }" fails here.
    CHECK((text.starts_with("query ") || text.starts_with("mutation")));
    CHECK(text.ends_with('}'));
  }
}

}  // namespace integrations::shopify::graphql_documents::tests
