/*
 * Exercises the in-memory project client: fetching a stored pair, NotFound for an unknown pair,
 * exact keying with replacement and empty lists, the independence of fetched copies, and the
 * printed forms of errors and rows.
 */
#include "integrations/github/project_client.hpp"

#include "integrations/core/text.hpp"
#include "integrations/testing/test_support.hpp"

namespace integrations::github::project_client::tests {

namespace {
// Builds a row with only an id and no fields, which is enough for comparing by id.
[[maybe_unused]] GithubProjectRow row(std::string item_id) { return {std::move(item_id), {}}; }
}  // namespace

TEST_CASE(
    "github::project_client::tests::github_project_client_fetches_rows_for_project_and_view") {
  const auto client = GithubProjectClient().with_rows(
      "p1", "v1", {{"item-1", {{"github_profile_url", "https://github.com/octocat"}}}});
  const auto rows = client.fetch_rows("p1", "v1");
  REQUIRE_VALUE(rows, "rows");
  REQUIRE(rows->size() == 1);
  CHECK((*rows)[0].item_id == "item-1");
}

TEST_CASE(
    "github::project_client::tests::github_project_client_returns_not_found_for_unknown_project_"
    "view") {
  const auto result = GithubProjectClient().fetch_rows("missing", "view");
  REQUIRE_ERROR(result, "expected error");
  CHECK(result.error() == ProjectClientError::not_found());
}

TEST_CASE("github::project_client::tests::project_and_view_form_one_exact_key") {
  // The chain runs on a temporary, so each call uses the && overload. The third call replaces the
  // first list stored under ("p1","v1").
  auto client = GithubProjectClient()
                    .with_rows("p1", "v1", {row("first")})
                    .with_rows("p2", "v2", {})
                    .with_rows("p1", "v1", {row("second"), row("third")});
  const auto replaced = client.fetch_rows("p1", "v1");
  REQUIRE_VALUE(replaced, "rows");
  CHECK(*replaced == std::vector<GithubProjectRow>{row("second"), row("third")});
  const auto empty = client.fetch_rows("p2", "v2");
  REQUIRE_VALUE(empty, "an empty list is stored, not missing");
  CHECK(empty->empty());
  struct Case {
    const char* project;
    const char* view;
  };
  // Each pair differs from a stored pair by case, by a trailing space, or by pairing a project
  // with another project's view, so each must miss.
  for (const auto& [project, view] : {Case{"p1", "V1"}, Case{"P1", "v1"}, Case{"p1", "v2"},
                                      Case{"p2", "v1"}, Case{"p1 ", "v1"}}) {
    CAPTURE(project);
    CAPTURE(view);
    CHECK(client.fetch_rows(project, view) ==
          std::expected<std::vector<GithubProjectRow>, ProjectClientError>(
              std::unexpected(ProjectClientError::not_found())));
  }
}

TEST_CASE("github::project_client::tests::fetched_rows_are_copies") {
  GithubProjectClient client;
  // Called on a named object, this uses the & overload, which stores in place; the returned
  // reference is not used.
  client.with_rows("p", "v", {{"item", {{"Title", "Alice"}}}});
  auto first = client.fetch_rows("p", "v");
  REQUIRE_VALUE(first, "rows");
  (*first)[0].fields["Title"] = "changed";
  // Editing and clearing the fetched vector must leave the stored rows untouched, because
  // fetch_rows returns by value.
  first->clear();
  const auto second = client.fetch_rows("p", "v");
  REQUIRE_VALUE(second, "rows");
  CHECK(*second == std::vector<GithubProjectRow>{{"item", {{"Title", "Alice"}}}});
}

TEST_CASE("github::project_client::tests::error_form_equality_and_rendering") {
  CHECK(ProjectClientError::not_found() == ProjectClientError::not_found());
  CHECK(ProjectClientError::transport("a") != ProjectClientError::transport("b"));
  CHECK(ProjectClientError::transport("a") != ProjectClientError::not_found());
  using integrations::tests::render;
  CHECK(render(ProjectClientError::not_found()) == "NotFound");
  CHECK(render(ProjectClientError::unauthorized()) == "Unauthorized");
  // The transport text is printed quoted, with its inner quote and newline escaped.
  CHECK(render(ProjectClientError::transport("say \"hi\"\n")) == R"(Transport("say \"hi\"\n"))");
  CHECK(render(row("x")) == R"(GithubProjectRow{item_id: "x", fields: {}})");
  // Fields inserted as "b" then "a" still print sorted by key.
  CHECK(render(GithubProjectRow{"x", {{"b", "2"}, {"a", "1"}}}) ==
        R"(GithubProjectRow{item_id: "x", fields: {"a": "1", "b": "2"}})");
}

}  // namespace integrations::github::project_client::tests
