/*
 * Checks that one Shop yields both clients' addresses, each under its own API version, and that no
 * client's rendering shows the access token. It also checks that the token header matches in any
 * letter case and that a longer name or another header does not.
 */
#include "integrations/shopify/shop.hpp"

#include <sstream>

#include "integrations/shopify/graphql_client.hpp"
#include "integrations/shopify/http_client.hpp"
#include "integrations/testing/test_support.hpp"

namespace integrations::shopify::shop::tests {

TEST_CASE("shopify::shop::tests::both_clients_share_one_shop_and_never_render_its_token") {
  // A quotation mark in the name shows the split: admin_url inserts the name as given, while the
  // rendering escapes it inside quotes.
  const Shop shop("my\"store", "shpat_secret");
  CHECK(shop.admin_url() == "https://my\"store.myshopify.com/admin");
  CHECK(doctest::toString(shop) == R"(Shop{name: "my\"store", access_token: <redacted>})");

  const http_client::HttpShopifyClient rest(shop);
  const graphql_client::ShopifyGraphqlClient graphql(shop);
  CHECK(rest.base_url() == shop.admin_url() + "/api/2024-01");
  CHECK(graphql.graphql_url() == shop.admin_url() + "/api/2026-01/graphql.json");
  // doctest::toString returns doctest::String, turned into std::string through c_str so that find
  // can be used.
  for (const std::string& rendering : {std::string(doctest::toString(rest).c_str()),
                                       std::string(doctest::toString(graphql).c_str())}) {
    // The token must be absent from both renderings, and the redaction marker must appear in its
    // place.
    CHECK(rendering.find("shpat_secret") == std::string::npos);
    CHECK(rendering.find("access_token: <redacted>") != std::string::npos);
  }
}

TEST_CASE("shopify::shop::tests::the_token_header_is_recognised_in_any_letter_case") {
  CHECK(is_access_token_header("X-Shopify-Access-Token"));
  CHECK(is_access_token_header("x-shopify-access-token"));
  CHECK_FALSE(is_access_token_header("X-Shopify-Access-Tokens"));
  CHECK_FALSE(is_access_token_header("Authorization"));
}

}  // namespace integrations::shopify::shop::tests
