#include "integrations/discord/user_client.hpp"

#include "integrations/core/text.hpp"

namespace integrations::discord::user_client {
namespace {

namespace json = core::json_access;

// The avatar hash of a user object: kept only when it is a non-empty text.
std::optional<std::string> avatar_hash_of(const json::Json* user) {
  auto hash = json::owned_text(json::member(user, "avatar"));
  if (hash && hash->empty()) return std::nullopt;
  return hash;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const DiscordUser& user) {
  out << "DiscordUser{id: " << core::text::quoted(user.id)
      << ", username: " << core::text::quoted(user.username)
      << ", avatar_hash: " << core::text::quoted_optional(user.avatar_hash) << '}';
  return out;
}

std::expected<DiscordUser, std::string> parse_user_response(const json::Json& document) {
  auto id = json::owned_text(json::member(document, "id"));
  if (!id) return std::unexpected("Missing 'id' field in user response");
  auto username = json::owned_text(json::member(document, "username"));
  if (!username) return std::unexpected("Missing 'username' field in user response");
  return DiscordUser{std::move(*id), std::move(*username), avatar_hash_of(&document)};
}

std::optional<DiscordUser> parse_guild_member_search_response(const json::Json& document,
                                                              std::string_view username) {
  const json::Json::array_t* members = json::array(&document);
  if (members == nullptr) return std::nullopt;
  const std::string wanted = core::text::unicode_lower(username);
  for (const json::Json& member : *members) {
    // A member that is not a readable user ends the search: the answer is
    // not what a search returns, so no later member is trusted either.
    const json::Json* user = json::member(member, "user");
    if (user == nullptr) return std::nullopt;
    const auto id = json::text(json::member(user, "id"));
    if (!id) return std::nullopt;
    const auto name = json::text(json::member(user, "username"));
    if (!name) return std::nullopt;
    if (core::text::unicode_lower(*name) == wanted) {
      return DiscordUser{std::string(*id), std::string(*name), avatar_hash_of(user)};
    }
  }
  return std::nullopt;
}

}  // namespace integrations::discord::user_client
