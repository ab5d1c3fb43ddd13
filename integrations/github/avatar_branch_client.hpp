// Avatar images kept on the branch "recipient-avatars" of a GitHub
// repository, reached through the repository contents API.
//
//   build_upload_args("user123", base64, std::nullopt)
//     -> {"branch": "recipient-avatars", "content": base64,
//         "message": "chore(avatars): update user123"}
//   parse_contents_response(answer)    -> FileContents{content, sha} or an error text
//   parse_upload_response(answer)      -> the new blob sha or an error text
//
// The upload document gets a "sha" member exactly when `existing_sha` is
// passed, an empty one included. Texts go in verbatim; the content is Base64
// that the caller encoded. The parsers count a missing, null or non-string
// member as missing and answer with a fixed text:
// "Missing 'content' field in contents response" (looked at first),
// "Missing 'sha' field in contents response",
// "Missing '/content/sha' in upload response".
// The content comes back as GitHub sent it, line feeds included: remove every
// LF, then decode with core::base64::decode.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "integrations/core/json_access.hpp"
#include "integrations/github/file_contents.hpp"

namespace integrations::github::avatar_branch_client {

using Json = core::json_access::Json;
using FileContents = github::FileContents;

inline constexpr std::string_view BRANCH = "recipient-avatars";
inline constexpr std::string_view COMMIT_MESSAGE_PREFIX = "chore(avatars): update ";

// The git object id of the empty tree.
inline constexpr std::string_view EMPTY_TREE_SHA = github::EMPTY_TREE_SHA;

// The request document that stores the avatar of `user_id`. Never fails.
[[nodiscard]] Json build_upload_args(std::string_view user_id, std::string_view content_base64,
                                     std::optional<std::string_view> existing_sha);

// The stored file's Base64 content and blob sha from a contents response.
[[nodiscard]] std::expected<FileContents, std::string> parse_contents_response(
    const Json& response);

// The new blob sha from the answer to an upload.
[[nodiscard]] std::expected<std::string, std::string> parse_upload_response(const Json& response);

}  // namespace integrations::github::avatar_branch_client
