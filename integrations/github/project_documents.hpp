// The GraphQL documents the library sends for a project board, written so
// that their answers have exactly the shape the gh_cli_client parsers read:
//
//   PROJECT_ITEMS_QUERY   -> parse_gh_response        (one page of 100 items)
//   PROJECT_FIELDS_QUERY  -> parse_field_id_response  (the board's fields)
//   ADD_DRAFT_ITEM_MUTATION -> parse_add_item_response (the new item's id)
//
// Every id travels as a variable, never inside a document's text:
//   PROJECT_ITEMS_QUERY      $projectId: ID!, $cursor: String (absent on the first page;
//                            the previous page's endCursor after that)
//   PROJECT_FIELDS_QUERY     $projectId: ID!
//   ADD_DRAFT_ITEM_MUTATION  $projectId: ID!, $title: String!, $body: String
//
// The items query asks for each item's field values of the two kinds the
// rows hold: a text field gives {"text", "field": {"name"}}, a single-select
// field gives {"name", "color", "field": {"name"}}. Other kinds of values
// answer as empty objects, which the parser skips. A board has at most 50
// fields, so the first 100 values of an item and the first 100 fields of a
// board are all of them.
#pragma once

#include <array>
#include <string_view>

namespace integrations::github::project_documents {

inline constexpr std::string_view PROJECT_ITEMS_QUERY =
    R"(query ProjectItems($projectId: ID!, $cursor: String) {
  node(id: $projectId) {
    ... on ProjectV2 {
      items(first: 100, after: $cursor) {
        pageInfo { hasNextPage endCursor }
        nodes {
          id
          fieldValues(first: 100) {
            nodes {
              ... on ProjectV2ItemFieldTextValue {
                text
                field { ... on ProjectV2FieldCommon { name } }
              }
              ... on ProjectV2ItemFieldSingleSelectValue {
                name
                color
                field { ... on ProjectV2FieldCommon { name } }
              }
            }
          }
        }
      }
    }
  }
})";

inline constexpr std::string_view PROJECT_FIELDS_QUERY =
    R"(query ProjectFields($projectId: ID!) {
  node(id: $projectId) {
    ... on ProjectV2 {
      fields(first: 100) {
        pageInfo { hasNextPage }
        nodes {
          ... on ProjectV2FieldCommon { id name }
        }
      }
    }
  }
})";

inline constexpr std::string_view ADD_DRAFT_ITEM_MUTATION =
    R"(mutation AddDraftItem($projectId: ID!, $title: String!, $body: String) {
  addProjectV2DraftIssue(input: {projectId: $projectId, title: $title, body: $body}) {
    projectItem { id }
  }
})";

// A document with the name it is listed under.
struct NamedDocument {
  std::string_view name;
  std::string_view text;
};

// Every document above, for checks that go over all of them.
inline constexpr std::array<NamedDocument, 3> ALL_DOCUMENTS{{
    {"PROJECT_ITEMS_QUERY", PROJECT_ITEMS_QUERY},
    {"PROJECT_FIELDS_QUERY", PROJECT_FIELDS_QUERY},
    {"ADD_DRAFT_ITEM_MUTATION", ADD_DRAFT_ITEM_MUTATION},
}};

}  // namespace integrations::github::project_documents
