/*
 * Tests the text forms that carry records in issue bodies, card titles and note comments, checking
 * exact output, round trips and the wording of errors. Body writers place JSON with sorted members
 * and two-space indentation between ```json fences. The body reader accepts fenced or bare JSON
 * and passes the document to the card, product and unit readers; those readers prefix their own
 * field errors, while faults in the body text pass through unchanged. Note comments begin with an
 * `ff-note` tag followed by decorated quote lines, and the list reader keeps only tagged comments
 * from a comments document. The tests share no state beyond the example card and its exact written
 * form.
 */
#include "integrations/github/issues_client.hpp"

#include <limits>
#include <utility>

#include "integrations/core/internal/json_depth.hpp"
#include "integrations/core/text.hpp"
#include "integrations/testing/test_support.hpp"

namespace integrations::github::issues_client::tests {

namespace json = core::json_access;

using integrations::tests::nested_arrays;

// The card of the written-form example, and that form byte for byte.
CardIssueBody example_card() {
  // Leaves product_name absent so that the written form shows a null member inside the product ref
  // instead of dropping it.
  return CardIssueBody{
      .schema_version = 1,
      .card_id = "pkg_abc123",
      .recipient_key = "john-doe",
      .shopify_order_id = "6012345",
      .product_refs = {CardProductRef{
          .product_id = "prod_1", .serial_id = "HMD-001", .product_name = std::nullopt}},
      .shipment_status = "InTransit",
      .shipment_status_date = "2026-03-15",
  };
}

// Members appear in alphabetical key order at every level, not in declaration order, each nested
// level indented two more spaces. The fence lines stand alone, and nothing follows the closing
// fence.
constexpr std::string_view EXAMPLE_CARD_BODY = R"(```json
{
  "card_id": "pkg_abc123",
  "product_refs": [
    {
      "product_id": "prod_1",
      "product_name": null,
      "serial_id": "HMD-001"
    }
  ],
  "recipient_key": "john-doe",
  "schema_version": 1,
  "shipment_status": "InTransit",
  "shipment_status_date": "2026-03-15",
  "shopify_order_id": "6012345"
}
```)";

// The error of a failed result, or nullopt when it holds a value.
template <typename Result>
std::optional<std::string> error_of(const Result& result) {
  // Lets a CHECK compare a whole outcome with one expected message: an unexpected success shows up
  // as nullopt instead of stopping the test.
  if (result) return std::nullopt;
  return result.error();
}

TEST_CASE("github::issues_client::tests::parse_issue_body_json_roundtrips_with_format") {
  Json document = Json::object();
  document["schema_version"] = 1;
  document["product_id"] = "PROD-001";
  document["image_url"] = "https://example.com/img.png";
  // Writing and then reading back must keep each member's JSON type: the integer still reads as a
  // uint32 and the texts still read as strings.
  const auto parsed = parse_issue_body_json(format_issue_body_json(document));
  REQUIRE_VALUE(parsed, "should parse formatted body");
  CHECK(json::integer<std::uint32_t>(json::member(*parsed, "schema_version")) ==
        std::optional<std::uint32_t>(1));
  CHECK(json::text(json::member(*parsed, "product_id")) ==
        std::optional<std::string_view>("PROD-001"));
  CHECK(json::text(json::member(*parsed, "image_url")) ==
        std::optional<std::string_view>("https://example.com/img.png"));
}

TEST_CASE("github::issues_client::tests::parse_issue_body_json_handles_bare_json") {
  // With no fence at all, the whole text is taken as the JSON document.
  const auto parsed = parse_issue_body_json(R"({ "schema_version": 1, "product_id": "X" })");
  REQUIRE_VALUE(parsed, "should parse bare JSON");
  CHECK(json::text(json::member(*parsed, "product_id")) == std::optional<std::string_view>("X"));
}

TEST_CASE("github::issues_client::tests::parse_product_body_parses_all_fields") {
  // The four-space indentation here differs from the writer's two spaces, so the reader must not
  // depend on the writer's exact layout.
  const auto product = parse_product_body(R"(```json
{
    "schema_version": 1,
    "product_id": "PROD-HMD-01",
    "image_url": "https://example.com/hmd.png",
    "shopify_product_url": "https://example-shop.myshopify.com/products/hmd"
}
```)");
  REQUIRE_VALUE(product, "should parse product body");
  CHECK(product->schema_version == 1);
  CHECK(product->product_id == "PROD-HMD-01");
  CHECK(product->image_url == std::optional<std::string>("https://example.com/hmd.png"));
  CHECK(product->shopify_product_url ==
        std::optional<std::string>("https://example-shop.myshopify.com/products/hmd"));
}

TEST_CASE("github::issues_client::tests::parse_product_body_handles_missing_optional_fields") {
  // An explicit null for an optional field reads as absent, the same as leaving the member out.
  const auto product = parse_product_body(R"(```json
{
    "schema_version": 1,
    "product_id": "PROD-BARE",
    "image_url": null,
    "shopify_product_url": null
}
```)");
  REQUIRE_VALUE(product, "should parse product body with nulls");
  CHECK(product->product_id == "PROD-BARE");
  CHECK_FALSE(product->image_url.has_value());
  CHECK_FALSE(product->shopify_product_url.has_value());
}

TEST_CASE("github::issues_client::tests::parse_unit_body_parses_all_fields") {
  // The unit's state is free text, and assigned_card_id is its only optional member here.
  const auto unit = parse_unit_body(R"(```json
{
    "schema_version": 1,
    "serial_id": "HMD-001",
    "product_id": "PROD-HMD-01",
    "state": "Created",
    "assigned_card_id": "CARD-ABC"
}
```)");
  REQUIRE_VALUE(unit, "should parse unit body");
  CHECK(unit->schema_version == 1);
  CHECK(unit->serial_id == "HMD-001");
  CHECK(unit->product_id == "PROD-HMD-01");
  CHECK(unit->state == "Created");
  CHECK(unit->assigned_card_id == std::optional<std::string>("CARD-ABC"));
}

TEST_CASE("github::issues_client::tests::parse_unit_body_handles_null_assigned_card_id") {
  // The state may contain spaces, and a null card id reads as absent.
  const auto unit = parse_unit_body(R"(```json
{
    "schema_version": 1,
    "serial_id": "HMD-002",
    "product_id": "PROD-HMD-01",
    "state": "In Stock",
    "assigned_card_id": null
}
```)");
  REQUIRE_VALUE(unit, "should parse unit body with null card_id");
  CHECK(unit->serial_id == "HMD-002");
  CHECK_FALSE(unit->assigned_card_id.has_value());
}

TEST_CASE("github::issues_client::tests::parse_card_body_roundtrips_with_format_card_body") {
  // shipment_status_date is not checked here; the full equality in the later round-trip test
  // covers it.
  const auto card = parse_card_body(format_card_body(example_card()));
  REQUIRE_VALUE(card, "should parse formatted card body");
  CHECK(card->schema_version == 1);
  CHECK(card->card_id == "pkg_abc123");
  CHECK(card->recipient_key == "john-doe");
  CHECK(card->shopify_order_id == std::optional<std::string>("6012345"));
  REQUIRE(card->product_refs.size() == 1);
  CHECK(card->product_refs[0].product_id == "prod_1");
  CHECK(card->product_refs[0].serial_id == std::optional<std::string>("HMD-001"));
  CHECK(card->shipment_status == std::optional<std::string>("InTransit"));
}

TEST_CASE("github::issues_client::tests::parse_card_body_handles_minimal_body") {
  // product_refs must be present (a later test refuses it when missing or null), but it may be an
  // empty array.
  const auto card = parse_card_body(R"(```json
{
    "schema_version": 1,
    "card_id": "card-bare",
    "recipient_key": "bare-user",
    "shopify_order_id": null,
    "product_refs": [],
    "shipment_status": null,
    "shipment_status_date": null
}
```)");
  REQUIRE_VALUE(card, "should parse minimal card body");
  CHECK(card->card_id == "card-bare");
  CHECK_FALSE(card->shopify_order_id.has_value());
  CHECK(card->product_refs.empty());
}

TEST_CASE("github::issues_client::tests::format_card_body_writes_the_documented_form_exactly") {
  // The example card must come out byte for byte as EXAMPLE_CARD_BODY, so key order, spacing and
  // fences are all fixed.
  CHECK(format_card_body(example_card()) == EXAMPLE_CARD_BODY);
  // Absent texts are written as null, never left out; no products as "[]".
  const CardIssueBody bare{.schema_version = 0, .card_id = "", .recipient_key = "r"};
  // Here schema_version 0 and an empty card_id are written as given, not treated as missing.
  CHECK(format_card_body(bare) == R"(```json
{
  "card_id": "",
  "product_refs": [],
  "recipient_key": "r",
  "schema_version": 0,
  "shipment_status": null,
  "shipment_status_date": null,
  "shopify_order_id": null
}
```)");
}

TEST_CASE("github::issues_client::tests::format_issue_body_json_sorts_members_and_escapes_texts") {
  Json document = Json::object();
  document["schema_version"] = 1;
  document["product_id"] = "PROD-1";
  document["image_url"] = "https://example.com/a b/é.png";
  document["texts"] = Json::array({"\"q\" \\ \b\f\n\r\t \x01\x1f \x7f", "ÄÖ \u2028 😀", ""});
  // An empty array and an empty object are each written on one line as [] and {}, not split across
  // lines.
  document["empty"] = Json::object({{"list", Json::array()}, {"object", Json::object()}});
  // The full unsigned 32-bit maximum must be written exactly, next to a negative number, a boolean
  // and null inside one array.
  document["numbers"] = Json::array({-3, 4294967295u, true, nullptr});
  // The top-level keys come out in the order empty, image_url, numbers, product_id,
  // schema_version, texts, whatever order they were inserted in.
  CHECK(format_issue_body_json(document) ==
        "```json\n"
        "{\n"
        "  \"empty\": {\n"
        "    \"list\": [],\n"
        "    \"object\": {}\n"
        "  },\n"
        "  \"image_url\": \"https://example.com/a b/é.png\",\n"
        "  \"numbers\": [\n"
        "    -3,\n"
        "    4294967295,\n"
        "    true,\n"
        "    null\n"
        "  ],\n"
        "  \"product_id\": \"PROD-1\",\n"
        "  \"schema_version\": 1,\n"
        "  \"texts\": [\n"
        "    \"\\\"q\\\" \\\\ \\b\\f\\n\\r\\t \\u0001\\u001f \x7f\",\n"
        "    \"ÄÖ \u2028 😀\",\n"
        "    \"\"\n"
        "  ]\n"
        "}\n"
        "```");
  // A bare value keeps its own form between the fences.
  CHECK(format_issue_body_json(Json("x")) == "```json\n\"x\"\n```");
  // Ill-formed UTF-8 cannot be written as JSON; it is replaced, not thrown.
  CHECK(format_issue_body_json(Json("a\xff"
                                    "b")) == "```json\n\"a\uFFFDb\"\n```");
}

TEST_CASE(
    "github::issues_client::tests::format_issue_body_json_writes_too_deep_documents_compactly") {
  // At the readers' bound the indented form is written and reads back.
  const Json at_bound = nested_arrays(json::MAX_DEPTH);
  const std::string indented = format_issue_body_json(at_bound);
  // Each new level opens on its own line, two spaces deeper than the one before.
  CHECK(indented.starts_with("```json\n[\n  [\n    [\n"));
  const auto read_back = parse_issue_body_json(indented);
  REQUIRE_VALUE(read_back, "should parse formatted body");
  // At the depth limit, the indented form must read back as an equal document, not just parse
  // without error.
  CHECK(*read_back == at_bound);
  // Far deeper: compact, written without exhausting the stack; the reader
  // refuses it rather than taking a part of it.
  constexpr std::size_t LEVELS = 200'000;
  // Two hundred thousand levels go past the reader's bound, so the writer switches to the compact
  // form with no whitespace.
  const std::string compact = format_issue_body_json(nested_arrays(LEVELS));
  CHECK(compact ==
        "```json\n" + std::string(LEVELS, '[') + "1" + std::string(LEVELS, ']') + "\n```");
  // The refusal names a fixed depth of 256 levels and returns an error instead of a partial
  // document.
  CHECK(error_of(parse_issue_body_json(compact)) ==
        std::optional<std::string>("JSON parse error: document nested deeper than 256 levels"));
}

TEST_CASE("github::issues_client::tests::parse_card_body_reads_back_every_written_record") {
  const CardProductRef bare_ref{.product_id = "p"};
  // The records cover the unsigned maximum, empty strings, duplicate refs, non-ASCII text, control
  // bytes, and fence markers inside values. CardProductRef{"", "", ""} sets product_id, serial_id
  // and product_name in that order, so its optionals hold empty strings, not absent values.
  const CardIssueBody records[] = {
      example_card(),
      CardIssueBody{},  // zero version, empty texts, every optional absent, no products
      CardIssueBody{.schema_version = 4294967295u,
                    .card_id = "",
                    .recipient_key = "",
                    .shopify_order_id = "",
                    .product_refs = {CardProductRef{"", "", ""}, bare_ref, bare_ref},
                    .shipment_status = "",
                    .shipment_status_date = ""},
      CardIssueBody{.schema_version = 2,
                    .card_id = "Zoë Ñandú 東京 😀",
                    .recipient_key = "\u2028line\u2029separators\u00a0",
                    .shopify_order_id = "tab\there \"quoted\" back\\slash /",
                    .product_refs = {CardProductRef{"```", "\x01\x1f\x7f", "\r\n\b\f"}},
                    .shipment_status = "```json\n{}\n```",
                    .shipment_status_date = "  padded  "},
  };
  for (const auto& record : records) {
    const std::string body = format_card_body(record);
    // Captures the written body so that a failing record shows exactly what was read.
    CAPTURE(body);
    const auto parsed = parse_card_body(body);
    REQUIRE_VALUE(parsed, "should parse formatted card body");
    // Whole-record equality requires an empty string to stay distinct from an absent value, and
    // fence text inside a value must not end the body early.
    CHECK(*parsed == record);
  }
}

TEST_CASE("github::issues_client::tests::body_fences_follow_the_reading_rules") {
  struct Case {
    // The raw body text given to parse_issue_body_json.
    std::string_view body;
    // Whether the body should read as a document or give an error.
    bool parses;
    // Compact form of the document when it parses; otherwise the start of the
    // error (the whole error for a missing fence).
    std::string_view outcome;
  };
  // Accepted: a fence with or without the json tag, content on the same line as the fences,
  // whitespace (including U+3000) around the fences, text after the closing fence, ``` inside a
  // string, and bare JSON including a lone null. Refused: an uppercase tag, text before the
  // opening fence, an empty body, a trailing comma and a raw 0xff byte.
  const Case cases[] = {
      {"```json\n{\"a\": 1}\n```", true, R"({"a":1})"},
      {"```\n{\"a\": 1}\n```", true, R"({"a":1})"},
      {"```json {\"a\": 1} ```", true, R"({"a":1})"},
      {"\n\n \t```json\n{\"a\": 1}\n```\u3000\n\n", true, R"({"a":1})"},
      {"```json\n{\"a\": 1}\n```\nwritten after the fence", true, R"({"a":1})"},
      {"```json\n{\"a\": \"x ``` y\"}\n```", true, R"({"a":"x ``` y"})"},
      {"```json\n[1, \"two\"]\n```", true, R"([1,"two"])"},
      {"  {\"a\": 1}  ", true, R"({"a":1})"},
      {"null", true, "null"},
      {"```json\n{\"a\": 1}", false, "Missing closing ``` fence"},
      {"```", false, "Missing closing ``` fence"},
      {"````", false, "Missing closing ``` fence"},
      {"```JSON\n{\"a\": 1}\n```", false, "JSON parse error: "},
      {"Card:\n```json\n{\"a\": 1}\n```", false, "JSON parse error: "},
      {"```json```", false, "JSON parse error: "},
      {"", false, "JSON parse error: "},
      {"```json\n{\"a\": 1,}\n```", false, "JSON parse error: parse error at line 1, column 9"},
      {"```json\n\"\xff\"\n```", false, "JSON parse error: "},
  };
  for (const auto& [body, parses, outcome] : cases) {
    CAPTURE(core::text::quoted(body));
    const auto parsed = parse_issue_body_json(body);
    if (parses) {
      REQUIRE_VALUE(parsed, "should parse");
      // dump() with no arguments gives the compact form, so a parsed body is compared as text, for
      // example {"a":1}.
      CHECK(parsed->dump() == outcome);
    } else {
      REQUIRE_ERROR(parsed, "expected error");
      // Only the start is compared, because parser messages go on with details that these cases
      // leave open; the trailing-comma case fixes its line and column.
      CHECK(parsed.error().starts_with(outcome));
      // Each error must pass through core::text::valid_utf8 unchanged, including the one for the
      // body that holds a raw 0xff byte.
      CHECK(core::text::valid_utf8(parsed.error()) == parsed.error());
    }
  }
  // An opening fence with no closing fence gives exactly this message, with nothing appended.
  CHECK(error_of(parse_issue_body_json("```json\n{}")) ==
        std::optional<std::string>("Missing closing ``` fence"));
}

TEST_CASE(
    "github::issues_client::tests::record_readers_accept_any_order_unknown_and_missing_optionals") {
  // Members come in any order, unknown members are ignored at the top level and inside refs, and a
  // missing or null serial_id reads as absent.
  const auto card = parse_card_body(R"({
    "extra": {"nested": [1, 2]},
    "product_refs": [{"serial_id": null, "product_id": "p1", "colour": "red"}, {"product_id": "p2"}],
    "recipient_key": "r", "card_id": "c", "schema_version": 2
  })");
  REQUIRE_VALUE(card, "should parse card body");
  CHECK(*card == CardIssueBody{.schema_version = 2,
                               .card_id = "c",
                               .recipient_key = "r",
                               .product_refs = {CardProductRef{.product_id = "p1"},
                                                CardProductRef{.product_id = "p2"}}});
  // schema_version 0 is a valid version, and an unknown member set to null is ignored.
  const auto product = parse_product_body(R"({"product_id": "P", "schema_version": 0, "x": null})");
  REQUIRE_VALUE(product, "should parse product body");
  CHECK(*product == ProductIssueBody{.schema_version = 0, .product_id = "P"});
  // An empty state is accepted, and so is the largest value schema_version can hold.
  const auto unit = parse_unit_body(
      R"({"state": "", "serial_id": "S", "product_id": "P", "schema_version": 4294967295})");
  REQUIRE_VALUE(unit, "should parse unit body");
  CHECK(*unit ==
        ProductUnitIssueBody{
            .schema_version = 4294967295u, .serial_id = "S", .product_id = "P", .state = ""});
}

TEST_CASE("github::issues_client::tests::record_readers_name_the_faulty_field_or_kind") {
  const std::string card_fields = R"("card_id": "c", "recipient_key": "r")";
  // Always supplies card_id and recipient_key, so each case changes only the schema_version and
  // product_refs members it passes in.
  auto card = [&](std::string_view members) {
    return error_of(parse_card_body("{" + card_fields + ", " + std::string(members) + "}"));
  };
  auto product = [](std::string_view document) { return error_of(parse_product_body(document)); };
  auto unit = [](std::string_view document) { return error_of(parse_unit_body(document)); };
  struct Case {
    std::optional<std::string> error;
    std::string_view expected;
  };
  // schema_version must be a JSON integer from 0 to 4294967295. A negative value, a fraction,
  // 4294967296, a string and null are all refused, and so is 1e0, which the message shows as 1.0.
  // Faults inside product_refs name the element index. Card errors say "parse error", while
  // product and unit errors say "deserialize error".
  const Case cases[] = {
      {card(R"("schema_version": 1)"), "CardIssueBody parse error: missing field 'product_refs'"},
      {card(R"("schema_version": 1, "product_refs": null)"),
       "CardIssueBody parse error: invalid type for field 'product_refs': expected an array, found "
       "null"},
      {card(R"("product_refs": [])"), "CardIssueBody parse error: missing field 'schema_version'"},
      {card(R"("schema_version": -1, "product_refs": [])"),
       "CardIssueBody parse error: invalid type for field 'schema_version': expected an integer "
       "from 0 to 4294967295, found number -1"},
      {card(R"("schema_version": 1.5, "product_refs": [])"),
       "CardIssueBody parse error: invalid type for field 'schema_version': expected an integer "
       "from 0 to 4294967295, found number 1.5"},
      {card(R"("schema_version": 4294967296, "product_refs": [])"),
       "CardIssueBody parse error: invalid type for field 'schema_version': expected an integer "
       "from 0 to 4294967295, found number 4294967296"},
      {card(R"("schema_version": 1e0, "product_refs": [])"),
       "CardIssueBody parse error: invalid type for field 'schema_version': expected an integer "
       "from 0 to 4294967295, found number 1.0"},
      {card(R"("schema_version": "1", "product_refs": [])"),
       "CardIssueBody parse error: invalid type for field 'schema_version': expected an integer "
       "from 0 to 4294967295, found string"},
      {card(R"("schema_version": null, "product_refs": [])"),
       "CardIssueBody parse error: invalid type for field 'schema_version': expected an integer "
       "from 0 to 4294967295, found null"},
      {card(R"("schema_version": 1, "product_refs": [], "shopify_order_id": 6012345)"),
       "CardIssueBody parse error: invalid type for field 'shopify_order_id': expected a string or "
       "null, found number 6012345"},
      {card(R"("schema_version": 1, "product_refs": [{"product_id": "p"}, "p2"])"),
       "CardIssueBody parse error: expected an object in product_refs[1], found string"},
      {card(R"("schema_version": 1, "product_refs": [{"serial_id": "s"}])"),
       "CardIssueBody parse error: missing field 'product_id' in product_refs[0]"},
      {card(R"("schema_version": 1, "product_refs": [{"product_id": "p", "product_name": false}])"),
       "CardIssueBody parse error: invalid type for field 'product_name' in product_refs[0]: "
       "expected a string or null, found boolean"},
      {error_of(parse_card_body(R"({"schema_version": 1, "card_id": null, "recipient_key": "r",
                                    "product_refs": []})")),
       "CardIssueBody parse error: invalid type for field 'card_id': expected a string, found "
       "null"},
      {error_of(parse_card_body(R"([1, "c", "r", null, []])")),
       "CardIssueBody parse error: expected an object, found array"},
      {product(R"({"schema_version": 1})"),
       "ProductIssueBody deserialize error: missing field 'product_id'"},
      {product(R"({"schema_version": 1, "product_id": "P", "image_url": {}})"),
       "ProductIssueBody deserialize error: invalid type for field 'image_url': expected a string "
       "or "
       "null, found object"},
      {product("\"PROD\""), "ProductIssueBody deserialize error: expected an object, found string"},
      {unit(R"({"schema_version": 1, "serial_id": "S", "product_id": "P"})"),
       "ProductUnitIssueBody deserialize error: missing field 'state'"},
      {unit(R"({"schema_version": 1, "serial_id": "S", "product_id": "P", "state": 3})"),
       "ProductUnitIssueBody deserialize error: invalid type for field 'state': expected a string, "
       "found number 3"},
      // Faults of the body text itself pass through without a record prefix.
      {unit("```json\n{}"), "Missing closing ``` fence"},
      {product("```json```"), "JSON parse error: "},
  };
  for (const auto& [error, expected] : cases) {
    CAPTURE(expected);
    REQUIRE(error.has_value());
    // An expected message that ends in ": " stands for a parser message whose tail is left open,
    // so only its start is compared.
    if (expected.ends_with(": ")) {
      CHECK(error->starts_with(expected));
    } else {
      CHECK(*error == expected);
    }
  }
}

TEST_CASE("github::issues_client::tests::format_card_title_with_all_fields") {
  const std::vector<std::string> products{"Frying Pan", "Pot", "Lid"};
  // Only the first product name is shown, followed by the serial, then (+2) for the other two
  // products, then the order id in brackets.
  CHECK(format_card_title("John Doe", products, "FP3067", "6012345") ==
        "John Doe - Frying Pan FP3067 (+2) [6012345]");
}

TEST_CASE("github::issues_client::tests::format_card_title_single_product_no_serial_no_order") {
  const std::vector<std::string> products{"Headset"};
  // A single product with no serial and no order id leaves just the name and the product.
  CHECK(format_card_title("Jane Smith", products, std::nullopt, std::nullopt) ==
        "Jane Smith - Headset");
}

TEST_CASE("github::issues_client::tests::format_card_title_no_products") {
  // An empty product list prints the literal "(no products)" where the first name would go.
  CHECK(format_card_title("Bob", {}, std::nullopt, "9999") == "Bob - (no products) [9999]");
}

TEST_CASE("github::issues_client::tests::format_card_title_shows_every_given_part_verbatim") {
  struct Case {
    std::string_view name;
    std::vector<std::string> products;
    std::optional<std::string_view> serial_id, order_id;
    std::string_view expected;
  };
  // Parts are never trimmed or left out when present. An empty serial still adds its leading
  // space, and an empty order id still adds " []". For the last case, "" + " - " + " Pan " + " " +
  // "" + " (+1)" + " []" gives " -  Pan   (+1) []".
  const Case cases[] = {
      {"Bob", {}, "X1", std::nullopt, "Bob - (no products) X1"},
      {"Ann", {"Pan", "Pot"}, std::nullopt, std::nullopt, "Ann - Pan (+1)"},
      {"Ann", {"Pan"}, "", std::nullopt, "Ann - Pan "},
      {"Ann", {"Pan"}, std::nullopt, "", "Ann - Pan []"},
      {"", {" Pan ", ""}, "", "", " -  Pan   (+1) []"},
  };
  for (const auto& [name, products, serial_id, order_id, expected] : cases) {
    CAPTURE(expected);
    CHECK(format_card_title(name, products, serial_id, order_id) == expected);
  }
}

TEST_CASE("github::issues_client::tests::format_note_comment_single_line") {
  // The tag is in backticks, a blank line follows, and each content line is wrapped as "> _line_".
  CHECK(format_note_comment("Great progress on the prototype.") ==
        "`ff-note`\n\n> _Great progress on the prototype._");
}

TEST_CASE("github::issues_client::tests::format_note_comment_multiline") {
  // Each line of the content gets its own quote line, separated by LF.
  CHECK(format_note_comment("Line 1\nLine 2") == "`ff-note`\n\n> _Line 1_\n> _Line 2_");
}

TEST_CASE("github::issues_client::tests::round_trip_single_line") {
  const std::string comment = format_note_comment("hello");
  const auto content = parse_note_comment(comment);
  REQUIRE_MESSAGE(content.has_value(), "should parse ff-note comment");
  CHECK(*content == "hello");
  // Formatting the parsed content must reproduce the original comment text exactly.
  CHECK(format_note_comment(*content) == comment);
}

TEST_CASE("github::issues_client::tests::round_trip_multi_line") {
  const std::string comment = format_note_comment("line 1\nline 2");
  const auto content = parse_note_comment(comment);
  REQUIRE_MESSAGE(content.has_value(), "should parse multiline ff-note comment");
  CHECK(*content == "line 1\nline 2");
  CHECK(format_note_comment(*content) == comment);
}

TEST_CASE("github::issues_client::tests::returns_none_for_non_ff_note") {
  CHECK_FALSE(parse_note_comment("just a regular comment with no ff-note tag").has_value());
}

TEST_CASE("github::issues_client::tests::returns_none_for_empty") {
  CHECK_FALSE(parse_note_comment("").has_value());
}

TEST_CASE("github::issues_client::tests::handles_trailing_whitespace") {
  // Whitespace after the closing underscore is dropped before the decoration is removed.
  const auto content = parse_note_comment("`ff-note`\n\n> _with leading whitespace_   ");
  REQUIRE_MESSAGE(content.has_value(), "should parse with trailing whitespace");
  CHECK(*content == "with leading whitespace");
}

TEST_CASE("github::issues_client::tests::returns_none_when_tag_not_at_start") {
  // Anything other than whitespace before the tag makes the comment not a note.
  CHECK_FALSE(parse_note_comment("some preamble\n`ff-note`\n\n> _content_").has_value());
}

TEST_CASE("github::issues_client::tests::format_note_comment_writes_one_decorated_line_per_line") {
  struct Case {
    std::string_view content, expected;
  };
  // Empty content leaves only the tag and the blank line. An empty middle line becomes "> __", a
  // final LF adds no line, CR LF splits like LF with the CR dropped, and inner spaces are kept.
  const Case cases[] = {
      {"", "`ff-note`\n\n"},
      {"a\n\nb", "`ff-note`\n\n> _a_\n> __\n> _b_"},
      {"a\n", "`ff-note`\n\n> _a_"},
      {"a\r\nb", "`ff-note`\n\n> _a_\n> _b_"},
      {"  x  ", "`ff-note`\n\n> _  x  _"},
  };
  for (const auto& [content, expected] : cases) {
    CAPTURE(core::text::quoted(content));
    CHECK(format_note_comment(content) == expected);
  }
}

TEST_CASE("github::issues_client::tests::parse_note_comment_reads_decorated_and_plain_lines") {
  struct Case {
    std::string_view body;
    std::optional<std::string> expected;
  };
  // A tag alone reads as empty content, and text after the tag on its line is ignored. The tag
  // match is case-sensitive and needs the backticks. Only one underscore is stripped at each end,
  // so "> __x__" reads as "_x_" and "plain_" as "plain". Whitespace-only lines are skipped, while
  // an empty decorated line is kept. Without the space after ">" the prefix is not stripped, so
  // ">_x_" reads as ">_x".
  const Case cases[] = {
      {"`ff-note`", ""},
      {"`ff-note`\n\n", ""},
      {"`ff-note` extra text\n> _x_", "x"},
      {"  \n`ff-note`\n\n> _x_", "x"},
      {"note:\n`ff-note`\n\n> _x_", std::nullopt},
      {"`FF-NOTE`\n\n> _x_", std::nullopt},
      {"ff-note\n\n> _x_", std::nullopt},
      {"`ff-note`\nplain text", "plain text"},
      {"`ff-note`\n\nplain_", "plain"},
      {"`ff-note`\n\n> __x__", "_x_"},
      {"`ff-note`\n\n> __\n> _b_", "\nb"},
      {"`ff-note`\r\n\r\n> _a_\r\n\t\r\n> _b_\r\n", "a\nb"},
      {"`ff-note`\n\n   > _ spaced  inside _\u00a0", " spaced  inside "},
      {"`ff-note`\n\n>_x_", ">_x"},
  };
  for (const auto& [body, expected] : cases) {
    CAPTURE(core::text::quoted(body));
    CHECK(parse_note_comment(body) == expected);
  }
  // Content without CR LF and without a final LF reads back unchanged.
  for (const std::string_view content :
       {"", "a\n\nb", " ", "_x_", "> _quoted_", "tab\there", "Zoë 😀", "\n\nlate"}) {
    CAPTURE(core::text::quoted(content));
    // These contents include leading empty lines and text that already looks decorated, such as
    // "_x_" and "> _quoted_". Each must come back unchanged because every line is written as ">
    // _…_" and exactly that wrapping is removed.
    CHECK(parse_note_comment(format_note_comment(content)) == std::optional<std::string>(content));
  }
}

TEST_CASE("github::issues_client::tests::parses_mixed_comments_filters_to_ff_note_only") {
  // Author comes from author.login and created_at from createdAt; untagged comments are dropped,
  // and the tagged ones keep their order.
  const auto notes = parse_note_comments(R"({
    "comments": [
      {"body": "`ff-note`\n\n> _hello_", "createdAt": "2026-04-01T10:00:00Z", "author": {"login": "alice"}},
      {"body": "just a comment", "createdAt": "2026-04-02T11:00:00Z", "author": {"login": "bob"}},
      {"body": "`ff-note`\n\n> _line1_\n> _line2_", "createdAt": "2026-04-03T12:00:00Z", "author": {"login": "carol"}}
    ]
  })");
  REQUIRE_VALUE(notes, "should parse successfully");
  REQUIRE(notes->size() == 2);
  CHECK((*notes)[0].author == "alice");
  CHECK((*notes)[0].created_at == "2026-04-01T10:00:00Z");
  CHECK((*notes)[0].content == "hello");
  CHECK((*notes)[1].author == "carol");
  CHECK((*notes)[1].created_at == "2026-04-03T12:00:00Z");
  CHECK((*notes)[1].content == "line1\nline2");
}

TEST_CASE("github::issues_client::tests::parses_empty_comments_array_returns_empty_vec") {
  const auto notes = parse_note_comments(R"({ "comments": [] })");
  REQUIRE_VALUE(notes, "should parse empty array");
  CHECK(notes->empty());
}

TEST_CASE("github::issues_client::tests::missing_comments_key_returns_empty_vec") {
  // A document with no comments member reads as an empty list, not an error.
  const auto notes = parse_note_comments(R"({ "other_key": [] })");
  REQUIRE_VALUE(notes, "should handle missing comments key");
  CHECK(notes->empty());
}

TEST_CASE("github::issues_client::tests::parse_error_returns_transport_error") {
  const auto notes = parse_note_comments("not valid json");
  REQUIRE_ERROR(notes, "expected error");
  // Text that is not JSON is reported as a transport error, not as an empty list.
  REQUIRE_MESSAGE(notes.error().is_transport(), "expected Transport error, got: " << notes.error());
  CHECK_MESSAGE(notes.error().message().find("JSON parse failed") != std::string::npos,
                "expected JSON parse failed, got: " << notes.error().message());
}

TEST_CASE("github::issues_client::tests::texts_followed_by_anything_are_refused") {
  // Builds the expected message from json::parse's own error for the same text, so readers must
  // pass the parser's message through with only their prefix added.
  const auto refusal = [](std::string_view prefix, const std::string& json_text) {
    return std::string(prefix) + json::parse(json_text).error();
  };
  const std::string comments = R"({"comments": [{"body": "`ff-note`", "author": {"login": "a"}}]})";
  REQUIRE_VALUE(parse_note_comments(comments), "the list alone should parse");
  for (const auto& text : integrations::tests::with_bytes_after_the_value(comments)) {
    CAPTURE(core::text::quoted(text));
    const auto notes = parse_note_comments(text);
    REQUIRE_ERROR(notes, "expected error");
    CHECK(notes.error() == IssuesClientError::transport(refusal("JSON parse failed: ", text)));
  }
  // A body's JSON, bare or in its fences, through every reader of bodies.
  const std::string card = format_card_body(example_card());
  // Removes the 8 characters of "```json\n" and the 4 of "\n```", leaving only the card's JSON.
  const std::string json_text = card.substr(8, card.size() - 8 - 4);
  REQUIRE_VALUE(parse_card_body(json_text), "the bare card should parse");
  for (const auto& text : integrations::tests::with_bytes_after_the_value(json_text)) {
    // The bare and fenced forms must give the same message, and the record readers add no prefix
    // of their own to these body-level faults.
    for (const std::string& body : {text, "```json\n" + text + "\n```"}) {
      CAPTURE(core::text::quoted(body));
      const std::string expected = refusal("JSON parse error: ", text);
      const auto document = parse_issue_body_json(body);
      REQUIRE_ERROR(document, "expected error");
      CHECK(document.error() == expected);
      const auto read_card = parse_card_body(body);
      REQUIRE_ERROR(read_card, "expected error");
      CHECK(read_card.error() == expected);
      const auto product = parse_product_body(body);
      REQUIRE_ERROR(product, "expected error");
      CHECK(product.error() == expected);
      const auto unit = parse_unit_body(body);
      REQUIRE_ERROR(unit, "expected error");
      CHECK(unit.error() == expected);
    }
  }
}

TEST_CASE("github::issues_client::tests::parse_note_comments_absorbs_irregular_documents") {
  // A top-level value that is not an object, or a comments member that is not an array, reads as
  // an empty list instead of failing.
  for (const std::string_view document :
       {"[]", "null", "\"comments\"", R"({"comments": "x"})", R"({"comments": null})",
        R"({"comments": {"0": {"body": "`ff-note`"}}})"}) {
    CAPTURE(document);
    const auto notes = parse_note_comments(document);
    REQUIRE_VALUE(notes, "should parse");
    CHECK(notes->empty());
  }
  // A missing or null author, or a login that is not text, gives an empty author, and a createdAt
  // that is not text gives an empty time. Entries that are not objects, or whose body is missing
  // or not text, are skipped.
  const auto notes = parse_note_comments(R"({"comments": [
    {"body": "`ff-note`\n\n> _no author_", "createdAt": "t1"},
    {"body": "`ff-note`\n\n> _null author_", "author": null, "createdAt": 5},
    {"body": "`ff-note`\n\n> _login not text_", "author": {"login": 7}},
    {"body": 42, "author": {"login": "skipped"}},
    "`ff-note`\n\n> _not an object_",
    null,
    {"author": {"login": "no body"}},
    {"body": "`ff-note`", "author": {"login": "dave"}, "createdAt": "t2"}
  ]})");
  REQUIRE_VALUE(notes, "should parse");
  CHECK(*notes == std::vector<GhNoteComment>{
                      {.author = "", .created_at = "t1", .content = "no author"},
                      {.author = "", .created_at = "", .content = "null author"},
                      {.author = "", .created_at = "", .content = "login not text"},
                      {.author = "dave", .created_at = "t2", .content = ""},
                  });
}

TEST_CASE(
    "github::issues_client::tests::parse_note_comments_reports_unreadable_text_in_valid_utf8") {
  // Empty text, truncated JSON and a raw 0xff byte inside a string are all transport errors whose
  // message must stay unchanged by valid_utf8.
  for (const std::string_view text : {"", "{\"comments\": [", "{\"comments\": \"\xff\"}"}) {
    CAPTURE(core::text::quoted(text));
    const auto notes = parse_note_comments(text);
    REQUIRE_ERROR(notes, "expected error");
    CHECK(notes.error().is_transport());
    CHECK(notes.error().message().starts_with("JSON parse failed: "));
    CHECK(core::text::valid_utf8(notes.error().message()) == notes.error().message());
  }
}

TEST_CASE("github::issues_client::tests::records_render_for_diagnostics") {
  std::ostringstream out;
  // The stream output is for diagnostics. Optionals print as Some(...) or None, strings are quoted
  // with escapes (the newline appears as \n), and errors print as Transport("...").
  out << example_card() << '\n'
      << GhNoteComment{"a", "t", "x\ny"} << '\n'
      << ProductUnitIssueBody{1, "S", "P", "In Stock", std::nullopt} << '\n'
      << IssuesClientError::transport("JSON parse failed: x");
  CHECK(out.str() ==
        "CardIssueBody{schema_version: 1, card_id: \"pkg_abc123\", recipient_key: \"john-doe\", "
        "shopify_order_id: Some(\"6012345\"), product_refs: [CardProductRef{product_id: "
        "\"prod_1\", serial_id: Some(\"HMD-001\"), product_name: None}], shipment_status: "
        "Some(\"InTransit\"), shipment_status_date: Some(\"2026-03-15\")}\n"
        "GhNoteComment{author: \"a\", created_at: \"t\", content: \"x\\ny\"}\n"
        "ProductUnitIssueBody{schema_version: 1, serial_id: \"S\", product_id: \"P\", state: "
        "\"In Stock\", assigned_card_id: None}\n"
        "Transport(\"JSON parse failed: x\")");
}

}  // namespace integrations::github::issues_client::tests
