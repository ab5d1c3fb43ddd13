// Reads a sample page of a GitHub Projects board (as `gh api graphql` prints
// it) and a sample Shopify order listing, and prints what it found.
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "integrations/core/json_access.hpp"
#include "integrations/github/gh_cli_client.hpp"
#include "integrations/github/project_mapping.hpp"
#include "integrations/shopify/http_client.hpp"

namespace {

// One page with no further pages, holding a single item whose three field values carry a text, a
// URL and a single-select name with a colour.
constexpr std::string_view BOARD_PAGE = R"({"data": {"node": {"items": {
  "pageInfo": {"hasNextPage": false, "endCursor": null},
  "nodes": [{"id": "PVTI_1", "fieldValues": {"nodes": [
    {"field": {"name": "Title"}, "text": "Alice Smith"},
    {"field": {"name": "GitHub URL"}, "url": "https://github.com/alice"},
    {"field": {"name": "Purpose"}, "name": "Tester", "color": "BLUE"}]}}]}}}})";

// The second order has a null customer and empty tags, so the reader meets absent values as well
// as filled ones.
constexpr std::string_view ORDER_LISTING = R"({"orders": [
  {"id": 1001, "customer": {"id": 7}, "tags": "vip, gift"},
  {"id": 1002, "customer": null, "tags": ""}]})";

}  // namespace

int main() {
  using namespace integrations;

  const auto page = github::gh_cli_client::parse_gh_response(BOARD_PAGE);
  if (!page) {
    std::cerr << "board page: " << page.error() << '\n';
    return EXIT_FAILURE;
  }
  const auto mapped = github::project_mapping::map_rows(page->rows);
  for (const auto& recipient : mapped.recipients) std::cout << recipient << '\n';

  // The board reader takes raw text, but the order reader needs an already parsed document, so the
  // listing is parsed here first.
  const auto listing = core::json_access::parse(ORDER_LISTING);
  if (!listing) {
    std::cerr << "order listing: " << listing.error() << '\n';
    return EXIT_FAILURE;
  }
  for (const auto& order : shopify::http_client::parse_orders_response(*listing)) {
    std::cout << order << '\n';
  }
  // The board page holds one item, so success requires exactly one mapped recipient. The printed
  // orders do not affect the exit status.
  return mapped.recipients.size() == 1 ? EXIT_SUCCESS : EXIT_FAILURE;
}
