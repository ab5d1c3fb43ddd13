#include "integrations/github/project_documents.hpp"

#include <string>
#include <unordered_map>

#include "integrations/github/gh_cli_client.hpp"
#include "integrations/testing/graphql_shape.hpp"
#include "integrations/testing/test_support.hpp"

namespace integrations::github::project_documents::tests {
namespace {

using integrations::tests::parsed;
using integrations::tests::unselected_members;

// Fails the case when `answer` holds a member that `document` does not select.
void require_shaped_like(std::string_view document, std::string_view answer) {
  const auto json = parsed(answer);
  REQUIRE(json.contains("data"));
  const auto unselected = unselected_members(document, json.at("data"));
  REQUIRE_VALUE(unselected, "the document should read");
  CHECK(*unselected == std::vector<std::string>{});
}

// One board page as the items query answers it: a text value, a single-select
// value, and a value of another kind (a date), which the query's fragments
// leave empty.
constexpr std::string_view ITEMS_PAGE = R"({"data": {"node": {"items": {
  "pageInfo": {"hasNextPage": true, "endCursor": "Y3Vyc29yOnYyOpMA"},
  "nodes": [
    {"id": "PVTI_lADOAAABc84AAAAAzgAAAAE", "fieldValues": {"nodes": [
      {"text": "Alice Smith", "field": {"name": "Title"}},
      {"name": "In Progress", "color": "YELLOW", "field": {"name": "Status"}},
      {}]}},
    {"id": "PVTI_lADOAAABc84AAAAAzgAAAAI", "fieldValues": {"nodes": [
      {"text": null, "field": {"name": "Notes"}},
      {"name": "Done", "color": "GREEN", "field": {"name": "Status"}}]}}]}}}})";

}  // namespace

TEST_CASE("github::project_documents::tests::items_query_answer_reads_into_rows") {
  require_shaped_like(PROJECT_ITEMS_QUERY, ITEMS_PAGE);
  const auto page = gh_cli_client::parse_gh_response(ITEMS_PAGE);
  REQUIRE_VALUE(page, "the answer should parse");
  REQUIRE(page->rows.size() == 2);
  CHECK(page->rows[0].item_id == "PVTI_lADOAAABc84AAAAAzgAAAAE");
  CHECK(page->rows[0].fields ==
        std::unordered_map<std::string, std::string>{
            {"Title", "Alice Smith"}, {"Status", "In Progress"}, {"Status_color", "YELLOW"}});
  CHECK(page->rows[1].fields == std::unordered_map<std::string, std::string>{
                                    {"Status", "Done"}, {"Status_color", "GREEN"}});
  CHECK(page->next_cursor == std::optional<std::string>("Y3Vyc29yOnYyOpMA"));

  // The cursor the parser hands back is what the query takes as $cursor, and
  // pages are as large as GitHub allows.
  CHECK(PROJECT_ITEMS_QUERY.find("$cursor: String") != std::string_view::npos);
  CHECK(PROJECT_ITEMS_QUERY.find("items(first: 100, after: $cursor)") != std::string_view::npos);
}

TEST_CASE("github::project_documents::tests::fields_query_answer_gives_the_field_id") {
  constexpr std::string_view answer = R"({"data": {"node": {"fields": {
    "pageInfo": {"hasNextPage": false},
    "nodes": [
      {"id": "PVTF_lADOAAABc84AAAAAzgAAAAE", "name": "Title"},
      {"id": "PVTSSF_lADOAAABc84AAAAAzgAAAAI", "name": "Status"}]}}}})";
  require_shaped_like(PROJECT_FIELDS_QUERY, answer);
  const auto status = gh_cli_client::parse_field_id_response(answer, "Status");
  REQUIRE_VALUE(status, "the answer should parse");
  CHECK(*status == std::optional<std::string>("PVTSSF_lADOAAABc84AAAAAzgAAAAI"));
}

TEST_CASE("github::project_documents::tests::add_draft_item_answer_gives_the_item_id") {
  constexpr std::string_view answer =
      R"({"data": {"addProjectV2DraftIssue": {"projectItem": {"id": "PVTI_lADOAAABc84AAAAAzgAAAAM"}}}})";
  require_shaped_like(ADD_DRAFT_ITEM_MUTATION, answer);
  const auto id = gh_cli_client::parse_add_item_response(answer);
  REQUIRE_VALUE(id, "the answer should parse");
  CHECK(*id == "PVTI_lADOAAABc84AAAAAzgAAAAM");
}

TEST_CASE("github::project_documents::tests::documents_take_every_value_as_a_variable") {
  for (const auto& [name, text] : ALL_DOCUMENTS) {
    CAPTURE(name);
    // No literal strings at all, so no id can be written into the text.
    CHECK(text.find('"') == std::string_view::npos);
    CHECK(text.find("$projectId: ID!") != std::string_view::npos);
  }
}

TEST_CASE("github::project_documents::tests::shape_check_names_members_the_document_lacks") {
  // The check the cases above rely on does catch a parser reading a member
  // that the document never asks for.
  const auto json = parsed(R"({"node": {"items": {"pageInfo": {"hasNextPage": false},
    "nodes": [{"id": "x", "fieldValues": {"nodes": [{"url": "https://example.com",
      "field": {"name": "Link", "dataType": "TEXT"}}]}}]}}})");
  const auto unselected = unselected_members(PROJECT_ITEMS_QUERY, json);
  REQUIRE_VALUE(unselected, "the document should read");
  CHECK(*unselected ==
        std::vector<std::string>{"/node/items/nodes/0/fieldValues/nodes/0/field/dataType",
                                 "/node/items/nodes/0/fieldValues/nodes/0/url"});
}

}  // namespace integrations::github::project_documents::tests
