// Product photos kept as JPEG files on the branch "product-images" of the
// repository Velmorra/corvane-outgoing, reached through the repository
// contents API, and their download addresses on GitHub's raw-content host.
//
//   build_upload_json("PROD-001", base64, std::nullopt)
//     -> {"branch": "product-images", "content": base64,
//         "message": "chore(product-images): update PROD-001"}
//   build_raw_url("PROD-HMD-01")
//     ->
//     "https://raw.githubusercontent.com/Velmorra/corvane-outgoing/product-images/images/PROD-HMD-01.jpg"
//
// The documents and their rules are those of the avatar branch client with
// this module's branch and message prefix: "sha" is written exactly when
// `existing_sha` is passed (an empty one included), texts go in verbatim, and
// the parsers answer "Missing 'content' field in contents response",
// "Missing 'sha' field in contents response" or
// "Missing '/content/sha' in upload response".
//
// The raw address holds the product id verbatim, as the file's path on the
// branch does ("a b/c" stays "a b/c"); an empty id gives ".../images/.jpg".
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "integrations/core/json_access.hpp"
#include "integrations/github/file_contents.hpp"

namespace integrations::github::product_images_branch_client {

using Json = core::json_access::Json;
using FileContents = github::FileContents;

inline constexpr std::string_view REPOSITORY_OWNER = "Velmorra";
inline constexpr std::string_view REPOSITORY_NAME = "corvane-outgoing";
inline constexpr std::string_view BRANCH = "product-images";
inline constexpr std::string_view COMMIT_MESSAGE_PREFIX = "chore(product-images): update ";
inline constexpr std::string_view RAW_CONTENT_HOST = "raw.githubusercontent.com";

// The git object id of the empty tree.
inline constexpr std::string_view EMPTY_TREE_SHA = github::EMPTY_TREE_SHA;

// The request document that stores the image of `product_id`. Never fails.
[[nodiscard]] Json build_upload_json(std::string_view product_id, std::string_view content_base64,
                                     std::optional<std::string_view> existing_sha);

// The download address of the image of `product_id`. Never fails.
[[nodiscard]] std::string build_raw_url(std::string_view product_id);

// The stored file's Base64 content and blob sha from a contents response.
[[nodiscard]] std::expected<FileContents, std::string> parse_contents_response(
    const Json& response);

// The new blob sha from the answer to an upload.
[[nodiscard]] std::expected<std::string, std::string> parse_upload_response(const Json& response);

}  // namespace integrations::github::product_images_branch_client
