#include "integrations/github/internal/branch_documents.hpp"

#include "integrations/core/text.hpp"

namespace integrations::github::branch_documents {

namespace json = core::json_access;

Json build_upload_document(const Branch& branch, std::string_view name,
                           std::string_view content_base64,
                           std::optional<std::string_view> existing_sha) {
  std::string message(branch.message_prefix);
  message += name;
  Json document = {
      {"message", std::move(message)},
      {"branch", branch.name},
      {"content", content_base64},
  };
  if (existing_sha) document["sha"] = *existing_sha;
  return document;
}

std::expected<FileContents, std::string> parse_contents_response(const Json& response) {
  auto content = json::owned_text(json::member(response, "content"));
  if (!content) return std::unexpected(std::string("Missing 'content' field in contents response"));
  auto sha = json::owned_text(json::member(response, "sha"));
  if (!sha) return std::unexpected(std::string("Missing 'sha' field in contents response"));
  return FileContents{.content = std::move(*content), .sha = std::move(*sha)};
}

std::expected<std::string, std::string> parse_upload_response(const Json& response) {
  auto sha = json::owned_text(json::at_pointer(response, "/content/sha"));
  if (!sha) return std::unexpected(std::string("Missing '/content/sha' in upload response"));
  return std::move(*sha);
}

}  // namespace integrations::github::branch_documents

namespace integrations::github {

std::ostream& operator<<(std::ostream& out, const FileContents& value) {
  return out << "FileContents{content: " << core::text::quoted(value.content)
             << ", sha: " << core::text::quoted(value.sha) << '}';
}

}  // namespace integrations::github
