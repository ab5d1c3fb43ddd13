/*
 * Tests the URL builders, headers and listing readers of http_client against small JSON texts,
 * most of them as tables of cases looped with CAPTURE so that a failure names its case. The
 * document readers are checked against parsed documents. The last test also runs the body readers
 * over the same texts and requires the two paths to agree wherever the body holds the list. Link
 * header parsing and path-segment encoding each get their own table of edge cases.
 */
#include "integrations/shopify/http_client.hpp"

#include "integrations/core/internal/fast_json.hpp"
#include "integrations/core/text.hpp"
#include "integrations/testing/test_support.hpp"

namespace integrations::shopify::http_client::tests {

using integrations::tests::parsed;
using integrations::tests::with_deep_values;

// A next-page URL for the shop "store" with the given cursor, in the form a Link header carries;
// is_shop_api_url must accept it for a client named "store".
std::string page_url(std::string_view cursor) {
  return "https://store." + std::string(STORE_DOMAIN) +
         "/admin/api/2024-01/orders.json?page_info=" + std::string(cursor) + "&limit=250";
}

TEST_CASE("shopify::http_client::tests::http_shopify_client_constructs_correct_urls") {
  const HttpShopifyClient client("mystore", "shpat_test");
  CHECK(client.base_url() == "https://" + std::string("mystore") + "." + std::string(STORE_DOMAIN) +
                                 "/admin/api/2024-01");
}

// Numeric ids come back as decimal text, and the tags text splits at its comma with the space
// trimmed.
TEST_CASE("shopify::http_client::tests::parse_orders_response_parses_sample_json") {
  const auto orders = parse_orders_response(
      parsed(R"({"orders": [{"id": 123456, "customer": {"id": 789}, "tags": "vip, wholesale"}]})"));
  REQUIRE(orders.size() == 1);
  CHECK(orders[0].id == "123456");
  CHECK(orders[0].customer_id == "789");
  CHECK(orders[0].tags == std::vector<std::string>{"vip", "wholesale"});
}

// An empty tags text yields no tags rather than one empty tag.
TEST_CASE("shopify::http_client::tests::parse_orders_response_handles_empty_tags") {
  const auto orders = parse_orders_response(
      parsed(R"({"orders": [{"id": 999, "customer": {"id": 111}, "tags": ""}]})"));
  REQUIRE(orders.size() == 1);
  CHECK(orders[0].tags == std::vector<std::string>{});
}

// Fulfilment records carry no id of their own; each one gets the order id the caller passed.
TEST_CASE("shopify::http_client::tests::parse_fulfillments_response_parses_sample_json") {
  const auto fulfillments = parse_fulfillments_response(
      "order-42", parsed(R"({"fulfillments": [{"status": "success"}, {"status": "pending"}]})"));
  REQUIRE(fulfillments.size() == 2);
  CHECK(fulfillments[0].order_id == "order-42");
  CHECK(fulfillments[0].status == "success");
  CHECK(fulfillments[1].status == "pending");
}

// A document whose only member is some other list gives an empty result, not an error.
TEST_CASE(
    "shopify::http_client::tests::parse_fulfillments_response_returns_empty_for_missing_key") {
  const auto fulfillments = parse_fulfillments_response("order-1", parsed(R"({"other": []})"));
  CHECK_MESSAGE(fulfillments.empty(), "assertion failed: fulfillments.is_empty()");
}

// Product ids are numbers in the listing and text in the record, kept in the listing's order.
TEST_CASE(
    "shopify::http_client::tests::parse_fulfillments_response_extracts_line_item_product_ids") {
  const auto fulfillments = parse_fulfillments_response(
      "order-99", parsed(R"({"fulfillments": [{"status": "success", "line_items":
                     [{"product_id": 111222333}, {"product_id": 444555666}]}]})"));
  REQUIRE(fulfillments.size() == 1);
  CHECK(fulfillments[0].line_item_product_ids ==
        std::vector<std::string>{"111222333", "444555666"});
}

// Without line_items a fulfilment is still kept, just with no product ids.
TEST_CASE(
    "shopify::http_client::tests::parse_fulfillments_response_empty_line_items_when_missing") {
  const auto fulfillments = parse_fulfillments_response(
      "order-7", parsed(R"({"fulfillments": [{"status": "pending"}]})"));
  REQUIRE(fulfillments.size() == 1);
  CHECK_MESSAGE(fulfillments[0].line_item_product_ids.empty(),
                "assertion failed: fulfillments[0].line_item_product_ids.is_empty()");
}

// The names come from the nested customer object, not from the order itself.
TEST_CASE("shopify::http_client::tests::parse_tagged_orders_response_parses_customer_names") {
  const auto orders = parse_tagged_orders_response(parsed(
      R"({"orders": [{"id": 111, "customer": {"id": 222, "first_name": "Jane", "last_name": "Doe"},
                      "tags": "fen-fold, vip"}]})"));
  REQUIRE(orders.size() == 1);
  CHECK(orders[0].id == "111");
  CHECK(orders[0].customer_id == "222");
  CHECK(orders[0].first_name == "Jane");
  CHECK(orders[0].last_name == "Doe");
  CHECK(orders[0].tags == std::vector<std::string>{"fen-fold", "vip"});
}

TEST_CASE(
    "shopify::http_client::tests::parse_tagged_orders_response_returns_empty_for_missing_orders_"
    "key") {
  const auto orders = parse_tagged_orders_response(parsed(R"({"other": []})"));
  CHECK_MESSAGE(orders.empty(), "assertion failed: orders.is_empty()");
}

// The first order has no customer and is dropped by the tagged reader only; the plain reader keeps
// such orders, as orders_without_usable_customer checks.
TEST_CASE(
    "shopify::http_client::tests::parse_tagged_orders_response_skips_orders_without_customer") {
  const auto orders = parse_tagged_orders_response(parsed(
      R"({"orders": [{"id": 333, "tags": "fen-fold"},
                     {"id": 444, "customer": {"id": 555, "first_name": "Bob", "last_name": "Builder"},
                      "tags": "fen-fold"}]})"));
  REQUIRE(orders.size() == 1);
  CHECK(orders[0].id == "444");
}

// The next entry comes first here, so it is returned without looking at the previous one.
TEST_CASE(
    "shopify::http_client::tests::parse_link_header_next_extracts_next_url_from_combined_header") {
  const std::string header =
      "<" + page_url("abc") + ">; rel=\"next\", <" + page_url("def") + ">; rel=\"previous\"";
  CHECK(parse_link_header_next(header) == std::optional<std::string>(page_url("abc")));
}

TEST_CASE("shopify::http_client::tests::parse_link_header_next_returns_none_for_none_input") {
  CHECK(parse_link_header_next(std::nullopt) == std::optional<std::string>());
}

// A header naming only a previous page is a last page: there is no next URL.
TEST_CASE(
    "shopify::http_client::tests::parse_link_header_next_returns_none_when_only_previous_present") {
  const std::string header = "<" + page_url("def") + ">; rel=\"previous\"";
  CHECK(parse_link_header_next(header) == std::optional<std::string>());
}

TEST_CASE("shopify::http_client::tests::ids_are_read_only_from_plain_non_negative_integers") {
  struct Case {
    std::string_view id_json;
    std::optional<std::string> expected;
  };
  // 18446744073709551615 is the largest 64-bit unsigned value, so it is the largest id accepted.
  // Text, negative, fractional, exponent, null and boolean forms are all refused, even 1.0.
  const Case cases[] = {
      {"123456", "123456"},
      {"0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", std::nullopt},  // beyond 64 bits: read as a float
      {R"("123")", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& [id_json, expected] : cases) {
    CAPTURE(id_json);
    // The same value as the order's id, then as its customer's id.
    const std::string id = std::string(id_json);
    // The same value is placed once as the order id and once as the customer id, so both reading
    // paths see every case.
    const auto as_order = parsed(R"({"orders": [{"id": )" + id + R"(, "customer": {"id": 7}}]})");
    const auto as_customer = parsed(R"({"orders": [{"id": 7, "customer": {"id": )" + id + "}}]}");

    const auto orders = parse_orders_response(as_order);
    const auto tagged = parse_tagged_orders_response(as_order);
    const auto orders_of_customer = parse_orders_response(as_customer);
    const auto tagged_of_customer = parse_tagged_orders_response(as_customer);
    // A refused order id drops the order from both readers, and a refused customer id drops it
    // from the tagged reader.
    if (expected) {
      REQUIRE(orders.size() == 1);
      CHECK(orders[0].id == *expected);
      REQUIRE(tagged.size() == 1);
      CHECK(tagged[0].id == *expected);
      REQUIRE(tagged_of_customer.size() == 1);
      CHECK(tagged_of_customer[0].customer_id == *expected);
    } else {
      CHECK(orders.empty());
      CHECK(tagged.empty());
      CHECK(tagged_of_customer.empty());
    }
    // A plain order keeps its place without a usable customer id.
    REQUIRE(orders_of_customer.size() == 1);
    CHECK(orders_of_customer[0].customer_id == expected.value_or(""));
  }
}

TEST_CASE("shopify::http_client::tests::orders_without_usable_customer") {
  // Five forms: no customer member, null, an empty object, an object without an id, and an array.
  // Each leaves the plain order with an empty customer_id and drops the tagged one.
  for (const char* customer : {"", R"(, "customer": null)", R"(, "customer": {})",
                               R"(, "customer": {"first_name": "Ann"})", R"(, "customer": [])"}) {
    CAPTURE(customer);
    const auto document =
        parsed(std::string(R"({"orders": [{"id": 5, "tags": "a")") + customer + "}]}");
    CHECK(parse_orders_response(document) ==
          std::vector<ShopifyOrder>{{.id = "5", .customer_id = "", .tags = {"a"}}});
    CHECK(parse_tagged_orders_response(document).empty());
  }
}

TEST_CASE("shopify::http_client::tests::tagged_order_optional_fields") {
  struct Case {
    std::string_view order_json;
    ShopifyTaggedOrder expected;
  };
  // In the first case the tags sit inside customer and are ignored; only the order's own tags
  // member is read.
  const Case cases[] = {
      // Empty email and null status are absent; an empty name is present.
      {R"({"id": 1, "name": "", "fulfillment_status": null,
           "customer": {"id": 2, "email": "", "tags": "customer-tag"}})",
       {.id = "1", .name = "", .customer_id = "2"}},
      {R"({"id": 1, "name": "#1001", "fulfillment_status": "fulfilled", "tags": "fen-fold",
           "customer": {"id": 2, "first_name": "Ann", "last_name": "Lee", "email": "a@example.com"}})",
       {.id = "1",
        .name = "#1001",
        .customer_id = "2",
        .first_name = "Ann",
        .last_name = "Lee",
        .email = "a@example.com",
        .fulfillment_status = "fulfilled",
        .tags = {"fen-fold"}}},
      // Members of the wrong kind read as missing.
      {R"({"id": 1, "name": 5, "fulfillment_status": "", "tags": ["x"],
           "customer": {"id": 2, "first_name": null, "last_name": 3, "email": false}})",
       {.id = "1", .customer_id = "2"}},
  };
  // Each case is one order in a one-element list, and the result must equal the single expected
  // record, so every field the case leaves out must stay at its default.
  for (const auto& [order_json, expected] : cases) {
    CAPTURE(order_json);
    CHECK(parse_tagged_orders_response(
              parsed(R"({"orders": [)" + std::string(order_json) + "]}")) == std::vector{expected});
  }
}

TEST_CASE("shopify::http_client::tests::tags_split_at_commas_and_trim_unicode_white_space") {
  struct Case {
    std::string_view tags_json;
    std::vector<std::string> expected;
  };
  // Ideographic and no-break spaces, tab and newline are trimmed like ASCII spaces. Repeated or
  // differently cased tags are all kept, and a space inside a tag stays. A tags member that is an
  // array or null gives none.
  const Case cases[] = {
      {R"("vip, wholesale")", {"vip", "wholesale"}},
      {R"(" a , ,b,, ")", {"a", "b"}},
      {R"("\u3000vip\u00a0,\twholesale\n")", {"vip", "wholesale"}},
      {R"("x,X,x")", {"x", "X", "x"}},
      {R"("two words")", {"two words"}},
      {R"("")", {}},
      {R"(["vip"])", {}},
      {"null", {}},
  };
  for (const auto& [tags_json, expected] : cases) {
    CAPTURE(tags_json);
    const auto orders = parse_orders_response(
        parsed(R"({"orders": [{"id": 1, "tags": )" + std::string(tags_json) + "}]}"));
    REQUIRE(orders.size() == 1);
    CHECK(orders[0].tags == expected);
  }
}

TEST_CASE("shopify::http_client::tests::fulfillment_members_of_every_kind") {
  // A missing or non-text status drops the fulfilment. An empty shipment_status text is kept,
  // while null or a number reads as absent. A text product_id is kept as is, and a negative number
  // is accepted here, unlike order ids. Null, missing, non-object elements and object values are
  // skipped, and line_items given as an object yields no ids.
  const auto fulfillments = parse_fulfillments_response("o-1", parsed(R"({"fulfillments": [
        {"shipment_status": "in_transit"},
        {"status": 1},
        {"status": "success", "shipment_status": "",
         "line_items": [{"product_id": 111}, {"product_id": "abc"}, {"product_id": null},
                        {"product_id": -5}, {}, 7, {"product_id": {"id": 1}}]},
        {"status": "pending", "shipment_status": null, "line_items": {"product_id": 1}},
        {"status": "open", "shipment_status": 3}
      ]})"));
  CHECK(fulfillments == std::vector<ShopifyFulfillment>{
                            {.order_id = "o-1",
                             .status = "success",
                             .shipment_status = "",
                             .line_item_product_ids = {"111", "abc", "-5"}},
                            {.order_id = "o-1", .status = "pending"},
                            {.order_id = "o-1", .status = "open"},
                        });
}

TEST_CASE("shopify::http_client::tests::documents_without_a_list_give_nothing") {
  // Arrays, null, a bare text, an empty object and list members of the wrong kind all give empty
  // results from the three readers, never an error.
  for (const char* text : {"[]", "null", R"("orders")", "{}", R"({"orders": {"id": 1}})",
                           R"({"fulfillments": "x", "orders": null})"}) {
    CAPTURE(text);
    const auto document = parsed(text);
    CHECK(parse_orders_response(document).empty());
    CHECK(parse_tagged_orders_response(document).empty());
    CHECK(parse_fulfillments_response("o", document).empty());
  }
}

TEST_CASE("shopify::http_client::tests::request_urls_and_headers") {
  // The shop label keeps its upper-case letters in the host.
  const HttpShopifyClient client("MyStore", "shpat_secret");
  const std::string base = "https://MyStore." + std::string(STORE_DOMAIN) + "/admin/api/2024-01";
  CHECK(client.base_url() == base);
  CHECK(orders_url(client) == base + "/orders.json?status=any&limit=250");
  CHECK(customer_orders_url(client, "789") ==
        std::expected<std::string, std::string>(base +
                                                "/customers/789/orders.json?status=any&limit=250"));
  CHECK(fulfillments_url(client, "123") ==
        std::expected<std::string, std::string>(base + "/orders/123/fulfillments.json"));
  // Exactly two headers, compared as a whole vector, so their order matters too.
  CHECK(request_headers(client) == std::vector<Header>{{"X-Shopify-Access-Token", "shpat_secret"},
                                                       {"Accept", "application/json"}});
}

TEST_CASE("shopify::http_client::tests::ids_in_a_path_stay_one_segment") {
  struct Case {
    std::string_view id;
    std::optional<std::string_view> expected;
  };
  // Slash, question mark, equals sign and hash are encoded so the id can neither leave its segment
  // nor add a query. '%' becomes %25, so an id that is already encoded is not decoded again. Every
  // byte of a non-ASCII or invalid UTF-8 text is encoded. "..." is allowed; only the empty text,
  // "." and ".." are refused.
  const Case cases[] = {
      {"12345", "12345"},
      {"a-b.c_d~e", "a-b.c_d~e"},
      {"../../shop", "..%2F..%2Fshop"},
      {"1?limit=1#x", "1%3Flimit%3D1%23x"},
      {"a b%2F", "a%20b%252F"},
      {"é\xff", "%C3%A9%FF"},
      {"...", "..."},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
  };
  const HttpShopifyClient client("s", "t");
  for (const auto& [id, expected] : cases) {
    CAPTURE(core::text::quoted(id));
    const auto segment = encode_path_segment(id);
    if (expected) {
      CHECK(segment == std::expected<std::string, std::string>(std::string(*expected)));
      // The encoded segment must land unchanged between /orders/ and /fulfillments.json.
      CHECK(fulfillments_url(client, id)
                .value_or("")
                .ends_with("/orders/" + std::string(*expected) + "/fulfillments.json"));
    } else {
      CHECK_FALSE(segment.has_value());
      // Both URL builders refuse exactly the ids the encoder refuses.
      CHECK_FALSE(customer_orders_url(client, id).has_value());
      CHECK_FALSE(fulfillments_url(client, id).has_value());
    }
  }
}

TEST_CASE("shopify::http_client::tests::token_stays_out_of_renderings") {
  const HttpShopifyClient client("mystore", "shpat_secret");
  // doctest::toString goes through operator<<, the same rendering a failing CHECK would print.
  const std::string rendered = doctest::toString(client).c_str();
  CHECK(rendered == R"(HttpShopifyClient{shop: "mystore", access_token: <redacted>})");
  // The refusal message for a bad id must not carry the token either.
  CHECK(customer_orders_url(client, "..").error().find("shpat_secret") == std::string::npos);
}

TEST_CASE("shopify::http_client::tests::is_shop_api_url_accepts_only_the_shops_api") {
  const HttpShopifyClient client("store", "t");
  struct Case {
    std::string url;
    bool expected;
  };
  // Only the first URL, which lies under the base URL plus a slash, is accepted. Refused: the bare
  // base URL, a host that merely begins with the shop's host, the shop host placed before an '@',
  // plain http, another shop and the empty text.
  const Case cases[] = {
      {page_url("abc"), true},
      {"https://store." + std::string(STORE_DOMAIN) + "/admin/api/2024-01", false},
      {"https://store." + std::string(STORE_DOMAIN) + ".evil.example/admin/api/2024-01/orders.json",
       false},
      {"https://store." + std::string(STORE_DOMAIN) + "@evil.example/admin/api/2024-01/orders.json",
       false},
      {"http://store." + std::string(STORE_DOMAIN) + "/admin/api/2024-01/orders.json", false},
      {"https://other." + std::string(STORE_DOMAIN) + "/admin/api/2024-01/orders.json", false},
      {"", false},
  };
  for (const auto& [url, expected] : cases) {
    CAPTURE(url);
    CHECK(is_shop_api_url(client, url) == expected);
  }
}

TEST_CASE("shopify::http_client::tests::link_header_entries") {
  struct Case {
    std::string_view header;
    std::optional<std::string> expected;
  };
  // The match is the exact text rel="next", so unquoted or upper-case forms fail. Spaces inside
  // the brackets are kept, and Unicode white space around an entry is trimmed. Entries without
  // both brackets in order are skipped, and empty brackets give the empty URL. A comma inside a
  // URL cuts it so nothing is found, and of two next entries the first wins.
  const Case cases[] = {
      {"", std::nullopt},
      {R"(<https://a/prev>; rel="previous", <https://a/next>; rel="next")", "https://a/next"},
      {R"(< https://a/next >; rel="next")", " https://a/next "},
      {"\u3000<https://a/next>; rel=\"next\"\u00a0", "https://a/next"},
      {R"(https://a/1; rel="next", <https://a/2>; rel="next")", "https://a/2"},
      {R"(<https://a/1; rel="next", <https://a/2>; rel="next")", "https://a/2"},
      {R"(>https://a/1<; rel="next", <https://a/2>; rel="next")", "https://a/2"},
      {R"(>https://a/1<; rel="next")", std::nullopt},
      {R"(<>; rel="next")", ""},
      {R"(<https://a/next>; rel=next)", std::nullopt},
      {R"(<https://a/next>; REL="NEXT")", std::nullopt},
      {R"(<https://a/next?x=1,2>; rel="next")", std::nullopt},  // cut at the comma
      {R"(<https://a/1>; rel="next", <https://a/2>; rel="next")", "https://a/1"},
  };
  for (const auto& [header, expected] : cases) {
    CAPTURE(core::text::quoted(header));
    CHECK(parse_link_header_next(header) == expected);
  }
}

TEST_CASE("shopify::http_client::tests::listing_readers_survive_deeply_nested_members") {
  // Such a document can only be built in code; the readers look at it
  // without copying it.
  const Json document = with_deep_values(
      R"({"orders": [{"id": 1, "customer": null, "tags": null}, null],
          "fulfillments": [{"status": "s", "shipment_status": null,
                            "line_items": [{"product_id": null}, null]}]})",
      {"/orders/0/customer", "/orders/0/tags", "/orders/1", "/fulfillments/0/shipment_status",
       "/fulfillments/0/line_items/0/product_id", "/fulfillments/0/line_items/1"});
  // Each listed path was given a deeply nested value, none of the kind the readers want. So order
  // 1 is kept with no customer or tags, the null second order is dropped, and the fulfilment keeps
  // only its status.
  CHECK(parse_orders_response(document) == std::vector<ShopifyOrder>{{.id = "1"}});
  CHECK(parse_tagged_orders_response(document).empty());
  CHECK(parse_fulfillments_response("o", document) ==
        std::vector<ShopifyFulfillment>{{.order_id = "o", .status = "s"}});
}

TEST_CASE("shopify::http_client::tests::bodies_read_in_order_give_the_document_readers_records") {
  // The body readers go through each record's members once, in the order of
  // the text, where the document has each key once (its last value): both
  // give the same records, and a body without the list is refused.
  struct Case {
    std::string_view body;
    std::vector<ShopifyOrder> orders;
  };
  // In every case the last duplicate wins. In case 1 the first order's last id is text, so it is
  // dropped. In case 3 the later non-array orders leaves no list. Case 4 skips elements that are
  // not objects, and cases 6 and 7 have no orders at all.
  const Case cases[] = {
      {R"({"orders": [{"id": 1, "customer": {"id": 2, "first_name": "Ann", "id": 3},
                      "tags": "a", "tags": "b, c", "name": "#1"}]})",
       {{.id = "1", .customer_id = "3", .tags = {"b", "c"}}}},
      {R"({"orders": [{"id": 1, "id": "1"},
                      {"id": "x", "id": 2, "customer": {"id": 4}, "customer": null}]})",
       {{.id = "2"}}},
      {R"({"orders": [{"id": 1, "customer": {"id": 4}}], "orders": [{"id": 5, "customer": {"id": 6}}]})",
       {{.id = "5", .customer_id = "6"}}},
      {R"({"orders": [{"id": 1}], "orders": {}})", {}},
      {R"({"orders": [1, null, [], {"id": 9, "customer": {"id": 8, "email": "", "email": "e@x",
           "last_name": "L\u00e9e"}, "fulfillment_status": "f", "fulfillment_status": ""}]})",
       {{.id = "9", .customer_id = "8"}}},
      {R"({"orders": [{"id": 1, "note": "a \"quoted\"\n text", "tags": "caf\u00e9, t\u00e9",
                      "customer": {"id": 2, "first_name": "\"Ann\""}}]})",
       {{.id = "1", .customer_id = "2", .tags = {"café", "té"}}}},
      {R"({"fulfillments": [{"status": "s", "line_items": [{"product_id": 1}],
           "line_items": [{"product_id": 2, "product_id": "p"}, {"product_id": 1.5},
                          {"product_id": -0}, {"product_id": 1e2}, {"product_id": null}]}],
          "status": "x"})",
       {}},
      {R"({"fulfillments": [{"status": 1, "status": "ok", "shipment_status": "a",
                            "shipment_status": null}, {"status": "a", "status": null}]})",
       {}},
  };
  for (const auto& [body, orders] : cases) {
    CAPTURE(body);
    const Json document = parsed(body);
    // paths_taken counts reads by path; each of the three body readers must take the in-order path
    // exactly once.
    const auto before = core::fast_json::paths_taken();
    const auto orders_read = parse_orders_body(body);
    const auto tagged_read = parse_tagged_orders_body(body);
    const auto fulfillments_read = parse_fulfillments_body("o-1", body);
    CHECK(core::fast_json::paths_taken().in_order == before.in_order + 3);
    // The expectation depends on whether the parsed document, which keeps each key's last value,
    // has an orders array.
    if (core::json_access::array(core::json_access::member(document, "orders")) != nullptr) {
      CHECK(orders_read == std::expected<std::vector<ShopifyOrder>, std::string>(orders));
      CHECK(orders_read.value_or(std::vector<ShopifyOrder>()) == parse_orders_response(document));
      CHECK(tagged_read.value_or(std::vector<ShopifyTaggedOrder>()) ==
            parse_tagged_orders_response(document));
    } else {
      // Without that array both order body readers refuse instead of returning an empty list.
      CHECK(orders_read == std::expected<std::vector<ShopifyOrder>, std::string>(
                               std::unexpected(R"(the answer has no "orders" list)")));
      CHECK_FALSE(tagged_read.has_value());
    }
    if (core::json_access::array(core::json_access::member(document, "fulfillments")) != nullptr) {
      CHECK(fulfillments_read.value_or(std::vector<ShopifyFulfillment>()) ==
            parse_fulfillments_response("o-1", document));
    } else {
      CHECK_FALSE(fulfillments_read.has_value());
    }
  }
  // The records of the cases above where the document readers' own results
  // are the point: the last duplicate of each member.
  CHECK(parse_tagged_orders_body(cases[4].body) ==
        std::expected<std::vector<ShopifyTaggedOrder>, std::string>(std::vector<ShopifyTaggedOrder>{
            {.id = "9", .customer_id = "8", .last_name = "Lée", .email = "e@x"}}));
  // Escaped quotes in the body arrive as real quote characters in the field.
  CHECK(parse_tagged_orders_body(cases[5].body)->front().first_name == "\"Ann\"");
  // The ids come from the last line_items: its last product_id "p", then 1.5, -0 and 1e2 rendered
  // as "1.5", "0" and "100.0". Null is skipped, and the top-level "status" is ignored.
  CHECK(parse_fulfillments_body("o-1", cases[6].body) ==
        std::expected<std::vector<ShopifyFulfillment>, std::string>(std::vector<ShopifyFulfillment>{
            {.order_id = "o-1",
             .status = "s",
             .line_item_product_ids = {"p", "1.5", "0", "100.0"}}}));
  // The first record's last status is "ok" and its last shipment_status is null, so that field is
  // absent. The second record's last status is null, so it is dropped.
  CHECK(parse_fulfillments_body("o-1", cases[7].body) ==
        std::expected<std::vector<ShopifyFulfillment>, std::string>(
            std::vector<ShopifyFulfillment>{{.order_id = "o-1", .status = "ok"}}));
}

}  // namespace integrations::shopify::http_client::tests
