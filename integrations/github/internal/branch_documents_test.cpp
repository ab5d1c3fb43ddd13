#include "integrations/github/internal/branch_documents.hpp"

#include "integrations/core/text.hpp"
#include "integrations/testing/test_support.hpp"

namespace integrations::github::branch_documents::tests {

namespace json = core::json_access;

using integrations::tests::with_deep_values;

constexpr Branch FILES{.name = "files", .message_prefix = "chore(files): update "};

TEST_CASE("github::branch_documents::tests::upload_document_writes_sha_only_when_passed") {
  struct Case {
    std::string_view name, content;
    std::optional<std::string_view> existing_sha;
    std::string_view expected;  // compact form; members in ascending key order
  };
  const Case cases[] = {
      {"a", "QQ==", std::nullopt,
       R"({"branch":"files","content":"QQ==","message":"chore(files): update a"})"},
      {"a", "QQ==", "0123abc",
       R"({"branch":"files","content":"QQ==","message":"chore(files): update a","sha":"0123abc"})"},
      // An empty sha is still a sha; only an absent one leaves the member out.
      {"", "", "", R"({"branch":"files","content":"","message":"chore(files): update ","sha":""})"},
      // Texts go in verbatim: no trimming, no change to line breaks.
      {" Zoë/\"x\" ", "QU\nJD\n", std::nullopt,
       R"({"branch":"files","content":"QU\nJD\n","message":"chore(files): update  Zoë/\"x\" "})"},
  };
  for (const auto& [name, content, existing_sha, expected] : cases) {
    CAPTURE(expected);
    CHECK(build_upload_document(FILES, name, content, existing_sha).dump() == expected);
  }
}

TEST_CASE("github::branch_documents::tests::contents_response_needs_string_content_then_sha") {
  struct Case {
    std::string_view response;
    std::expected<FileContents, std::string> expected;
  };
  const std::unexpected<std::string> no_content("Missing 'content' field in contents response");
  const std::unexpected<std::string> no_sha("Missing 'sha' field in contents response");
  const Case cases[] = {
      {R"({"content": "", "sha": "s"})", FileContents{.content = "", .sha = "s"}},
      {R"({"name": "a.png", "content": "QQ==\n", "sha": ""})",
       FileContents{.content = "QQ==\n", .sha = ""}},
      {R"({"content": null, "sha": "s"})", no_content},
      {R"({"content": 5, "sha": "s"})", no_content},
      {R"({"content": ["QQ=="], "sha": "s"})", no_content},
      {R"({})", no_content},  // the content is looked at first
      {R"([])", no_content},
      {R"({"content": "QQ=="})", no_sha},
      {R"({"content": "QQ==", "sha": null})", no_sha},
      {R"({"content": "QQ==", "sha": 123})", no_sha},
  };
  for (const auto& [response, expected] : cases) {
    CAPTURE(response);
    const auto document = json::parse(response);
    REQUIRE_VALUE(document, "should parse");
    CHECK(parse_contents_response(*document) == expected);
  }
}

TEST_CASE("github::branch_documents::tests::upload_response_needs_a_string_at_content_sha") {
  struct Case {
    std::string_view response;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {R"({"content": {"sha": "s1", "name": "a.png"}, "commit": {"sha": "c"}})", "s1"},
      {R"({"content": {"sha": ""}})", ""},
      {R"({"content": null, "commit": {"sha": "c"}})", std::nullopt},
      {R"({"sha": "top-level"})", std::nullopt},
      {R"({"content": {"sha": null}})", std::nullopt},
      {R"({"content": {"sha": 7}})", std::nullopt},
      {R"({"content": [{"sha": "s"}]})", std::nullopt},
      {R"("content")", std::nullopt},
  };
  for (const auto& [response, expected] : cases) {
    CAPTURE(response);
    const auto document = json::parse(response);
    REQUIRE_VALUE(document, "should parse");
    const auto sha = parse_upload_response(*document);
    if (expected) {
      CHECK(sha == std::expected<std::string, std::string>(*expected));
    } else {
      CHECK(sha == std::expected<std::string, std::string>(
                       std::unexpect, "Missing '/content/sha' in upload response"));
    }
  }
}

TEST_CASE("github::branch_documents::tests::answer_readers_survive_deeply_nested_members") {
  const auto deep_content =
      parse_contents_response(with_deep_values(R"({"content": null, "sha": "s"})", {"/content"}));
  REQUIRE_ERROR(deep_content, "expected error");
  CHECK(deep_content.error() == "Missing 'content' field in contents response");
  const auto deep_sha =
      parse_contents_response(with_deep_values(R"({"content": "QQ==", "sha": null})", {"/sha"}));
  REQUIRE_ERROR(deep_sha, "expected error");
  CHECK(deep_sha.error() == "Missing 'sha' field in contents response");
  for (const std::string_view pointer : {"/content", "/content/sha"}) {
    CAPTURE(pointer);
    const auto upload =
        parse_upload_response(with_deep_values(R"({"content": {"sha": null}})", {pointer}));
    REQUIRE_ERROR(upload, "expected error");
    CHECK(upload.error() == "Missing '/content/sha' in upload response");
  }
}

}  // namespace integrations::github::branch_documents::tests
