/*
 * Implements the product-image branch client as thin wrappers. The upload builder and both parsers
 * forward to the shared branch_documents helpers, passing this module's branch and commit-message
 * prefix, and only the raw download address is assembled here.
 */
#include "integrations/github/product_images_branch_client.hpp"

#include "integrations/github/internal/branch_documents.hpp"

namespace integrations::github::product_images_branch_client {
Json build_upload_json(std::string_view product_id, std::string_view content_base64,
                       std::optional<std::string_view> existing_sha) {
  // The designated initializer fixes the branch and the prefix; branch_documents decides whether
  // "sha" is written and how the message is formed.
  return branch_documents::build_upload_document(
      {.name = BRANCH, .message_prefix = COMMIT_MESSAGE_PREFIX}, product_id, content_base64,
      existing_sha);
}

std::string build_raw_url(std::string_view product_id) {
  std::string url = "https://";
  // Pieces are appended in order with single slashes and the id inserted verbatim, so
  // "PROD-HMD-01" ends in ".../product-images/images/PROD-HMD-01.jpg".
  url.append(RAW_CONTENT_HOST)
      .append("/")
      .append(REPOSITORY_OWNER)
      .append("/")
      .append(REPOSITORY_NAME)
      .append("/")
      .append(BRANCH)
      .append("/images/")
      .append(product_id)
      .append(".jpg");
  return url;
}

std::expected<FileContents, std::string> parse_contents_response(const Json& response) {
  return branch_documents::parse_contents_response(response);
}

std::expected<std::string, std::string> parse_upload_response(const Json& response) {
  return branch_documents::parse_upload_response(response);
}

}  // namespace integrations::github::product_images_branch_client
