/*
 * Binds the avatar branch's name and commit-message prefix to the shared branch_documents helpers,
 * so this file only forwards its arguments. The two parsers hand the response on unchanged and add
 * no checks of their own.
 */
#include "integrations/github/avatar_branch_client.hpp"

#include "integrations/github/internal/branch_documents.hpp"

namespace integrations::github::avatar_branch_client {

Json build_upload_args(std::string_view user_id, std::string_view content_base64,
                       std::optional<std::string_view> existing_sha) {
  // The commit message is COMMIT_MESSAGE_PREFIX followed by user_id, so "user123" gives
  // "chore(avatars): update user123".
  return branch_documents::build_upload_document(
      {.name = BRANCH, .message_prefix = COMMIT_MESSAGE_PREFIX}, user_id, content_base64,
      existing_sha);
}

std::expected<FileContents, std::string> parse_contents_response(const Json& response) {
  return branch_documents::parse_contents_response(response);
}

std::expected<std::string, std::string> parse_upload_response(const Json& response) {
  return branch_documents::parse_upload_response(response);
}

}  // namespace integrations::github::avatar_branch_client
