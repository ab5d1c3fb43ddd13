/*
 * Checks the avatar branch client against hand-built JSON documents. It covers the members of the
 * upload document, whether "sha" is present, reading content and sha from a contents response, and
 * the LF removal a caller must do before decoding. It also checks the failure paths of both
 * parsers and the empty-tree constant.
 */
#include "integrations/github/avatar_branch_client.hpp"

#include "integrations/core/base64.hpp"
#include "integrations/testing/test_support.hpp"

namespace integrations::github::avatar_branch_client::tests {

namespace json = core::json_access;

// Gives the member as an optional text, so each check compares it with a std::optional holding the
// expected value.
std::optional<std::string_view> text_member(const Json& document, std::string_view key) {
  return json::text(json::member(document, key));
}

TEST_CASE(
    "github::avatar_branch_client::tests::"
    "build_upload_args_constructs_correct_gh_api_args_with_base64_content_and_branch_name") {
  const Json args = build_upload_args("user123", "AAAA/base64+content==", std::nullopt);
  CHECK(text_member(args, "branch") == std::optional<std::string_view>("recipient-avatars"));
  CHECK(text_member(args, "content") == std::optional<std::string_view>("AAAA/base64+content=="));
  CHECK(text_member(args, "message") ==
        std::optional<std::string_view>("chore(avatars): update user123"));
}

TEST_CASE(
    "github::avatar_branch_client::tests::build_upload_args_includes_sha_field_when_existing_sha_"
    "is_"
    "some") {
  const Json args = build_upload_args("user456", "content==", "existing-sha-abc");
  CHECK(text_member(args, "sha") == std::optional<std::string_view>("existing-sha-abc"));
}

TEST_CASE(
    "github::avatar_branch_client::tests::build_upload_args_omits_sha_field_when_existing_sha_is_"
    "none") {
  const Json args = build_upload_args("user789", "content==", std::nullopt);
  // Compares the member lookup itself with nullptr, so this checks that the key is absent and not
  // just that it holds something other than text.
  CHECK_MESSAGE(json::member(args, "sha") == nullptr,
                "sha field should not be present when existing_sha is None");
}

TEST_CASE(
    "github::avatar_branch_client::tests::parse_contents_response_extracts_base64_content_and_sha_"
    "from_json") {
  // The trailing LF stands for GitHub's line-broken Base64, and the parser must hand it back
  // unchanged.
  const Json response = {{"content", "SGVsbG8gV29ybGQ=\n"}, {"sha", "abc123def456"}};
  const auto contents = parse_contents_response(response);
  REQUIRE_VALUE(contents, "should parse");
  CHECK(contents->content == "SGVsbG8gV29ybGQ=\n");
  CHECK(contents->sha == "abc123def456");
}

TEST_CASE(
    "github::avatar_branch_client::tests::parse_contents_response_returns_error_when_content_"
    "missing") {
  // Only "sha" is present, so the parser fails on "content", the first member it looks at.
  const Json response = {{"sha", "abc123"}};
  const auto result = parse_contents_response(response);
  CHECK_MESSAGE(!result.has_value(), "assertion failed: result.is_err()");
}

TEST_CASE(
    "github::avatar_branch_client::tests::parse_contents_response_strips_newlines_from_base64_"
    "content_before_decoding") {
  // The LF sits inside the Base64 as well as at its end, so decoding only works once every LF is
  // removed.
  const Json response = {{"content", "SGVsbG8g\nV29ybGQ=\n"}, {"sha", "abc"}};
  const auto contents = parse_contents_response(response);
  REQUIRE_VALUE(contents, "should parse");
  std::string content = contents->content;
  // With both LFs removed, 16 Base64 characters remain. They make 12 bytes, less one for the
  // single '=' pad, which gives the 11 checked below.
  std::erase(content, '\n');
  const auto bytes = core::base64::decode(content);
  REQUIRE_VALUE(bytes, "should decode after stripping newlines");
  CHECK(*bytes == "Hello World");
  CHECK(bytes->size() == 11);
}

TEST_CASE("github::avatar_branch_client::tests::parse_upload_response_extracts_sha_from_json") {
  // The new sha is nested in the "content" object and is read through /content/sha; the sibling
  // "name" is ignored.
  const Json response = {{"content", {{"sha", "new-blob-sha-xyz"}, {"name", "user123.png"}}}};
  const auto sha = parse_upload_response(response);
  REQUIRE_VALUE(sha, "should parse");
  CHECK(*sha == "new-blob-sha-xyz");
}

TEST_CASE(
    "github::avatar_branch_client::tests::parse_upload_response_returns_error_when_sha_missing") {
  // The "content" object exists but has no "sha", so /content/sha finds nothing.
  const Json response = {{"content", {{"name", "user123.png"}}}};
  const auto result = parse_upload_response(response);
  CHECK_MESSAGE(!result.has_value(), "assertion failed: result.is_err()");
}

TEST_CASE("github::avatar_branch_client::tests::empty_tree_sha_constant_is_correct") {
  // Pins the shared constant that the client header re-exports from file_contents.hpp.
  CHECK(EMPTY_TREE_SHA == "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
}

}  // namespace integrations::github::avatar_branch_client::tests
