// Shop names read from outside text, and the services' refusal to send for
// a name that would change the host.
#include "integrations/shopify/shop_name.hpp"

#include <doctest/doctest.h>

#include <optional>
#include <string>
#include <vector>

#include "integrations/shopify/graphql_service.hpp"
#include "integrations/shopify/rest_service.hpp"
#include "integrations/testing/fake_clock.hpp"
#include "integrations/testing/fake_transport.hpp"
#include "integrations/testing/test_support.hpp"

namespace integrations::shopify::shop_name::tests {

// Each text either reads as exactly the given name or is refused with the fixed EXPECTED text; one
// table covers accepted forms, host-changing texts and look-alike forms.
TEST_CASE("shopify::shop_name::tests::the_three_written_forms_read_as_the_name_and_nothing_else_does") {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> name;  // absent: refused
  };
  const std::vector<Case> cases = {
      {"mystore", "mystore"},
      {"My-Store-2", "My-Store-2"},
      {"mystore.myshopify.com", "mystore"},
      {"mystore.MyShopify.COM", "mystore"},
      {"https://mystore.myshopify.com", "mystore"},
      {"https://mystore.myshopify.com/", "mystore"},
      {"HTTPS://mystore.myshopify.com/", "mystore"},
      {std::string_view("a123456789012345678901234567890123456789012345678901234567890bc"),
       "a123456789012345678901234567890123456789012345678901234567890bc"},  // 63
      // Each of these would move the request, and the token, elsewhere.
      {"127.0.0.1:18443/x?", std::nullopt},
      {"x@127.0.0.1:18443", std::nullopt},
      {"evil.example/", std::nullopt},
      {"evil.example", std::nullopt},
      {"mystore.myshopify.com.evil.example", std::nullopt},
      {"mystore#", std::nullopt},
      {"a b", std::nullopt},
      {"mystore\n", std::nullopt},
      // Forms that only look like the accepted ones.
      {"http://mystore.myshopify.com", std::nullopt},
      {"https://mystore.myshopify.com//", std::nullopt},
      {"https://mystore.myshopify.com/admin", std::nullopt},
      {"https://mystore", std::nullopt},
      {"mystore.myshopify.com/", std::nullopt},
      {".myshopify.com", std::nullopt},
      {"", std::nullopt},
      {"-mystore", std::nullopt},
      {"mystore-", std::nullopt},
      {"caf\xc3\xa9", std::nullopt},
      {"a1234567890123456789012345678901234567890123456789012345678901bc", std::nullopt},  // 64
  };
  // CAPTURE shows the failing text in any report, since one test case runs the whole table.
  for (const auto& item : cases) {
    CAPTURE(item.text);
    const auto read = read_shop_name(item.text);
    if (item.name) {
      REQUIRE_VALUE(read, "a shop's name");
      CHECK(*read == *item.name);
    } else {
      REQUIRE_ERROR(read, "not a shop's name");
      // Comparing with EXPECTED exactly also proves that no part of the input is quoted in the
      // error.
      CHECK(read.error() == EXPECTED);
    }
  }
}

// For each name that would redirect a request, both services must fail with InvalidArgument while
// their transports record no request at all.
TEST_CASE("shopify::shop_name::tests::the_services_refuse_a_name_that_would_change_the_host") {
  testing::FakeClock clock;
  // Each literal becomes a std::string, which the Shop constructor takes.
  for (const std::string name : {"127.0.0.1:18443/x?", "x@127.0.0.1:18443", "evil.example/"}) {
    CAPTURE(name);
    // The responder answers with success, so a request that did get sent would not produce the
    // expected error by itself; only the refusal can.
    testing::FakeTransport rest_transport([](const net::Request&) {
      return net::Response{.status = 200, .headers = {}, .body = R"({"orders": []})"};
    });
    rest_service::RestService rest(Shop(name, "shpat_secret"), rest_transport, clock);
    const auto orders = rest.orders();
    REQUIRE_ERROR(orders, "refused before sending");
    CHECK(orders.error().code == net::ErrorCode::InvalidArgument);
    // An empty request list shows the refusal came before sending, so the token was never sent
    // with such a name.
    CHECK(rest_transport.requests().empty());

    testing::FakeTransport graphql_transport([](const net::Request&) {
      return net::Response{.status = 200, .headers = {}, .body = R"({"data": {}})"};
    });
    graphql_service::GraphqlService graphql(Shop(name, "shpat_secret"), graphql_transport, clock);
    const auto returns = graphql.returns_for_order("1");
    REQUIRE_ERROR(returns, "refused before sending");
    CHECK(returns.error().code == net::ErrorCode::InvalidArgument);
    CHECK(graphql_transport.requests().empty());
  }
}

}  // namespace integrations::shopify::shop_name::tests
