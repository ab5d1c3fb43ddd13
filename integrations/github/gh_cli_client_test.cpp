/*
 * Tests for the gh CLI client: finding the gh binary, creating a client from a locator, and the
 * parsers that turn gh's GraphQL answers into project rows, recipient records, field ids and new
 * item ids. Small builders wrap field-value nodes in the nested answer shapes the parsers read.
 * The parser tests pin down which nodes count, how colours and cursors are read, the exact error
 * texts, and that any bytes after a complete answer are refused. One test checks that reading a
 * page straight into recipient records agrees with mapping its parsed rows.
 */
#include "integrations/github/gh_cli_client.hpp"

#include <array>

#include "integrations/core/internal/platform.hpp"
#include "integrations/core/json_access.hpp"
#include "integrations/testing/test_support.hpp"

namespace integrations::github::gh_cli_client::tests {
namespace {

// A project-items answer around the given page info and nodes.
[[maybe_unused]] std::string items_page(std::string_view page_info, std::string_view nodes) {
  // The result nests as data.node.items holding pageInfo and nodes, the path the parser reads.
  // Both parts are pasted in raw, so a test can pass malformed JSON such as "{}" for nodes.
  return R"({"data": {"node": {"items": {"pageInfo": )" + std::string(page_info) +
         R"(, "nodes": )" + std::string(nodes) + "}}}}";
}

// Wraps field nodes as data.node.fields.nodes, the shape parse_field_id_response reads.
[[maybe_unused]] std::string fields_answer(std::string_view nodes) {
  return R"({"data": {"node": {"fields": {"nodes": )" + std::string(nodes) + "}}}}";
}

// Page info of a final page; parsing it leaves next_cursor empty.
constexpr std::string_view LAST_PAGE = R"({"hasNextPage": false, "endCursor": null})";

}  // namespace

// Depends on the machine running the tests: it passes only where a gh binary can be located.
TEST_CASE("github::gh_cli_client::tests::find_gh_discovers_binary") {
  CHECK_MESSAGE(find_gh().has_value(),
                "Expected gh binary to be found at known Windows path or in PATH");
}

TEST_CASE(
    "github::gh_cli_client::tests::gh_cli_client_new_returns_transport_error_when_binary_not_"
    "found") {
  // Checks the error value on its own, without calling create: it must be a transport error whose
  // message is not empty.
  const auto error = ProjectClientError::transport("gh CLI binary not found");
  REQUIRE_MESSAGE(error.is_transport(), "Expected Transport error");
  CHECK((error.message().find("not found") != std::string::npos || !error.message().empty()));
}

TEST_CASE("github::gh_cli_client::tests::create_reports_a_missing_gh_as_transport_error") {
  // create takes the locator as a function. An empty result means gh was not found and gives
  // exactly this transport error, while any path returned is kept unchanged as gh_path.
  const auto missing = GhCliClient::create([] { return std::optional<std::filesystem::path>(); });
  REQUIRE_ERROR(missing, "expected error");
  CHECK(missing.error() == ProjectClientError::transport("gh CLI binary not found"));
  const auto found = GhCliClient::create([] { return std::optional<std::filesystem::path>("gh"); });
  REQUIRE_VALUE(found, "should create");
  CHECK(found->gh_path() == std::filesystem::path("gh"));
}

TEST_CASE("github::gh_cli_client::tests::parse_gh_response_parses_sample_json_into_rows") {
  // Each field-value node adds an entry under its field's name, whichever of text, name (single
  // select) or url holds the value. With LAST_PAGE there is no next cursor.
  const auto page = parse_gh_response(items_page(LAST_PAGE, R"([{
      "id": "PVTI_abc123",
      "fieldValues": {"nodes": [
        {"field": {"name": "Title"}, "text": "Alice Smith"},
        {"field": {"name": "Status"}, "name": "In Progress"},
        {"field": {"name": "GitHub URL"}, "url": "https://github.com/alice"}]}}])"));
  REQUIRE_VALUE(page, "parse should succeed");
  REQUIRE(page->rows.size() == 1);
  CHECK(page->rows[0].item_id == "PVTI_abc123");
  CHECK(page->rows[0].fields ==
        std::unordered_map<std::string, std::string>{{"Title", "Alice Smith"},
                                                     {"Status", "In Progress"},
                                                     {"GitHub URL", "https://github.com/alice"}});
  CHECK_FALSE(page->next_cursor.has_value());
}

TEST_CASE("github::gh_cli_client::tests::parse_gh_response_maps_graphql_field_values_to_hashmap") {
  // Every item becomes its own row, in order, and a row holds only the fields named by its own
  // nodes.
  const auto page = parse_gh_response(items_page(LAST_PAGE, R"([
      {"id": "item-1", "fieldValues": {"nodes": [
        {"field": {"name": "Name"}, "text": "Bob"},
        {"field": {"name": "Priority"}, "name": "High"}]}},
      {"id": "item-2", "fieldValues": {"nodes": [{"field": {"name": "Name"}, "text": "Carol"}]}}])"));
  REQUIRE_VALUE(page, "parse");
  REQUIRE(page->rows.size() == 2);
  CHECK(page->rows[0].fields ==
        std::unordered_map<std::string, std::string>{{"Name", "Bob"}, {"Priority", "High"}});
  CHECK(page->rows[1].fields == std::unordered_map<std::string, std::string>{{"Name", "Carol"}});
}

TEST_CASE("github::gh_cli_client::tests::parse_gh_response_handles_pagination") {
  // hasNextPage true with a string endCursor hands that cursor back as next_cursor for the
  // following request.
  const auto page =
      parse_gh_response(items_page(R"({"hasNextPage": true, "endCursor": "cursor_abc"})",
                                   R"([{"id": "item-page1", "fieldValues": {"nodes": []}}])"));
  REQUIRE_VALUE(page, "parse");
  CHECK(page->rows.size() == 1);
  CHECK(page->next_cursor == std::optional<std::string>("cursor_abc"));
}

TEST_CASE(
    "github::gh_cli_client::tests::parse_gh_response_extracts_color_from_single_select_value") {
  // A single-select value with a colour adds a second entry, keyed by the field name plus
  // "_color", here Purpose_color = BLUE.
  const auto page = parse_gh_response(items_page(LAST_PAGE, R"([{"id": "item-color-test",
      "fieldValues": {"nodes": [{"field": {"name": "Purpose"}, "name": "Tester", "color": "BLUE"}]}}])"));
  REQUIRE_VALUE(page, "parse should succeed");
  REQUIRE(page->rows.size() == 1);
  CHECK(page->rows[0].fields == std::unordered_map<std::string, std::string>{
                                    {"Purpose", "Tester"}, {"Purpose_color", "BLUE"}});
}

TEST_CASE(
    "github::gh_cli_client::tests::parse_gh_response_no_color_field_does_not_insert_color_key") {
  // Without a colour member no "_color" key appears at all, rather than one with an empty value.
  const auto page = parse_gh_response(items_page(LAST_PAGE, R"([{"id": "item-no-color",
      "fieldValues": {"nodes": [{"field": {"name": "Status"}, "name": "In Progress"}]}}])"));
  REQUIRE_VALUE(page, "parse");
  REQUIRE(page->rows.size() == 1);
  CHECK(page->rows[0].fields.at("Status") == "In Progress");
  CHECK_MESSAGE(!page->rows[0].fields.contains("Status_color"),
                "assertion failed: rows[0].fields.get(\"Status_color\").is_none()");
}

TEST_CASE("github::gh_cli_client::tests::parse_gh_response_cursor_needs_has_next_page_and_text") {
  struct Case {
    std::string_view page_info;
    std::optional<std::string> expected;
  };
  // Only a boolean true hasNextPage together with a string endCursor gives a cursor. A null,
  // numeric or missing cursor, a false or textual flag, or null page info all give none, and none
  // of them makes the parse fail.
  const Case cases[] = {
      {R"({"hasNextPage": true, "endCursor": "c"})", "c"},
      {R"({"hasNextPage": true, "endCursor": null})", std::nullopt},
      {R"({"hasNextPage": true, "endCursor": 7})", std::nullopt},
      {R"({"hasNextPage": true})", std::nullopt},
      {R"({"hasNextPage": false, "endCursor": "c"})", std::nullopt},
      {R"({"hasNextPage": "true", "endCursor": "c"})", std::nullopt},
      {R"({"endCursor": "c"})", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& [page_info, expected] : cases) {
    CAPTURE(page_info);
    // The nodes are always an empty array, so only the page info varies between cases.
    const auto page = parse_gh_response(items_page(page_info, "[]"));
    REQUIRE_VALUE(page, "parse");
    CHECK(page->next_cursor == expected);
  }
}

TEST_CASE("github::gh_cli_client::tests::parse_gh_response_tolerates_malformed_items") {
  // No item is dropped: one without an id, with a numeric id, or that is not an object still gives
  // a row with id "". Within an item, a node is skipped when its field has no name, when its value
  // is only a colour or a number, or when its text is null (the name beside it is not used). A
  // later duplicate replaces an earlier one, a colour that is not text adds no _color key, and
  // text keeps its spaces.
  const auto page = parse_gh_response(items_page(LAST_PAGE, R"([
      {"fieldValues": {"nodes": [{"field": {"name": "Title"}, "text": "no id"}]}},
      {"id": 42},
      "not an object",
      {"id": "values", "fieldValues": {"nodes": [
        {"field": {"name": "X"}, "text": null, "name": "Y"},
        {"field": {"name": "C"}, "color": "RED"},
        {"field": {"name": "N"}, "number": 3},
        {"text": "no field name"},
        {"field": {"name": "U"}, "url": "https://example.com/"},
        {"field": {"name": "T"}, "text": "first"},
        {"field": {"name": "T"}, "text": "second"},
        {"field": {"name": "S"}, "name": "Done", "color": 5},
        {"field": {"name": "Spaced"}, "text": "  kept  "}]}}])"));
  REQUIRE_VALUE(page, "parse");
  REQUIRE(page->rows.size() == 4);
  // Traced against the nodes above: the first item keeps its Title, the second and third are
  // empty, and in "values" only U, T (the second), S and Spaced survive.
  CHECK(page->rows[0] == GithubProjectRow{"", {{"Title", "no id"}}});
  CHECK(page->rows[1] == GithubProjectRow{"", {}});
  CHECK(page->rows[2] == GithubProjectRow{"", {}});
  CHECK(
      page->rows[3] ==
      GithubProjectRow{
          "values",
          {{"U", "https://example.com/"}, {"T", "second"}, {"S", "Done"}, {"Spaced", "  kept  "}}});
}

TEST_CASE("github::gh_cli_client::tests::a_page_read_into_records_maps_as_its_rows") {
  // Pages whose rows exercise what decides a record: duplicate fields (the
  // last wins), a colour entry and a field that is literally named like one,
  // in both orders, the text/name/url precedence, items without ids or
  // values, and rows without a key.
  const std::string nodes = R"([
      {"id": "PVTI_first_item_id_longer_than_sso", "fieldValues": {"nodes": [
        {"field": {"name": "github_profile_url"}, "text": "https://GitHub.com/Alice/"},
        {"field": {"name": "Purpose"}, "name": "Gift", "color": "BLUE"},
        {"field": {"name": "Purpose_color"}, "text": "GREEN"},
        {"field": {"name": "discord_username"}, "text": "first"},
        {"field": {"name": "discord_username"}, "text": "second"},
        {"field": {"name": "product_names"}, "text": " Frame, Lens ,, "},
        {"field": {"name": "Vision Rx - OD"}, "text": null, "name": "-1.25"}]}},
      {"id": "second", "fieldValues": {"nodes": [
        {"field": {"name": "Purpose_color"}, "text": "GREEN"},
        {"field": {"name": "Purpose"}, "name": "Gift", "color": "RED"},
        {"field": {"name": "Title"}, "text": "  Bob  "},
        {"field": {"name": "Shopify Profile URL"}, "url": "   "}]}},
      {"id": "no key", "fieldValues": {"nodes": [{"field": {"name": "Purpose"}, "text": "x"}]}},
      {"fieldValues": {"nodes": [{"field": {"name": "Title"}, "text": "no id"}]}},
      {"id": 42},
      "not an object",
      {"id": "values", "fieldValues": {"nodes": [
        {"field": {"name": "Title"}, "text": null, "name": "Carol"},
        {"field": {"name": "avatar_hash"}, "number": 3},
        {"field": {"name": "avatar_gh_sha"}, "text": ""}]}}])";
  // The inputs range from full pages, with and without a next cursor, to an empty list. The last
  // four fail to parse, which exercises the error branch: a node without items, nodes given as an
  // object, a truncated document, and a page followed by a stray byte.
  for (const std::string& text :
       {items_page(LAST_PAGE, nodes),
        items_page(R"({"hasNextPage": true, "endCursor": "Y3Vyc29y"})", nodes),
        items_page(LAST_PAGE, "[]"), std::string(R"({"data": {"node": {}}})"),
        items_page(LAST_PAGE, "{}"), std::string("{"), items_page(LAST_PAGE, nodes) + "x"}) {
    CAPTURE(text);
    const auto rows = parse_gh_response(text);
    // parse_recipients_page reads the same text straight into records, and its result must equal
    // mapping the rows that parse_gh_response gives.
    const auto records = parse_recipients_page(text);
    if (!rows) {
      // When parsing fails, both readers must give the identical error text.
      CHECK(records == std::expected<RecipientsPage, std::string>(std::unexpected(rows.error())));
      continue;
    }
    REQUIRE_VALUE(records, "the page should read as its rows do");
    CHECK(records->mapped == project_mapping::map_rows(rows->rows));
    CHECK(records->next_cursor == rows->next_cursor);
  }
  // The first page above, mapped: a check that the comparison has content.
  const auto first = parse_recipients_page(items_page(LAST_PAGE, nodes));
  REQUIRE_VALUE(first, "parse");
  // The seven items give three recipients and four warnings under project_mapping's rules. These
  // counts are pinned so the comparisons above cannot pass on empty results.
  REQUIRE(first->mapped.recipients.size() == 3);
  // The key comes from the github_profile_url value, whose address ends in "Alice/", and is read
  // as "alice".
  CHECK(first->mapped.recipients[0].recipient_key == "alice");
  // In the first item the Purpose_color text follows the BLUE colour; in the second, the RED
  // colour follows the GREEN text. The two results differ, so the later entry decides in both
  // orders.
  CHECK(first->mapped.recipients[0].purpose_color == "#4caf50");
  CHECK(first->mapped.recipients[1].purpose_color == "#e05050");
  // Of the two discord_username values, the second wins.
  CHECK(first->mapped.recipients[0].discord_username == "second");
  CHECK(first->mapped.warnings.size() == 4);
}

TEST_CASE("github::gh_cli_client::tests::parsers_report_their_exact_errors") {
  struct Case {
    std::string text;
    std::string expected;
  };
  // A missing or non-object path to items is reported as "missing /data/node/items". When items is
  // present but null, or lacks a nodes array, or its nodes is an object, the error is "missing
  // nodes array".
  const Case items_cases[] = {
      {R"({"data": {"node": null}})", "missing /data/node/items"},
      {R"({"data": null})", "missing /data/node/items"},
      {R"([])", "missing /data/node/items"},
      {R"({"data": {"node": {"items": {"pageInfo": {}}}}})", "missing nodes array"},
      {R"({"data": {"node": {"items": null}}})", "missing nodes array"},
      {R"({"data": {"node": {"items": {"nodes": {}}}}})", "missing nodes array"},
  };
  for (const auto& [text, expected] : items_cases) {
    CAPTURE(text);
    CHECK(parse_gh_response(text) ==
          std::expected<ProjectItemsPage, std::string>(std::unexpected(expected)));
  }
  // Text that is not JSON, including an empty string and a trailing comma, gives a message that
  // starts with "JSON parse error: " and goes on with a description, from all three parsers.
  for (const std::string_view not_json : {"", "{", "not json", "{\"a\": 1,}"}) {
    CAPTURE(not_json);
    const auto page = parse_gh_response(not_json);
    REQUIRE_ERROR(page, "expected error");
    CHECK(page.error().starts_with("JSON parse error: "));
    CHECK(page.error().size() > std::string_view("JSON parse error: ").size());
    const auto field = parse_field_id_response(not_json, "Title");
    REQUIRE_ERROR(field, "expected error");
    CHECK(field.error().starts_with("JSON parse error: "));
    const auto added = parse_add_item_response(not_json);
    REQUIRE_ERROR(added, "expected error");
    CHECK(added.error().starts_with("JSON parse error: "));
  }
  // Each parser names the exact path it failed to read; a numeric item id counts as missing.
  CHECK(parse_field_id_response(R"({"data": {"node": {"fields": {}}}})", "Title") ==
        std::expected<std::optional<std::string>, std::string>(
            std::unexpected("missing /data/node/fields/nodes")));
  CHECK(parse_add_item_response(
            R"({"data": {"addProjectV2DraftIssue": {"projectItem": {"id": 1}}}})") ==
        std::expected<std::string, std::string>(
            std::unexpected("missing /data/addProjectV2DraftIssue/projectItem/id")));
}

TEST_CASE("github::gh_cli_client::tests::answers_followed_by_anything_are_refused") {
  // Minimal valid answers. Each must parse on its own before the same text with extra bytes is
  // tried.
  const std::string items = R"({"data": {"node": {"items": {"nodes": []}}}})";
  const std::string fields = R"({"data": {"node": {"fields": {"nodes": []}}}})";
  const std::string added = R"({"data": {"addProjectV2DraftIssue": {"projectItem": {"id": "I"}}}})";
  REQUIRE_VALUE(parse_gh_response(items), "the answer alone should parse");
  REQUIRE_VALUE(parse_field_id_response(fields, "Title"), "the answer alone should parse");
  REQUIRE_VALUE(parse_add_item_response(added), "the answer alone should parse");
  // The expected message is the shared parser's own error for the text behind the same prefix, so
  // all three parsers refuse trailing bytes with the same wording.
  const auto refusal = [](const std::string& text) {
    return "JSON parse error: " + core::json_access::parse(text).error();
  };
  // Each text from with_bytes_after_the_value must fail with exactly the shared parser's error for
  // that text.
  for (const auto& text : integrations::tests::with_bytes_after_the_value(items)) {
    CAPTURE(core::text::quoted(text));
    const auto page = parse_gh_response(text);
    REQUIRE_ERROR(page, "expected error");
    CHECK(page.error() == refusal(text));
  }
  for (const auto& text : integrations::tests::with_bytes_after_the_value(fields)) {
    CAPTURE(core::text::quoted(text));
    const auto field = parse_field_id_response(text, "Title");
    REQUIRE_ERROR(field, "expected error");
    CHECK(field.error() == refusal(text));
  }
  for (const auto& text : integrations::tests::with_bytes_after_the_value(added)) {
    CAPTURE(core::text::quoted(text));
    const auto item = parse_add_item_response(text);
    REQUIRE_ERROR(item, "expected error");
    CHECK(item.error() == refusal(text));
  }
}

TEST_CASE("github::gh_cli_client::tests::parse_field_id_response_finds_field_by_name") {
  // Field nodes are searched by name, and the id of the match is returned.
  const auto id = parse_field_id_response(fields_answer(R"([
      {"id": "PVTF_abc", "name": "Title"},
      {"id": "PVTF_xyz", "name": "Shopify Profile URL"},
      {"id": "PVTF_def", "name": "Status"}])"),
                                          "Shopify Profile URL");
  REQUIRE_VALUE(id, "should parse");
  CHECK(*id == std::optional<std::string>("PVTF_xyz"));
}

TEST_CASE(
    "github::gh_cli_client::tests::parse_field_id_response_returns_none_when_field_not_found") {
  // A field absent from the list is not an error; the result holds an empty optional.
  const auto id = parse_field_id_response(
      fields_answer(
          R"([{"id": "PVTF_abc", "name": "Title"}, {"id": "PVTF_def", "name": "Status"}])"),
      "Shopify Profile URL");
  REQUIRE_VALUE(id, "should parse");
  CHECK_FALSE(id->has_value());
}

TEST_CASE("github::gh_cli_client::tests::parse_field_id_response_stops_at_the_first_exact_name") {
  struct Case {
    std::string_view nodes;
    std::string_view field_name;
    std::optional<std::string> expected;
  };
  // Names compare exactly, so "status" or "Status " match nothing. A non-object node such as 7 is
  // passed over.
  const Case cases[] = {
      // The first node of that name decides, even without an id.
      {R"([{"name": "Status"}, {"id": "later", "name": "Status"}])", "Status", std::nullopt},
      {R"([{"id": null, "name": "Status"}, {"id": "later", "name": "Status"}])", "Status",
       std::nullopt},
      {R"([{"id": "PVTF_1", "name": "Status"}])", "status", std::nullopt},
      {R"([{"id": "PVTF_1", "name": "Status "}])", "Status", std::nullopt},
      // A node without a text name counts as named "".
      {R"([{"id": "unnamed", "name": 5}, {"id": "named", "name": ""}])", "", "unnamed"},
      {R"([7, {"id": "PVTF_2", "name": "Status"}])", "Status", "PVTF_2"},
  };
  for (const auto& [nodes, field_name, expected] : cases) {
    CAPTURE(nodes);
    const auto id = parse_field_id_response(fields_answer(nodes), field_name);
    REQUIRE_VALUE(id, "should parse");
    CHECK(*id == expected);
  }
}

TEST_CASE("github::gh_cli_client::tests::parse_add_item_response_extracts_item_id") {
  // The id is read from data.addProjectV2DraftIssue.projectItem.id.
  const auto id = parse_add_item_response(
      R"({"data": {"addProjectV2DraftIssue": {"projectItem": {"id": "PVTI_new_item_123"}}}})");
  REQUIRE_VALUE(id, "should parse");
  CHECK(*id == "PVTI_new_item_123");
}

}  // namespace integrations::github::gh_cli_client::tests
