// Orders over GraphQL: the id and status rules against tables, then the
// GraphQL service against the REST service on one fake shop, record for
// record.
#include "integrations/shopify/graphql_orders.hpp"

#include <doctest/doctest.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "integrations/core/json_access.hpp"
#include "integrations/shopify/graphql_service.hpp"
#include "integrations/shopify/rest_service.hpp"
#include "integrations/testing/fake_clock.hpp"
#include "integrations/testing/fake_services.hpp"
#include "integrations/testing/fake_shop_calls.hpp"
#include "integrations/testing/fake_transport.hpp"
#include "integrations/testing/test_support.hpp"

namespace integrations::shopify::graphql_orders::tests {
namespace {

using std::chrono::milliseconds;
namespace json = core::json_access;

}  // namespace

TEST_CASE("shopify::graphql_orders::tests::global_ids_and_statuses_read_as_rest_writes_them") {
  struct IdCase {
    std::string_view gid;
    std::string_view type;
    std::optional<std::string> expected;
  };
  for (const auto& [gid, type, expected] : std::initializer_list<IdCase>{
           {"gid://shopify/Order/450789469", "Order", "450789469"},
           {"gid://shopify/Order/18446744073709551615", "Order", "18446744073709551615"},
           {"gid://shopify/Order/18446744073709551616", "Order", std::nullopt},  // beyond 64 bits
           {"gid://shopify/Order/0", "Order", "0"},
           {"gid://shopify/Order/0012", "Order", std::nullopt},
           {"gid://shopify/Order/", "Order", std::nullopt},
           {"gid://shopify/Order/12?x=1", "Order", std::nullopt},
           {"gid://shopify/Order/-1", "Order", std::nullopt},
           {"gid://shopify/OrderX/12", "Order", std::nullopt},
           {"gid://shopify/Customer/12", "Order", std::nullopt},
           {"gid://other/Order/12", "Order", std::nullopt},
           {"12", "Order", std::nullopt},
       }) {
    // CAPTURE puts the failing id in the report, since one CHECK runs for every row.
    CAPTURE(gid);
    CHECK(numeric_id_of_gid(gid, type) == expected);
  }

  struct StatusCase {
    std::string_view display;
    std::optional<std::string> rest;
  };
  // Only three display statuses have a REST fulfillment_status; every other value, and any value
  // in other case, maps to none.
  for (const auto& [display, rest] : std::initializer_list<StatusCase>{
           {"FULFILLED", "fulfilled"},
           {"PARTIALLY_FULFILLED", "partial"},
           {"RESTOCKED", "restocked"},
           {"UNFULFILLED", std::nullopt},
           {"OPEN", std::nullopt},
           {"IN_PROGRESS", std::nullopt},
           {"ON_HOLD", std::nullopt},
           {"SCHEDULED", std::nullopt},
           {"fulfilled", std::nullopt},  // enumeration values are exact
       }) {
    CAPTURE(display);
    CHECK(rest_order_fulfillment_status(display) == rest);
  }
  // Each of these two mappings is checked with a single value here.
  CHECK(rest_fulfillment_status("CANCELLED") == "cancelled");
  CHECK(rest_shipment_status("OUT_FOR_DELIVERY") == "out_for_delivery");

  // The tag is quoted and its backslashes and quotes escaped, so a"b\c becomes tag:"a\"b\\c" and
  // cannot break out of the search term.
  CHECK(tag_search("fen-fold") == R"(tag:"fen-fold")");
  CHECK(tag_search(R"(a"b\c)") == R"(tag:"a\"b\\c")");
  // A bare number is turned into a customer global id, and an id already in that form is kept as
  // it is.
  CHECK(customer_gid("501") == "gid://shopify/Customer/501");
  CHECK(customer_gid("gid://shopify/Customer/501") == "gid://shopify/Customer/501");
}

// Of the four nodes only two are kept: the one with a Product id and the one without an id are
// dropped. Tags are trimmed and empty ones removed, a null first name becomes "", and an empty
// email address becomes no email.
TEST_CASE("shopify::graphql_orders::tests::an_order_node_becomes_both_rest_records") {
  const auto data = json::parse(R"({"orders": {
      "pageInfo": {"hasNextPage": true, "endCursor": "c1"},
      "nodes": [
        {"id": "gid://shopify/Order/7", "name": "#7", "tags": ["fen-fold", " VIP ", ""],
         "displayFulfillmentStatus": "PARTIALLY_FULFILLED",
         "customer": {"id": "gid://shopify/Customer/9", "firstName": null, "lastName": "Lane",
                      "defaultEmailAddress": {"emailAddress": ""}}},
        {"id": "gid://shopify/Order/8", "name": "#8", "tags": [], "displayFulfillmentStatus": "UNFULFILLED",
         "customer": null},
        {"id": "gid://shopify/Product/9", "tags": []},
        {"name": "no id"}
      ]}})");
  REQUIRE(data.has_value());
  const auto page = parse_orders_page(*data);
  REQUIRE_VALUE(page, "a page of orders");
  CHECK(page->page == PageInfo{.has_next_page = true, .end_cursor = "c1"});
  // The Product node and the node without an id have been left out.
  REQUIRE(page->orders.size() == 2);
  CHECK(as_order(page->orders[0]) ==
        ShopifyOrder{.id = "7", .customer_id = "9", .tags = {"fen-fold", "VIP"}});
  CHECK(as_tagged_order(page->orders[0]) ==
        ShopifyTaggedOrder{.id = "7", .name = "#7", .customer_id = "9", .first_name = "",
                           .last_name = "Lane", .email = std::nullopt,
                           .fulfillment_status = "partial", .tags = {"fen-fold", "VIP"}});
  // A guest order is an order with customer id "" and no tagged order.
  CHECK(as_order(page->orders[1]) == ShopifyOrder{.id = "8", .customer_id = "", .tags = {}});
  CHECK_FALSE(as_tagged_order(page->orders[1]).has_value());

  // A connection without a nodes list is a parse error, not an empty page.
  const auto no_nodes = json::parse(R"({"orders": {"pageInfo": {"hasNextPage": false}}})");
  CHECK(parse_orders_page(*no_nodes).error() ==
        GraphqlError::parse("Connection 'orders' has no nodes list"));
  // A next page without a cursor is refused, because it could not be asked for.
  const auto no_cursor = json::parse(R"({"orders": {"pageInfo": {"hasNextPage": true}, "nodes": []}})");
  CHECK(parse_orders_page(*no_cursor).error() ==
        GraphqlError::parse("Connection 'orders' has a next page but no endCursor"));
  // An answer with no orders connection at all reads as an empty page.
  const auto no_customer = json::parse(R"({"customer": null})");
  CHECK(parse_orders_page(*no_customer)->orders.empty());
}

TEST_CASE("shopify::graphql_orders::tests::a_listing_of_any_length_is_read_to_its_end_over_rest_and_graphql") {
  // 1,500 pages of one order each: more than the old ceiling of 1000 pages.
  constexpr int PAGES = 1500;
  // The same fake clock serves both subcases; nothing here waits on it.
  testing::FakeClock clock;
  SUBCASE("REST, following Link headers") {
    // The page number comes from page_info, and the first request has none, so it is page 0. Page
    // p answers with order p+1 and links to page_info=p+1 until the last page: page 0 gives order
    // 1, page 1499 gives order 1500 and no Link.
    testing::FakeTransport transport([](const net::Request& request) {
      const auto at = request.url.find("page_info=");
      // The offset of 10 skips the characters of "page_info=".
      const int page = at == std::string::npos ? 0 : std::stoi(request.url.substr(at + 10));
      net::Response response{.status = 200,
                             .body = R"({"orders": [{"id": )" + std::to_string(page + 1) + "}]}"};
      if (page + 1 < PAGES) {
        response.headers.add("Link", "<https://mystore.myshopify.com/admin/api/2024-01/orders.json?"
                                     "limit=250&page_info=" + std::to_string(page + 1) + ">; rel=\"next\"");
      }
      return response;
    });
    rest_service::Options options;
    // A fixed random value keeps any jittered wait the same on every run.
    options.random = [] { return 0.5; };
    options.pacing.enabled = false;
    rest_service::RestService service(Shop("mystore", "shpat_x"), transport, clock, options);
    const auto orders = service.orders();
    REQUIRE_VALUE(orders, "every page");
    CHECK(orders->size() == PAGES);
    CHECK(orders->back().id == std::to_string(PAGES));
  }
  SUBCASE("GraphQL, following cursors") {
    // The page number is the "after" variable; on the first request it is null, json::text gives
    // nothing and the page is 0. The cursor sent back is page+1 as text, so the next request asks
    // for that page.
    testing::FakeTransport transport([](const net::Request& request) {
      const auto sent = json::parse(request.body);
      const auto after = json::text(json::at_pointer(*sent, "/variables/after"));
      const int page = after ? std::stoi(std::string(*after)) : 0;
      // hasNextPage turns false only on page 1499, the 1500th page.
      const bool more = page + 1 < PAGES;
      const json::Json body{
          {"data",
           {{"orders",
             {{"pageInfo", {{"hasNextPage", more}, {"endCursor", std::to_string(page + 1)}}},
              {"nodes", json::Json::array({{{"id", "gid://shopify/Order/" + std::to_string(page + 1)},
                                            {"tags", json::Json::array()}}})}}}}}};
      return net::Response{.status = 200, .body = body.dump()};
    });
    graphql_service::Options options;
    options.random = [] { return 0.5; };
    graphql_service::GraphqlService service(Shop("mystore", "shpat_x"), transport, clock, options);
    const auto orders = service.orders();
    REQUIRE_VALUE(orders, "every page");
    CHECK(orders->size() == PAGES);
    CHECK(orders->back().id == std::to_string(PAGES));
  }
}

// ---------------------------------------------------------------------------
// Against the fake shop: the same shop read over REST and over GraphQL.

namespace {

using ::integrations::tests::call;
using ::integrations::tests::loopback_transport;
using ::integrations::tests::services;

// One shop on the shared fake services, kept apart from other tests by a unique key in its URL.
// key, root and clock are initialised in declaration order, so root is built from a set key before
// the constructor body uses it.
struct FakeShop {
  net::Transport& transport;
  std::string key = testing::unique_key("gqlorders");
  std::string root = services().http + "/shop/" + key;
  // The client's simulated waits are passed on to the fake shop, so its throttle sees the time
  // pass.
  testing::AdvancingClock clock{[this](milliseconds duration) {
    call(transport, root + "/_advance?ms=" + std::to_string(duration.count()));
  }};

  // The setup query string tells the fake shop what data to create before any service reads it.
  FakeShop(net::Transport& transport_, const std::string& setup) : transport(transport_) {
    call(transport, root + "/_setup?" + setup);
  }

  // Both option sets point admin_url at this shop's admin path and fix random, so REST and GraphQL
  // read the same data.
  rest_service::Options rest_options() const {
    rest_service::Options options;
    options.random = [] { return 0.5; };
    options.admin_url = root + "/admin";
    return options;
  }
  graphql_service::Options graphql_options() const {
    graphql_service::Options options;
    options.random = [] { return 0.5; };
    options.admin_url = root + "/admin";
    return options;
  }
  json::Json stats() { return call(transport, root + "/_stats"); }
};

// Gives -1 when the pointer finds nothing or no integer, so a missing statistic shows in the
// message without failing.
std::int64_t number_at(const json::Json& document, std::string_view pointer) {
  return json::integer<std::int64_t>(json::at_pointer(document, pointer)).value_or(-1);
}

}  // namespace

TEST_CASE("shopify::graphql_orders::tests::graphql_reads_the_fake_shop_as_rest_does_record_for_record") {
  auto transport = loopback_transport();
  // 5,000 orders of every kind (guests, nameless customers, every REST
  // fulfillment_status, tags in other case), 4 fulfilments each of 7 line
  // items (more than the first inner page of 5).
  FakeShop shop(*transport, "orders=5000&customers=7&fulfillments=4&line_items=7&variety=1");
  // Both services share one transport and the shop's clock, so the shop's statistics count both.
  rest_service::RestService rest(Shop("fake", "shpat_fake"), *transport, shop.clock,
                                 shop.rest_options());
  graphql_service::GraphqlService graphql(Shop("fake", "shpat_fake"), *transport, shop.clock,
                                          shop.graphql_options());

  const auto rest_orders = rest.orders();
  REQUIRE_VALUE(rest_orders, "REST orders");
  const auto graphql_orders = graphql.orders();
  REQUIRE_VALUE(graphql_orders, "GraphQL orders");
  REQUIRE(rest_orders->size() == 5000);
  // The lists must match in order as well as in content.
  CHECK(*graphql_orders == *rest_orders);
  const auto guests = std::count_if(rest_orders->begin(), rest_orders->end(),
                                    [](const ShopifyOrder& order) { return order.customer_id.empty(); });
  // 5000 / 13 is 384 under integer division.
  CHECK(guests == 5000 / 13);

  for (int customer = 501; customer <= 507; ++customer) {
    CAPTURE(customer);
    const auto by_rest = rest.orders_for_customer(std::to_string(customer));
    REQUIRE_VALUE(by_rest, "REST customer orders");
    const auto by_graphql = graphql.orders_for_customer(std::to_string(customer));
    REQUIRE_VALUE(by_graphql, "GraphQL customer orders");
    // More than 600 orders means each customer's listing spans several pages of 250.
    CHECK(by_rest->size() > 600);
    CHECK(*by_graphql == *by_rest);
  }
  // A customer with no orders gives an empty list, not an error.
  const auto unknown_customer = graphql.orders_for_customer("999");
  REQUIRE_VALUE(unknown_customer, "an unknown customer");
  CHECK(unknown_customer->empty());

  // Other case and a longer tag test that both services apply the same tag rule, not just the same
  // search.
  for (const std::string_view tag : {"fen-fold", "FEN-FOLD", "fen-folded", "vip"}) {
    CAPTURE(tag);
    const auto by_rest = rest.orders_by_tag(tag);
    REQUIRE_VALUE(by_rest, "REST tagged orders");
    const auto by_graphql = graphql.orders_by_tag(tag);
    REQUIRE_VALUE(by_graphql, "GraphQL tagged orders");
    CHECK_FALSE(by_rest->empty());
    CHECK(*by_graphql == *by_rest);
  }
  // The search for "fen-fold" also found the orders tagged only
  // "fen-folded"; the tag rule left them out.
  const auto tagged = graphql.orders_by_tag("fen-fold");
  REQUIRE_VALUE(tagged, "tagged orders");
  std::set<std::string> statuses;
  // Orders with no fulfillment_status are counted as "null", so that case is checked too.
  for (const auto& order : *tagged) statuses.insert(order.fulfillment_status.value_or("null"));
  CHECK(statuses == std::set<std::string>{"fulfilled", "null", "partial", "restocked"});

  // Fulfilments of every 23rd order (218 orders, 872 fulfilments, each read
  // on past its first page of line items).
  std::size_t compared = 0;
  std::set<std::string> shipments;
  // 5000 orders from 1000001, every 23rd: (5000 - 1) / 23 + 1 = 218.
  for (int order = 1000001; order <= 1005000; order += 23) {
    CAPTURE(order);
    const auto by_rest = rest.fulfillments_for_order(std::to_string(order));
    REQUIRE_VALUE(by_rest, "REST fulfilments");
    const auto by_graphql = graphql.fulfillments_for_order(std::to_string(order));
    REQUIRE_VALUE(by_graphql, "GraphQL fulfilments");
    REQUIRE(by_rest->size() == 4);
    // Seven line items on the first fulfilment prove the follow-up page of line items was read.
    CHECK((*by_rest)[0].line_item_product_ids.size() == 7);
    CHECK(*by_graphql == *by_rest);
    for (const auto& fulfillment : *by_rest) {
      // Each status and shipment_status pair is recorded, so the check below proves a spread of
      // both.
      shipments.insert(fulfillment.status + "/" + fulfillment.shipment_status.value_or("null"));
    }
    compared += by_rest->size();
  }
  CHECK(compared == 872);
  CHECK(shipments.size() >= 8);

  const auto stats = shop.stats();
  // The message only reports the traffic; nothing is checked on it.
  MESSAGE("REST = GraphQL for 5,000 orders: GraphQL requests " << number_at(stats, "/graphql_requests")
          << ", throttled " << number_at(stats, "/graphql_throttled") << ", REST requests "
          << number_at(stats, "/requests") << ", simulated wait " << shop.clock.slept().count()
          << " ms");
  // Every order listing is 20 pages of 250 (the customer's 3 or 4), and every
  // fulfilment has one follow-up page of line items.
  CHECK(number_at(stats, "/graphql_operations/OrdersPage") >= 20);
  CHECK(number_at(stats, "/graphql_operations/FulfillmentLineItemsPage") >= 872);
}

TEST_CASE("shopify::graphql_orders::tests::fulfilments_of_an_unknown_or_too_large_order_are_errors") {
  auto transport = loopback_transport();
  FakeShop shop(*transport, "orders=3&fulfillments=9");
  graphql_service::GraphqlService graphql(Shop("fake", "shpat_fake"), *transport, shop.clock,
                                          shop.graphql_options());
  // An order given as a global id is accepted, as REST does.
  const auto nine = graphql.fulfillments_for_order("gid://shopify/Order/1000002");
  REQUIRE_VALUE(nine, "nine fulfilments");
  CHECK(nine->size() == 9);
  CHECK((*nine)[0].order_id == "gid://shopify/Order/1000002");  // the id as given, as REST does

  // An order id the shop does not have is NotFound, not an empty list.
  const auto unknown = graphql.fulfillments_for_order("1000009");
  REQUIRE_ERROR(unknown, "an unknown order");
  CHECK(unknown.error().code == net::ErrorCode::NotFound);

  // A second shop with its own key, so its single order can have 51 fulfilments.
  FakeShop large(*transport, "orders=1&fulfillments=51");
  graphql_service::GraphqlService service(Shop("fake", "shpat_fake"), *transport, large.clock,
                                          large.graphql_options());
  const auto too_many = service.fulfillments_for_order("1000001");
  REQUIRE_ERROR(too_many, "51 fulfilments cannot be read in full");
  CHECK(too_many.error().code == net::ErrorCode::BadAnswer);
  // A fulfilment list beyond 50 is not paged, so reading it in full is refused rather than
  // truncated.
  CHECK(too_many.error().message == "The order has more than 50 fulfillments, more than one answer lists");
}

}  // namespace integrations::shopify::graphql_orders::tests
