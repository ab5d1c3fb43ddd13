// One file stored on a dedicated branch of a GitHub repository, as the
// repository contents API returns it, shared by the avatar and product-image
// branch clients.
//
//   FileContents{.content = "SGk=\n", .sha = "abc"}
//     renders as FileContents{content: "SGk=\n", sha: "abc"}
//
// The content is Base64 exactly as GitHub sent it, possibly broken into lines:
// remove every LF before decoding it with core::base64::decode.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace integrations::github {

// The git object id of the empty tree.
inline constexpr std::string_view EMPTY_TREE_SHA = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

// Base64 content (possibly broken into lines) and the blob sha of one file.
struct FileContents {
  std::string content{};
  std::string sha{};

  friend bool operator==(const FileContents&, const FileContents&) = default;
};

// `FileContents{content: "...", sha: "..."}`, both texts quoted.
std::ostream& operator<<(std::ostream& out, const FileContents& value);

}  // namespace integrations::github
