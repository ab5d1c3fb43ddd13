/*
 * Checks the product-image client against fixed expectations: the upload document's branch,
 * content and message, "sha" present only when one is passed, the raw address for plain and
 * unusual ids, both parsers on complete and incomplete answers, and the re-exported empty-tree
 * constant.
 */
#include "integrations/github/product_images_branch_client.hpp"

#include "integrations/testing/test_support.hpp"

namespace integrations::github::product_images_branch_client::tests {

namespace json = core::json_access;

// Shortens the member checks below to one call per key, giving the member's text as an optional
// that compares directly with an expected value.
std::optional<std::string_view> text_member(const Json& document, std::string_view key) {
  return json::text(json::member(document, key));
}

TEST_CASE(
    "github::product_images_branch_client::tests::build_upload_json_uses_product_images_branch") {
  // The content goes in unchanged, with '/', '+' and '=' included, and the message is the prefix
  // followed by the id.
  const Json document = build_upload_json("PROD-001", "AAAA/base64+content==", std::nullopt);
  CHECK(text_member(document, "branch") == std::optional<std::string_view>("product-images"));
  CHECK(text_member(document, "content") ==
        std::optional<std::string_view>("AAAA/base64+content=="));
  CHECK(text_member(document, "message") ==
        std::optional<std::string_view>("chore(product-images): update PROD-001"));
}

TEST_CASE("github::product_images_branch_client::tests::build_upload_json_includes_sha_when_some") {
  const Json document = build_upload_json("PROD-002", "content==", "existing-sha-abc");
  CHECK(text_member(document, "sha") == std::optional<std::string_view>("existing-sha-abc"));
}

TEST_CASE("github::product_images_branch_client::tests::build_upload_json_omits_sha_when_none") {
  const Json document = build_upload_json("PROD-003", "content==", std::nullopt);
  // The member itself is checked, not its text, so the key has to be absent altogether.
  CHECK_MESSAGE(json::member(document, "sha") == nullptr,
                "sha field should not be present when existing_sha is None");
}

TEST_CASE(
    "github::product_images_branch_client::tests::build_raw_url_returns_correct_github_raw_url") {
  CHECK(build_raw_url("PROD-HMD-01") ==
        "https://raw.githubusercontent.com/Velmorra/corvane-outgoing/product-images/images/"
        "PROD-HMD-01.jpg");
}

TEST_CASE(
    "github::product_images_branch_client::tests::parse_contents_response_extracts_content_and_"
    "sha") {
  // The content keeps its trailing newline, which shows that the parser returns it as received
  // rather than stripped.
  const Json response = {{"content", "SGVsbG8gV29ybGQ=\n"}, {"sha", "abc123def456"}};
  const auto contents = parse_contents_response(response);
  REQUIRE_VALUE(contents, "should parse");
  CHECK(contents->content == "SGVsbG8gV29ybGQ=\n");
  CHECK(contents->sha == "abc123def456");
}

TEST_CASE("github::product_images_branch_client::tests::parse_upload_response_extracts_sha") {
  const Json response = {{"content", {{"sha", "new-blob-sha-xyz"}, {"name", "PROD-001.jpg"}}}};
  const auto sha = parse_upload_response(response);
  REQUIRE_VALUE(sha, "should parse");
  CHECK(*sha == "new-blob-sha-xyz");
}

TEST_CASE(
    "github::product_images_branch_client::tests::parse_upload_response_returns_error_when_sha_"
    "missing") {
  // A "content" object without "sha" must give an error, not an empty sha.
  const Json response = {{"content", {{"name", "PROD-001.jpg"}}}};
  const auto result = parse_upload_response(response);
  CHECK_MESSAGE(!result.has_value(), "assertion failed: result.is_err()");
}

TEST_CASE("github::product_images_branch_client::tests::empty_tree_sha_constant_is_correct") {
  CHECK(EMPTY_TREE_SHA == "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
}

TEST_CASE("github::product_images_branch_client::tests::raw_url_inserts_the_product_id_verbatim") {
  struct Case {
    std::string_view product_id, file_name;
  };
  // These are edge ids: empty gives just ".jpg", a space and a slash are not escaped, and upper
  // case and non-ASCII letters are kept.
  const Case cases[] = {
      {"", ".jpg"},       {"a b", "a b.jpg"}, {"a/b", "a/b.jpg"}, {"Prod-x", "Prod-x.jpg"},
      {"Zoë", "Zoë.jpg"},
  };
  for (const auto& [product_id, file_name] : cases) {
    // CAPTURE reports which id was being tested when one pass of the loop fails.
    CAPTURE(product_id);
    CHECK(build_raw_url(product_id) ==
          "https://raw.githubusercontent.com/Velmorra/corvane-outgoing/product-images/images/" +
              std::string(file_name));
  }
}

}  // namespace integrations::github::product_images_branch_client::tests
