// Documents of GitHub's repository contents API for files kept on a dedicated
// branch, shared by the avatar and product-image branch clients: each client
// supplies its branch and commit-message prefix, the documents are the same.
//
//   const Branch avatars{.name = "recipient-avatars", .message_prefix = "chore(avatars): update "};
//   build_upload_document(avatars, "user123", "AAAA", std::nullopt)
//     -> {"branch": "recipient-avatars", "content": "AAAA",
//         "message": "chore(avatars): update user123"}
//   parse_contents_response({"content": "SGk=\n", "sha": "abc"}) -> FileContents{"SGk=\n", "abc"}
//   parse_upload_response({"content": {"sha": "def"}})           -> "def"
//
// The upload document holds "branch", "content" and "message", plus "sha"
// exactly when an existing sha is passed (an empty one included); texts are
// inserted verbatim. The content is Base64 that the caller has encoded.
//
// The parsers read members by the JSON access rules: a member that is missing,
// null or not a string counts as missing. A contents response needs a string
// "content" (checked first) and a string "sha"; the content is returned as
// GitHub sent it, line feeds included, so a consumer removes every LF before
// decoding it with core::base64::decode. An upload response needs a string at
// "/content/sha". The errors are fixed texts that quote nothing of the input.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "integrations/core/json_access.hpp"
#include "integrations/github/file_contents.hpp"

namespace integrations::github::branch_documents {

using Json = core::json_access::Json;

inline constexpr std::string_view EMPTY_TREE_SHA = github::EMPTY_TREE_SHA;
using FileContents = github::FileContents;

// The branch that holds a client's files and the start of its commit messages.
struct Branch {
  std::string_view name;
  std::string_view message_prefix;
};

// The request document that creates or replaces one file named after `name`
// on `branch`. Never fails.
[[nodiscard]] Json build_upload_document(const Branch& branch, std::string_view name,
                                         std::string_view content_base64,
                                         std::optional<std::string_view> existing_sha);

// "Missing 'content' field in contents response" or
// "Missing 'sha' field in contents response" when a member is not a string.
[[nodiscard]] std::expected<FileContents, std::string> parse_contents_response(
    const Json& response);

// "Missing '/content/sha' in upload response" when that path holds no string.
[[nodiscard]] std::expected<std::string, std::string> parse_upload_response(const Json& response);

}  // namespace integrations::github::branch_documents
