/*
 * Exercises the Shopify Admin GraphQL client: the parsers that turn a decoded answer into data or
 * a GraphqlError, the request builder that may put the access token only in its header, and the
 * query functions that send through a GraphqlTransport and pass the answer to those parsers.
 * Network cases use FakeShop, whose transport records each GraphqlRequest in `received` and
 * replies with the configured answer or failure, so one case can check both what was sent and what
 * came back. Table-driven cases CAPTURE their input so that a failing row names itself. The last
 * cases cover the paged parsers, which report a PageInfo for every connection and refuse pages
 * that lack what is needed to read on.
 */
#include "integrations/shopify/graphql_client.hpp"

#include <algorithm>
#include <exception>
#include <limits>

#include "integrations/core/internal/json_depth.hpp"
#include "integrations/core/text.hpp"
#include "integrations/testing/fake_shop_transport.hpp"
#include "integrations/testing/test_support.hpp"

namespace integrations::shopify::graphql_client::tests {

namespace json = core::json_access;
using integrations::tests::FakeShop;

using integrations::tests::nested_arrays;

using integrations::tests::parsed;
using integrations::tests::with_deep_values;

// Goes through doctest's own stringification, so the result is the exact text doctest prints for
// the value in a failure message; the rendering tests compare against it.
std::string rendering_of(const auto& value) { return doctest::toString(value).c_str(); }

// The contents of an answer's "data" member, without that key: the first return is REQUESTED with
// one line of quantity 1, the second is OPEN with an empty line list. Network tests wrap it as
// {"data": ...}, while the parser tests pass it as is.
constexpr std::string_view TWO_RETURNS = R"({"order": {"returns": {"nodes": [
    {"id": "gid://shopify/Return/100", "status": "REQUESTED", "name": "#1001-R1",
     "returnLineItems": {"nodes": [{"quantity": 1}]}},
    {"id": "gid://shopify/Return/101", "status": "OPEN", "name": "#1001-R2",
     "returnLineItems": {"nodes": []}}]}}})";

// Builds a data member with one reverse fulfilment order holding one delivery that has a non-empty
// tracking number, so only the order status decides between delivered and in transit. Both
// arguments are spliced in unescaped, so they must not hold quotes or backslashes.
std::string tracking_document(std::string_view order_status, std::string_view delivery_id) {
  return R"({"node": {"reverseFulfillmentOrders": {"nodes": [{"status": ")" +
         std::string(order_status) + R"(", "reverseDeliveries": {"nodes": [{"id": ")" +
         std::string(delivery_id) +
         R"(", "deliverable": {"tracking": {"number": "1Z999AA10123456784",
         "company": "UPS"}}}]}}]}}})";
}

// The endpoint is built from the shop name, STORE_DOMAIN and the admin GraphQL path.
TEST_CASE("shopify::graphql_client::tests::execute_query_builds_correct_graphql_url") {
  const ShopifyGraphqlClient client("teststore", "shpat_test");
  CHECK(client.graphql_url() == "https://" + std::string("teststore") + "." +
                                    std::string(STORE_DOMAIN) + "/admin/api/2026-01/graphql.json");
}

// A non-empty errors array makes the answer a Query error that carries the server's message text.
TEST_CASE("shopify::graphql_client::tests::execute_query_returns_err_on_graphql_errors_array") {
  const auto result = parse_graphql_response(
      parsed(R"({"errors": [{"message": "Field 'bogus' doesn't exist on type 'Order'"}]})"));
  REQUIRE_ERROR(result, "Should return Err when errors array is non-empty");
  const auto& message = result.error().message();
  CHECK_MESSAGE((result.error().is_query() && (message.find("bogus") != std::string::npos ||
                                               message.find("doesn't exist") != std::string::npos)),
                "Expected GraphqlError::Query, got " << tests::rendering_of(result));
}

// An entry whose extensions.code is THROTTLED produces the Throttled variant instead of Query,
// which lets callers tell rate limiting apart from a bad query.
TEST_CASE(
    "shopify::graphql_client::tests::execute_query_returns_throttled_err_on_throttled_extension") {
  const auto result = parse_graphql_response(
      parsed(R"({"errors": [{"message": "Throttled", "extensions": {"code": "THROTTLED"}}]})"));
  REQUIRE_MESSAGE(!result.has_value(), "assertion failed: result.is_err()");
  CHECK_MESSAGE(result.error().is_throttled(),
                "Expected GraphqlError::Throttled, got " << tests::rendering_of(result));
}

// A bare numeric id gets the Order gid prefix, and an id that already has one is left unchanged.
TEST_CASE("shopify::graphql_client::tests::graphql_client_wraps_numeric_order_id_as_gid") {
  CHECK(order_gid("12345") == "gid://shopify/Order/12345");
  CHECK(order_gid("gid://shopify/Order/99999") == "gid://shopify/Order/99999");
}

// Exactly the five shown names map to a status; any other text gives an empty optional rather than
// an error, so the caller decides what an unknown status means.
TEST_CASE("shopify::graphql_client::tests::return_status_from_graphql_maps_all_known_variants") {
  CHECK(ReturnStatus::from_graphql("REQUESTED") == std::optional(ReturnStatus::Requested));
  CHECK(ReturnStatus::from_graphql("APPROVED") == std::optional(ReturnStatus::Approved));
  CHECK(ReturnStatus::from_graphql("OPEN") == std::optional(ReturnStatus::Open));
  CHECK(ReturnStatus::from_graphql("CLOSED") == std::optional(ReturnStatus::Closed));
  CHECK(ReturnStatus::from_graphql("DECLINED") == std::optional(ReturnStatus::Declined));
  CHECK(ReturnStatus::from_graphql("UNKNOWN_STATUS") == std::optional<ReturnStatus>());
}

// Requested, Approved and Open are the active states, while Closed and Declined are final.
TEST_CASE("shopify::graphql_client::tests::return_status_is_active_correct") {
  CHECK_MESSAGE(ReturnStatus::Requested.is_active(),
                "assertion failed: ReturnStatus::Requested.is_active()");
  CHECK_MESSAGE(ReturnStatus::Approved.is_active(),
                "assertion failed: ReturnStatus::Approved.is_active()");
  CHECK_MESSAGE(ReturnStatus::Open.is_active(), "assertion failed: ReturnStatus::Open.is_active()");
  CHECK_MESSAGE(!ReturnStatus::Closed.is_active(),
                "assertion failed: !ReturnStatus::Closed.is_active()");
  CHECK_MESSAGE(!ReturnStatus::Declined.is_active(),
                "assertion failed: !ReturnStatus::Declined.is_active()");
}

// Returns come back in the answer's order, and an empty returnLineItems list gives an empty
// line_items vector rather than a default line.
TEST_CASE(
    "shopify::graphql_client::tests::returns_for_order_parses_two_returns_with_different_"
    "statuses") {
  const auto returns = parse_returns_response(parsed(TWO_RETURNS));
  REQUIRE_VALUE(returns, "parse should succeed");
  REQUIRE(returns->size() == 2);
  const ShopifyReturn& first = (*returns)[0];
  CHECK(first.id == "gid://shopify/Return/100");
  CHECK(first.status == ReturnStatus::Requested);
  CHECK(first.name == "#1001-R1");
  REQUIRE(first.line_items.size() == 1);
  CHECK(first.line_items[0].quantity == 1);
  const ShopifyReturn& second = (*returns)[1];
  CHECK(second.id == "gid://shopify/Return/101");
  CHECK(second.status == ReturnStatus::Open);
  CHECK(second.line_items.size() == 0);
}

// An order with no returns is a success with an empty vector, not an error.
TEST_CASE("shopify::graphql_client::tests::returns_for_order_returns_empty_vec_when_no_returns") {
  const auto returns = parse_returns_response(parsed(R"({"order": {"returns": {"nodes": []}}})"));
  REQUIRE_VALUE(returns, "parse should succeed");
  CHECK_MESSAGE(returns->empty(), "assertion failed: returns.is_empty()");
}

// A COMPLETED order whose delivery has a tracking number counts as delivered.
TEST_CASE("shopify::graphql_client::tests::reverse_fulfillment_tracking_parses_delivered_status") {
  const auto tracking = parse_reverse_tracking_response(
      parsed(tracking_document("COMPLETED", "gid://shopify/ReverseDelivery/300")));
  REQUIRE_VALUE(tracking, "parse should succeed");
  REQUIRE(tracking->size() == 1);
  CHECK((*tracking)[0].status == ReverseTrackingStatus::delivered());
}

TEST_CASE("shopify::graphql_client::tests::every_status_of_the_admin_api_is_read") {
  // The Admin API's ReturnStatus values: one canceled return must not cost
  // the caller the order's other returns.
  const auto returns = parse_returns_response(parsed(R"({"order": {"returns": {"nodes": [
      {"id": "gid://shopify/Return/1", "status": "CANCELED", "name": "#1-R1"},
      {"id": "gid://shopify/Return/2", "status": "OPEN", "name": "#1-R2"}]}}})"));
  REQUIRE_VALUE(returns, "a canceled return should be read like any other");
  REQUIRE(returns->size() == 2);
  CHECK((*returns)[0].status == ReturnStatus::Canceled);
  CHECK((*returns)[1].status == ReturnStatus::Open);
  CHECK_FALSE(ReturnStatus::Canceled.is_active());
  // Its rendering is the variant name, in the same style as the other statuses.
  CHECK(rendering_of(ReturnStatus::Canceled) == "Canceled");
  // Only the single-L spelling is accepted, since from_graphql matches the text exactly.
  CHECK(ReturnStatus::from_graphql("CANCELLED") == std::optional<ReturnStatus>());

  // ReverseFulfillmentOrderStatus: CLOSED is the completed state.
  const std::pair<std::string_view, ReverseTrackingStatus> orders[] = {
      {"CLOSED", ReverseTrackingStatus::delivered()},
      {"COMPLETED", ReverseTrackingStatus::delivered()},
      {"OPEN", ReverseTrackingStatus::in_transit()},
      {"CANCELED", ReverseTrackingStatus::in_transit()},
      {"closed", ReverseTrackingStatus::in_transit()},
  };
  // Only CLOSED and COMPLETED, in upper case, count as delivered; every other order status,
  // including lower-case closed, reads as in transit. An unexpected order status therefore never
  // fails the read, unlike an unknown return status.
  for (const auto& [status, expected] : orders) {
    CAPTURE(status);
    const auto tracking =
        parse_reverse_tracking_response(parsed(tracking_document(status, "gid://d/1")));
    REQUIRE_VALUE(tracking, "parse should succeed");
    REQUIRE(tracking->size() == 1);
    CHECK((*tracking)[0].status == expected);
  }
}

// The delivery's id is copied as given into reverse_delivery_id.
TEST_CASE("shopify::graphql_client::tests::reverse_fulfillment_tracking_parses_in_transit_status") {
  const auto tracking = parse_reverse_tracking_response(
      parsed(tracking_document("IN_PROGRESS", "gid://shopify/ReverseDelivery/200")));
  REQUIRE_VALUE(tracking, "parse should succeed");
  REQUIRE(tracking->size() == 1);
  CHECK((*tracking)[0].reverse_delivery_id == "gid://shopify/ReverseDelivery/200");
  CHECK((*tracking)[0].status == ReverseTrackingStatus::in_transit());
}

// The rules shown here: errors only counts when it is a non-empty array, so [], an object or null
// leave data to be returned, and a null data is returned as JSON null. Query messages are joined
// with "; ", and entries without a string message are skipped, e.g. [5, {}, "only"] gives "only".
// If any entry has exactly THROTTLED as its extensions.code, the first such entry wins and its
// message is used, or "Throttled" when it has none. With neither data nor errors, or a top level
// that is not an object, the result is a Parse error.
TEST_CASE("shopify::graphql_client::tests::answers_give_their_data_or_their_error") {
  using Result = std::expected<Json, GraphqlError>;
  struct Case {
    std::string_view response;
    Result expected;
  };
  const Case cases[] = {
      {R"({"data": {"order": null}})", Json{{"order", nullptr}}},
      {R"({"data": null})", Json(nullptr)},
      {R"({"errors": [], "data": 1})", Json(1)},
      {R"({"errors": {"message": "x"}, "data": 2})", Json(2)},
      {R"({"errors": null, "data": 3})", Json(3)},
      {R"({"errors": [{"message": "first"}, {"message": "second"}], "data": {}})",
       std::unexpected(GraphqlError::query("first; second"))},
      {R"({"errors": [{"message": 5}, {}, {"message": "only"}]})",
       std::unexpected(GraphqlError::query("only"))},
      // The throttling error wins even when it comes second, and lends its
      // default message when it has none.
      {R"({"errors": [{"message": "first"}, {"extensions": {"code": "THROTTLED"}}]})",
       std::unexpected(GraphqlError::throttled("Throttled"))},
      {R"({"errors": [{"message": "slow down", "extensions": {"code": "THROTTLED"}},
                      {"message": "later", "extensions": {"code": "THROTTLED"}}]})",
       std::unexpected(GraphqlError::throttled("slow down"))},
      {R"({"errors": [{"message": "Throttled", "extensions": {"code": "throttled"}}]})",
       std::unexpected(GraphqlError::query("Throttled"))},
      {R"({"errors": [{"code": "THROTTLED"}]})", std::unexpected(GraphqlError::query(""))},
      {R"({"errors": [{"message": "m", "extensions": "THROTTLED"}]})",
       std::unexpected(GraphqlError::query("m"))},
      {"{}", std::unexpected(GraphqlError::parse("No 'data' field in response"))},
      {R"([{"data": 1}])", std::unexpected(GraphqlError::parse("No 'data' field in response"))},
      {R"("data")", std::unexpected(GraphqlError::parse("No 'data' field in response"))},
  };
  // Each row compares the whole expected value, so both the variant and the exact message must
  // match.
  for (const auto& [response, expected] : cases) {
    CAPTURE(response);
    CHECK(parse_graphql_response(parsed(response)) == expected);
  }
}

TEST_CASE("shopify::graphql_client::tests::order_gid_wraps_ids_without_the_gid_scheme") {
  struct Case {
    std::string_view order_id, expected;
  };
  const Case cases[] = {
      {"12345", "gid://shopify/Order/12345"},
      {"gid://shopify/Order/99999", "gid://shopify/Order/99999"},
      {"gid://shopify/Return/1", "gid://shopify/Return/1"},
      {"GID://shopify/Order/1", "gid://shopify/Order/GID://shopify/Order/1"},
      {"abc", "gid://shopify/Order/abc"},
      {"", "gid://shopify/Order/"},
  };
  for (const auto& [order_id, expected] : cases) {
    CAPTURE(order_id);
    CHECK(order_gid(order_id) == expected);
  }
}

// Errors render as Variant("message"), with quotes and newlines escaped, and the statuses render
// as their variant names.
TEST_CASE("shopify::graphql_client::tests::renderings_name_the_variant_and_hide_the_token") {
  CHECK(rendering_of(GraphqlError::http("a \"b\"\n")) == R"(Http("a \"b\"\n"))");
  CHECK(rendering_of(GraphqlError::parse("p")) == R"(Parse("p"))");
  CHECK(rendering_of(GraphqlError::query("")) == R"(Query(""))");
  CHECK(rendering_of(GraphqlError::throttled("Throttled")) == R"(Throttled("Throttled"))");
  CHECK(rendering_of(ReturnStatus::Declined) == "Declined");
  CHECK(rendering_of(ReverseTrackingStatus::in_transit()) == "InTransit");
  CHECK(rendering_of(ReverseTrackingStatus::unknown(std::string(NO_TRACKING_NUMBER))) ==
        R"(Unknown("no_tracking_number"))");

  // The client and any built request must render without the token; the lower-case header below
  // shows that redaction matches the header name regardless of case.
  const ShopifyGraphqlClient client("teststore", "shpat_secret");
  CHECK(rendering_of(client) ==
        R"(ShopifyGraphqlClient{shop: "teststore", access_token: <redacted>})");
  const std::string request =
      rendering_of(build_graphql_request(client, "{ shop { id } }", Json::object()));
  CHECK(request.find("shpat_secret") == std::string::npos);
  CHECK(request.find(R"("X-Shopify-Access-Token": <redacted>)") != std::string::npos);
  GraphqlRequest lower_case_name{.headers = {{"x-shopify-access-token", "shpat_secret"}}};
  CHECK(rendering_of(lower_case_name).find("shpat_secret") == std::string::npos);
}

// No case folding and no trimming: only the exact upper-case names are recognised.
TEST_CASE("shopify::graphql_client::tests::return_status_from_graphql_is_exact") {
  for (const char* text : {"requested", "Open", "", " OPEN", "OPEN ", "CLOSED\n"}) {
    CAPTURE(text);
    CHECK(ReturnStatus::from_graphql(text) == std::optional<ReturnStatus>());
  }
}

// Missing structure is tolerated: no order, a null order or a non-array node list gives no
// returns, and an absent or non-string id or name reads as empty, as does a non-array line list. A
// status that is not recognised fails the whole read with its text in the message, even when other
// returns were fine. A missing or non-string status gives the same message with nothing after the
// colon.
TEST_CASE(
    "shopify::graphql_client::tests::returns_reader_tolerates_gaps_but_not_unknown_statuses") {
  using Result = std::expected<std::vector<ShopifyReturn>, GraphqlError>;
  struct Case {
    std::string_view data;
    Result expected;
  };
  const Case cases[] = {
      {"{}", std::vector<ShopifyReturn>{}},
      {R"({"order": null})", std::vector<ShopifyReturn>{}},
      {R"({"order": {"returns": {"nodes": {}}}})", std::vector<ShopifyReturn>{}},
      {R"({"order": {"returns": {"nodes": [{"status": "CLOSED"}]}}})",
       std::vector<ShopifyReturn>{{.id = "", .status = ReturnStatus::Closed, .name = ""}}},
      {R"({"order": {"returns": {"nodes": [{"id": 1, "name": null, "status": "DECLINED",
                                            "returnLineItems": {"nodes": "x"}}]}}})",
       std::vector<ShopifyReturn>{{.status = ReturnStatus::Declined}}},
      {R"({"order": {"returns": {"nodes": [{"status": "OPEN"}, {"status": "PENDING"}]}}})",
       std::unexpected(GraphqlError::parse("Unknown return status: PENDING"))},
      {R"({"order": {"returns": {"nodes": [{"status": "OPEN"}, {"status": "open"}]}}})",
       std::unexpected(GraphqlError::parse("Unknown return status: open"))},
      {R"({"order": {"returns": {"nodes": [{"id": "gid://shopify/Return/1"}]}}})",
       std::unexpected(GraphqlError::parse("Unknown return status: "))},
      {R"({"order": {"returns": {"nodes": [{"status": 3}]}}})",
       std::unexpected(GraphqlError::parse("Unknown return status: "))},
  };
  for (const auto& [data, expected] : cases) {
    CAPTURE(data);
    CHECK(parse_returns_response(parsed(data)) == expected);
  }
}

// Only JSON integers are taken as quantities, clamped to 32 bits: 2147483648 becomes INT32_MAX and
// -2147483649 becomes INT32_MIN. A missing or null quantity, a float (even an integral one such as
// 2.0 or 1e2), a string, or a line that is not an object all give the default of 1.
TEST_CASE("shopify::graphql_client::tests::line_quantities_default_to_one_and_clamp_to_32_bits") {
  struct Case {
    std::string_view line;
    std::int32_t expected;
  };
  const Case cases[] = {
      {R"({"quantity": 3})", 3},
      {R"({"quantity": 0})", 0},
      {R"({"quantity": -2})", -2},
      {R"({})", 1},
      {R"({"quantity": null})", 1},
      {R"({"quantity": 2.5})", 1},
      {R"({"quantity": 2.0})", 1},
      {R"({"quantity": 1e2})", 1},
      {R"({"quantity": "3"})", 1},
      {R"({"quantity": 2147483647})", INT32_MAX},
      {R"({"quantity": 2147483648})", INT32_MAX},
      {R"({"quantity": -2147483649})", INT32_MIN},
      {R"({"quantity": 9223372036854775807})", INT32_MAX},
      {R"({"quantity": 9223372036854775808})", 1},  // beyond 64 signed bits
      {R"(7)", 1},
  };
  // Each quantity is placed inside an OPEN return so that only the line value changes from row to
  // row.
  for (const auto& [line, expected] : cases) {
    CAPTURE(line);
    const auto returns = parse_returns_response(parsed(
        R"({"order": {"returns": {"nodes": [{"status": "OPEN", "returnLineItems": {"nodes": [)" +
        std::string(line) + "]}}]}}}"));
    REQUIRE_VALUE(returns, "parse should succeed");
    REQUIRE(returns->size() == 1);
    CHECK((*returns)[0].line_items == std::vector<ReturnLineItem>{{.quantity = expected}});
  }
}

// The deliveries of all orders are flattened into one list in answer order. d1 is delivered
// because its order is COMPLETED and it has a number; d2's empty number makes it unknown even
// under COMPLETED; d3's lower-case status and the status-less order give in transit; the missing
// id reads as empty; a null deliverable or a numeric number is unknown. The last two orders have
// no node list and add nothing.
TEST_CASE("shopify::graphql_client::tests::tracking_reader_flattens_deliveries_in_order") {
  const auto tracking = parse_reverse_tracking_response(parsed(R"({"node":
    {"reverseFulfillmentOrders": {"nodes": [
      {"status": "COMPLETED", "reverseDeliveries": {"nodes": [
        {"id": "d1", "deliverable": {"tracking": {"number": "1Z"}}},
        {"id": "d2", "deliverable": {"tracking": {"number": ""}}}]}},
      {"status": "completed", "reverseDeliveries": {"nodes": [
        {"id": "d3", "deliverable": {"tracking": {"number": "1Z"}}}]}},
      {"reverseDeliveries": {"nodes": [
        {"deliverable": {"tracking": {"number": "1Z"}}},
        {"id": "d5", "deliverable": null},
        {"id": "d6", "deliverable": {"tracking": {"number": 12345}}}]}},
      {"status": "COMPLETED", "reverseDeliveries": {"nodes": {}}},
      {"status": "COMPLETED"}
    ]}}})"));
  REQUIRE_VALUE(tracking, "parse should succeed");
  const auto unknown = ReverseTrackingStatus::unknown("no_tracking_number");
  CHECK(*tracking == std::vector<ReverseDeliveryTracking>{
                         {"d1", ReverseTrackingStatus::delivered()},
                         {"d2", unknown},
                         {"d3", ReverseTrackingStatus::in_transit()},
                         {"", ReverseTrackingStatus::in_transit()},
                         {"d5", unknown},
                         {"d6", unknown},
                     });
  // An absent or null node, a non-object connection or a top-level array all give a success with
  // an empty vector; the value-initialised expected below holds exactly that.
  for (const char* data :
       {"{}", R"({"node": null})", R"({"node": {"reverseFulfillmentOrders": 1}})", "[]"}) {
    CAPTURE(data);
    CHECK(parse_reverse_tracking_response(parsed(data)) ==
          std::expected<std::vector<ReverseDeliveryTracking>, GraphqlError>());
  }
}

// Checks that `request` went to the client's endpoint, carries the token in
// its header and nowhere else, and holds `query` with exactly `variables`.
// (A template, so that builds without the cases do not compile its body.)
void check_sent(const std::same_as<GraphqlRequest> auto& request,
                const ShopifyGraphqlClient& client, std::string_view query, const Json& variables) {
  CHECK(request.url == client.graphql_url());
  std::vector<std::string> token_values;
  // Header names are compared exactly with ACCESS_TOKEN_HEADER; the token has to appear in that
  // header once and in no other header value.
  for (const auto& [name, value] : request.headers.fields()) {
    if (name == ACCESS_TOKEN_HEADER) {
      token_values.push_back(value);
    } else {
      CHECK(value.find(client.access_token()) == std::string::npos);
    }
  }
  CHECK(token_values == std::vector<std::string>{client.access_token()});
  CHECK(request.body.find(client.access_token()) == std::string::npos);

  // The body has to be JSON whose query member is the query text exactly and whose variables
  // member equals the given variables.
  const Json body = parsed(request.body);
  CHECK(json::text(json::member(body, "query")) == std::optional<std::string_view>(query));
  const Json* sent_variables = json::member(body, "variables");
  REQUIRE(sent_variables != nullptr);
  CHECK(*sent_variables == variables);
  // No variable's value is spliced into the query text.
  for (const auto& [name, value] : variables.items()) {
    CAPTURE(name);
    const auto text = json::text(&value);
    REQUIRE(text.has_value());
    CHECK(query.find(*text) == std::string_view::npos);
  }
}

// The third id is shaped like GraphQL syntax; it is only prefixed and sent in the orderId
// variable, while the query stays the fixed RETURNS_FOR_ORDER_QUERY.
TEST_CASE("shopify::graphql_client::tests::returns_for_order_sends_the_order_gid_as_a_variable") {
  const ShopifyGraphqlClient client("teststore", "shpat_secret");
  struct Case {
    std::string_view order_id, gid;
  };
  const Case cases[] = {
      {"12345", "gid://shopify/Order/12345"},
      {"gid://shopify/Order/12345", "gid://shopify/Order/12345"},
      {R"(1") { id } customer(id: "2)", R"(gid://shopify/Order/1") { id } customer(id: "2)"},
  };
  for (const auto& [order_id, gid] : cases) {
    CAPTURE(order_id);
    FakeShop shop{.answer = HttpResponse{.status = 200,
                                         .body = R"({"data": )" + std::string(TWO_RETURNS) + "}"}};
    // One call makes exactly one request, and its result equals a direct parse of the same data,
    // so the query function adds nothing beyond sending and parsing.
    const auto returns = returns_for_order(client, shop.transport(), order_id);
    REQUIRE(shop.received.size() == 1);
    check_sent(shop.received[0], client, RETURNS_FOR_ORDER_QUERY, Json{{"orderId", gid}});
    CHECK(returns == parse_returns_response(parsed(TWO_RETURNS)));
    REQUIRE_VALUE(returns, "parse should succeed");
    CHECK(returns->size() == 2);
  }
}

// The extensions member next to data is ignored, and the return id goes out as the returnId
// variable without being changed.
TEST_CASE(
    "shopify::graphql_client::tests::reverse_fulfillment_tracking_sends_the_return_id_as_a_"
    "variable") {
  const ShopifyGraphqlClient client("teststore", "shpat_secret");
  FakeShop shop{.answer = HttpResponse{
                    .status = 200,
                    .body = R"({"data": )" +
                            tracking_document("COMPLETED", "gid://shopify/ReverseDelivery/300") +
                            R"(, "extensions": {"cost": {"requestedQueryCost": 12}}})"}};
  const auto tracking =
      reverse_fulfillment_tracking(client, shop.transport(), "gid://shopify/Return/100");
  REQUIRE(shop.received.size() == 1);
  check_sent(shop.received[0], client, REVERSE_TRACKING_QUERY,
             Json{{"returnId", "gid://shopify/Return/100"}});
  CHECK(tracking ==
        std::expected<std::vector<ReverseDeliveryTracking>, GraphqlError>(
            std::vector<ReverseDeliveryTracking>{
                {"gid://shopify/ReverseDelivery/300", ReverseTrackingStatus::delivered()}}));
}

// Both query functions turn the same answer into the same error. 429, and 403 with Retry-After,
// mean throttled; any other status outside 2xx is an Http error naming the status, whatever the
// body holds; a transport failure becomes an Http error carrying its message. A 200 answer falls
// through to the body rules.
TEST_CASE("shopify::graphql_client::tests::failed_queries_come_back_as_their_error") {
  struct Case {
    std::string_view label;
    std::expected<HttpResponse, net::TransportFailure> answer;
    GraphqlError expected;
  };
  const Case cases[] = {
      {"throttled",
       HttpResponse{
           .status = 200,
           .body = R"({"errors": [{"message": "Throttled", "extensions": {"code": "THROTTLED",
          "documentation": "https://shopify.dev/api/usage/rate-limits"}}],
          "extensions": {"cost": {"requestedQueryCost": 502, "actualQueryCost": null}}})"},
       GraphqlError::throttled("Throttled")},
      {"query error",
       HttpResponse{.status = 200,
                    .body = R"({"errors": [{"message": "Invalid id: x"}], "data": null})"},
       GraphqlError::query("Invalid id: x")},
      {"exchange failed",
       std::unexpected(
           net::TransportFailure{net::FailureKind::ProtocolError, "connection reset by peer"}),
       GraphqlError::http("connection reset by peer")},
      {"throttled by status",
       HttpResponse{.status = 429, .headers = {{"Retry-After", "2.0"}}, .body = "{}"},
       GraphqlError::throttled("HTTP status 429")},
      {"secondary rate limit",
       HttpResponse{.status = 403, .headers = {{"Retry-After", "60"}}, .body = "{}"},
       GraphqlError::throttled("HTTP status 403")},
      {"forbidden", HttpResponse{.status = 403, .body = "{}"},
       GraphqlError::http("HTTP status 403")},
      {"server error", HttpResponse{.status = 503, .body = R"({"errors": "unavailable"})"},
       GraphqlError::http("HTTP status 503")},
      // Only the 2xx statuses are successes, whatever the body says.
      {"first status after the successes", HttpResponse{.status = 300, .body = R"({"data": {}})"},
       GraphqlError::http("HTTP status 300")},
      {"unauthorized",
       HttpResponse{.status = 401,
                    .body = R"({"errors": "[API] Invalid API key or access token"})"},
       GraphqlError::http("HTTP status 401")},
      {"no answer data", HttpResponse{.status = 200, .body = R"({"extensions": {}})"},
       GraphqlError::parse("No 'data' field in response")},
  };
  const ShopifyGraphqlClient client("teststore", "shpat_secret");
  // FakeShop is rebuilt for each row, so after one call to each reader exactly two requests have
  // been recorded; a failed answer is not retried.
  for (const auto& [label, answer, expected] : cases) {
    CAPTURE(label);
    FakeShop shop{.answer = answer};
    const auto returns = returns_for_order(client, shop.transport(), "12345");
    const auto tracking =
        reverse_fulfillment_tracking(client, shop.transport(), "gid://shopify/Return/1");
    REQUIRE_ERROR(returns, "expected error");
    REQUIRE_ERROR(tracking, "expected error");
    CHECK(returns.error() == expected);
    CHECK(tracking.error() == expected);
    CHECK(shop.received.size() == 2);
  }
}

// An HTML page, an empty body and a truncated document all become Parse errors that start with the
// same prefix.
TEST_CASE("shopify::graphql_client::tests::a_body_that_is_not_json_is_a_parse_error") {
  const ShopifyGraphqlClient client("teststore", "shpat_secret");
  for (const char* body : {"<html><body>Bad Gateway</body></html>", "", R"({"data": )"}) {
    CAPTURE(body);
    FakeShop shop{.answer = HttpResponse{.status = 200, .body = body}};
    const auto returns = returns_for_order(client, shop.transport(), "12345");
    REQUIRE_ERROR(returns, "expected error");
    CHECK(returns.error().is_parse());
    CHECK(returns.error().message().starts_with("Response body is not JSON: "));
  }
}

// The bool chooses which reader the body fits. Each valid body is first checked to be read on its
// own, so any later failure can only come from the bytes added after it.
TEST_CASE("shopify::graphql_client::tests::a_body_followed_by_anything_is_a_parse_error") {
  const ShopifyGraphqlClient client("teststore", "shpat_secret");
  const std::string returns_body = R"({"data": )" + std::string(TWO_RETURNS) + "}";
  const std::string tracking_body =
      R"({"data": )" + tracking_document("OPEN", "gid://shopify/ReverseDelivery/1") + "}";
  for (const auto& [body, returns] :
       {std::pair{returns_body, true}, std::pair{tracking_body, false}}) {
    FakeShop alone{.answer = HttpResponse{.status = 200, .body = body}};
    REQUIRE_VALUE(execute_query(client, alone.transport(), "query", Json::object()),
                  "the body alone should be read");
    for (const auto& text : integrations::tests::with_bytes_after_the_value(body)) {
      CAPTURE(core::text::quoted(text));
      // The expected message is the prefix followed by json::parse's own error for the same text,
      // so execute_query reports the parser's message word for word.
      const auto expected =
          GraphqlError::parse("Response body is not JSON: " + json::parse(text).error());
      FakeShop shop{.answer = HttpResponse{.status = 200, .body = text}};
      const auto data = execute_query(client, shop.transport(), "query", Json::object());
      REQUIRE_ERROR(data, "expected error");
      CHECK(data.error() == expected);
      // The reader that matches the body has to fail with the same error, which shows that it sees
      // the whole body and not only the leading value.
      if (returns) {
        const auto read = returns_for_order(client, shop.transport(), "12345");
        REQUIRE_ERROR(read, "expected error");
        CHECK(read.error() == expected);
      } else {
        const auto read = reverse_fulfillment_tracking(client, shop.transport(), "gid://r/1");
        REQUIRE_ERROR(read, "expected error");
        CHECK(read.error() == expected);
      }
    }
  }
}

// Every occurrence of the token in a transport failure's message is replaced with <redacted>, not
// just the first one.
TEST_CASE("shopify::graphql_client::tests::transport_failures_never_carry_the_token") {
  const ShopifyGraphqlClient client("teststore", "shpat_secret");
  FakeShop echoing{.answer = std::unexpected(net::TransportFailure{
                       net::FailureKind::ConnectFailed,
                       "refused: X-Shopify-Access-Token: shpat_secret; again shpat_secret"})};
  CHECK(execute_query(client, echoing.transport(), "{ shop { id } }", Json::object()) ==
        std::expected<Json, GraphqlError>(std::unexpected(
            GraphqlError::http("refused: X-Shopify-Access-Token: <redacted>; again <redacted>"))));

  // An exception thrown by the transport is caught and becomes an Http error carrying its message.
  const GraphqlTransport throwing =
      [](const GraphqlRequest&) -> std::expected<HttpResponse, net::TransportFailure> {
    throw std::runtime_error("socket closed");
  };
  CHECK(execute_query(client, throwing, "{ shop { id } }", Json::object()) ==
        std::expected<Json, GraphqlError>(std::unexpected(GraphqlError::http("socket closed"))));

  // An empty GraphqlTransport is refused with an Http error rather than being called.
  const auto without_transport =
      execute_query(client, GraphqlTransport(), "{ shop { id } }", Json::object());
  REQUIRE_ERROR(without_transport, "expected error");
  CHECK(without_transport.error().is_http());
}

TEST_CASE(
    "shopify::graphql_client::tests::too_deep_caller_documents_are_refused_or_sent_without_"
    "recursion") {
  // Deep enough that a recursive walk would be likely to exhaust the stack.
  constexpr std::size_t LEVELS = 200'000;
  const std::string deep_text = std::string(LEVELS, '[') + "1" + std::string(LEVELS, ']');

  Json deep_answer = Json::object();
  deep_answer["data"] = nested_arrays(LEVELS);
  // An answer's data deeper than the bound is refused as a Parse error, while data nested exactly
  // json::MAX_DEPTH levels is returned unchanged, so the bound is inclusive.
  CHECK(parse_graphql_response(deep_answer) ==
        std::expected<Json, GraphqlError>(
            std::unexpected(GraphqlError::parse("'data' nested deeper than 256 levels"))));
  Json answer_at_bound = Json::object();
  answer_at_bound["data"] = nested_arrays(json::MAX_DEPTH);
  const auto at_bound = parse_graphql_response(answer_at_bound);
  REQUIRE_VALUE(at_bound, "data at the bound should be returned");
  CHECK(*at_bound == *json::member(answer_at_bound, "data"));

  // Variables are the caller's to choose: they are sent as given.
  const ShopifyGraphqlClient client("teststore", "shpat_secret");
  Json variables = Json::object();
  variables["deep"] = nested_arrays(LEVELS);
  // The body is compact JSON with query before variables; the 200000-level variables are written
  // out in full rather than refused.
  const std::string expected_body = R"({"query":"q","variables":{"deep":)" + deep_text + "}}";
  CHECK(build_graphql_request(client, "q", variables).body == expected_body);
  FakeShop shop{.answer = HttpResponse{.status = 200, .body = R"({"data": {"ok": true}})"}};
  const auto data = execute_query(client, shop.transport(), "q", variables);
  REQUIRE_VALUE(data, "should return the answer's data");
  CHECK(*data == Json{{"ok", true}});
  REQUIRE(shop.received.size() == 1);
  CHECK(shop.received[0].body == expected_body);
}

TEST_CASE("shopify::graphql_client::tests::data_readers_survive_deeply_nested_members") {
  // Values placed at the listed paths are read as absent rather than failing the parse: the id
  // reads as empty and the line gets the default quantity of 1.
  const Json returns_data = with_deep_values(
      R"({"order": {"returns": {"nodes": [
          {"status": "OPEN", "id": null, "returnLineItems": {"nodes": [null]}}]}}})",
      {"/order/returns/nodes/0/id", "/order/returns/nodes/0/returnLineItems/nodes/0"});
  CHECK(parse_returns_response(returns_data) ==
        std::expected<std::vector<ShopifyReturn>, GraphqlError>(std::vector<ShopifyReturn>{
            {.status = ReturnStatus::Open, .line_items = {{.quantity = 1}}}}));
  // In the same way the order status and the deliverable are read as absent, so the delivery is
  // unknown with no tracking number.
  const Json tracking_data = with_deep_values(
      R"({"node": {"reverseFulfillmentOrders": {"nodes": [{"status": null,
          "reverseDeliveries": {"nodes": [{"id": "d", "deliverable": null}]}}]}}})",
      {"/node/reverseFulfillmentOrders/nodes/0/status",
       "/node/reverseFulfillmentOrders/nodes/0/reverseDeliveries/nodes/0/deliverable"});
  CHECK(parse_reverse_tracking_response(tracking_data) ==
        std::expected<std::vector<ReverseDeliveryTracking>, GraphqlError>(
            std::vector<ReverseDeliveryTracking>{
                {"d", ReverseTrackingStatus::unknown(std::string(NO_TRACKING_NUMBER))}}));
}

}  // namespace integrations::shopify::graphql_client::tests

namespace integrations::shopify::graphql_client::tests {

TEST_CASE("shopify::graphql_client::tests::page_parsers_say_where_each_connection_goes_on") {
  // A page reports its own PageInfo, and every return carries the PageInfo of its line connection,
  // so a caller can fetch more returns and more lines separately. An empty line object still gives
  // quantity 1.
  const auto returns = parse_order_returns_page(parsed(R"({"order": {"returns": {
      "pageInfo": {"hasNextPage": true, "endCursor": "r2"},
      "nodes": [{"id": "gid://shopify/Return/1", "name": "#1001-R1", "status": "CANCELED",
                 "returnLineItems": {"pageInfo": {"hasNextPage": true, "endCursor": "l1"},
                                     "nodes": [{"quantity": 2}, {}]}}]}}})"));
  REQUIRE_VALUE(returns, "a page with more to come");
  CHECK(returns->page == PageInfo{true, "r2"});
  REQUIRE(returns->returns.size() == 1);
  CHECK(returns->returns[0].value ==
        ShopifyReturn{"gid://shopify/Return/1", ReturnStatus::Canceled, "#1001-R1", {{2}, {1}}});
  CHECK(returns->returns[0].line_items_page == PageInfo{true, "l1"});

  // Each reverse fulfilment order keeps its id, its deliveries and the PageInfo of its delivery
  // connection; a null tracking makes that delivery unknown.
  const auto orders = parse_reverse_fulfillment_orders_page(parsed(R"({"node": {"reverseFulfillmentOrders": {
      "pageInfo": {"hasNextPage": false, "endCursor": "f1"},
      "nodes": [{"id": "gid://shopify/ReverseFulfillmentOrder/7", "status": "CLOSED",
                 "reverseDeliveries": {"pageInfo": {"hasNextPage": true, "endCursor": "d1"},
                   "nodes": [{"id": "gid://shopify/ReverseDelivery/8", "deliverable": {"tracking": {"number": "1Z"}}},
                             {"id": "gid://shopify/ReverseDelivery/9", "deliverable": {"tracking": null}}]}}]}}})"));
  REQUIRE_VALUE(orders, "a page of reverse fulfilment orders");
  REQUIRE(orders->orders.size() == 1);
  CHECK(orders->orders[0].id == "gid://shopify/ReverseFulfillmentOrder/7");
  CHECK(orders->orders[0].deliveries ==
        std::vector<ReverseDeliveryTracking>{
            {"gid://shopify/ReverseDelivery/8", ReverseTrackingStatus::delivered()},
            {"gid://shopify/ReverseDelivery/9", ReverseTrackingStatus::unknown("no_tracking_number")}});
  CHECK(orders->orders[0].deliveries_page == PageInfo{true, "d1"});

  // The follow-up of deliveries reads its order's status itself.
  const auto deliveries = parse_reverse_deliveries_page(parsed(R"({"node": {"status": "OPEN",
      "reverseDeliveries": {"pageInfo": {"hasNextPage": false, "endCursor": "d2"},
                            "nodes": [{"id": "gid://shopify/ReverseDelivery/10",
                                       "deliverable": {"tracking": {"number": "1Z"}}}]}}})"));
  REQUIRE_VALUE(deliveries, "a follow-up page");
  CHECK(deliveries->deliveries == std::vector<ReverseDeliveryTracking>{
                                      {"gid://shopify/ReverseDelivery/10", ReverseTrackingStatus::in_transit()}});

  // Nothing to read: a null order or return.
  const auto no_order = parse_order_returns_page(parsed(R"({"order": null})"));
  REQUIRE_VALUE(no_order, "a null order");
  CHECK(*no_order == ReturnsPage{});
  const auto no_return = parse_reverse_fulfillment_orders_page(parsed(R"({"node": null})"));
  REQUIRE_VALUE(no_return, "a null node");
  CHECK(*no_return == ReverseFulfillmentOrdersPage{});
}

// Unlike the plain readers, the page parsers fail when they cannot tell whether more elements
// follow: a missing or non-boolean hasNextPage, a next page without an endCursor, a missing nodes
// list or a missing connection. Nested connections are held to the same rule, and a null node is
// an error for the line and delivery follow-ups.
TEST_CASE("shopify::graphql_client::tests::page_parsers_refuse_a_page_that_could_drop_elements") {
  struct Case {
    std::string_view data;
    std::string_view parser;
    std::string message;
  };
  const std::vector<Case> cases{
      {R"({"order": {"returns": {"nodes": []}}})", "returns",
       "Connection 'returns' has no pageInfo.hasNextPage"},
      {R"({"order": {"returns": {"pageInfo": {"hasNextPage": "yes"}, "nodes": []}}})", "returns",
       "Connection 'returns' has no pageInfo.hasNextPage"},
      {R"({"order": {"returns": {"pageInfo": {"hasNextPage": true, "endCursor": null}, "nodes": []}}})", "returns",
       "Connection 'returns' has a next page but no endCursor"},
      {R"({"order": {"returns": {"pageInfo": {"hasNextPage": false}}}})", "returns",
       "Connection 'returns' has no nodes list"},
      {R"({"order": {}})", "returns", "No 'returns' connection in the answer"},
      {R"({"order": {"returns": {"pageInfo": {"hasNextPage": false}, "nodes": [
           {"status": "OPEN", "returnLineItems": {"nodes": []}}]}}})", "returns",
       "Connection 'returnLineItems' has no pageInfo.hasNextPage"},
      {R"({"order": {"returns": {"pageInfo": {"hasNextPage": false}, "nodes": [
           {"status": "ON_HOLD", "returnLineItems": {"pageInfo": {"hasNextPage": false}, "nodes": []}}]}}})",
       "returns", "Unknown return status: ON_HOLD"},
      {R"({"node": null})", "lines", "No 'returnLineItems' connection in the answer"},
      {R"({"node": {}})", "deliveries", "No 'reverseDeliveries' connection in the answer"},
      {R"({"node": {"reverseFulfillmentOrders": {"pageInfo": {"hasNextPage": false}, "nodes": [
           {"status": "OPEN", "reverseDeliveries": {"pageInfo": {"hasNextPage": true}, "nodes": []}}]}}})",
       "orders", "Connection 'reverseDeliveries' has a next page but no endCursor"},
  };
  // The parser name picks the function, and anything not listed falls to the deliveries parser.
  // error stays empty when a parse succeeds, so a success fails the CHECK as well.
  for (const auto& item : cases) {
    CAPTURE(item.data);
    const Json data = parsed(item.data);
    std::optional<GraphqlError> error;
    if (item.parser == "returns") {
      if (auto page = parse_order_returns_page(data); !page) error = page.error();
    } else if (item.parser == "lines") {
      if (auto page = parse_return_line_items_page(data); !page) error = page.error();
    } else if (item.parser == "orders") {
      if (auto page = parse_reverse_fulfillment_orders_page(data); !page) error = page.error();
    } else {
      if (auto page = parse_reverse_deliveries_page(data); !page) error = page.error();
    }
    CHECK(error == std::optional(GraphqlError::parse(item.message)));
  }
}

}  // namespace integrations::shopify::graphql_client::tests
