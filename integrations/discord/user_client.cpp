#include "integrations/discord/user_client.hpp"

#include <algorithm>

#include "integrations/core/internal/fast_json.hpp"
#include "integrations/core/text.hpp"

namespace integrations::discord::user_client {
namespace {

namespace json = core::json_access;

// The avatar hash of a user object: kept only when it is a non-empty text.
template <typename View>
std::optional<std::string> avatar_hash_of(View user) {
  auto hash = json::owned_text(json::member(user, "avatar"));
  if (hash && hash->empty()) return std::nullopt;
  return hash;
}

// Whether `name` lower-cased is `wanted`. An ASCII name, the usual case, is
// lower-cased byte by byte (Unicode's lower case of ASCII text is exactly
// that), without setting up the Unicode case mapping for every member.
bool lowered_equals(std::string_view name, std::string_view wanted) {
  const bool ascii = std::all_of(name.begin(), name.end(),
                                 [](char byte) { return static_cast<unsigned char>(byte) < 0x80; });
  if (!ascii) return core::text::unicode_lower(name) == wanted;
  if (name.size() != wanted.size()) return false;
  for (std::size_t index = 0; index < name.size(); ++index) {
    char byte = name[index];
    if (byte >= 'A' && byte <= 'Z') byte = static_cast<char>(byte - 'A' + 'a');
    if (byte != wanted[index]) return false;
  }
  return true;
}

template <typename View>
std::expected<DiscordUser, std::string> read_user(View document) {
  auto id = json::owned_text(json::member(document, "id"));
  if (!id) return std::unexpected("Missing 'id' field in user response");
  auto username = json::owned_text(json::member(document, "username"));
  if (!username) return std::unexpected("Missing 'username' field in user response");
  return DiscordUser{std::move(*id), std::move(*username), avatar_hash_of(document)};
}

template <typename View>
std::optional<DiscordUser> read_member_search(View document, const std::string& wanted) {
  const auto members = json::array(document);
  if (!members) return std::nullopt;
  for (const auto& member : *members) {
    // A member that is not a readable user ends the search: the answer is
    // not what a search returns, so no later member is trusted either.
    const auto user = json::member(member, "user");
    if (!json::is_present(user)) return std::nullopt;
    const auto id = json::text(json::member(user, "id"));
    if (!id) return std::nullopt;
    const auto name = json::text(json::member(user, "username"));
    if (!name) return std::nullopt;
    if (lowered_equals(*name, wanted)) {
      return DiscordUser{std::string(*id), std::string(*name), avatar_hash_of(user)};
    }
  }
  return std::nullopt;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const DiscordUser& user) {
  out << "DiscordUser{id: " << core::text::quoted(user.id)
      << ", username: " << core::text::quoted(user.username)
      << ", avatar_hash: " << core::text::quoted_optional(user.avatar_hash) << '}';
  return out;
}

std::expected<DiscordUser, std::string> parse_user_response(const json::Json& document) {
  return read_user(&document);
}

std::optional<DiscordUser> parse_guild_member_search_response(const json::Json& document,
                                                              std::string_view username) {
  return read_member_search(&document, core::text::unicode_lower(username));
}

std::expected<DiscordUser, std::string> parse_user_body(core::json_access::ReceivedText body) {
  return core::fast_json::read(
      body, [](auto root) { return read_user(root); },
      [](std::string error) -> std::expected<DiscordUser, std::string> {
        return std::unexpected(std::move(error));
      });
}

std::expected<std::optional<DiscordUser>, std::string> parse_guild_member_search_body(
    core::json_access::ReceivedText body, std::string_view username) {
  using Result = std::expected<std::optional<DiscordUser>, std::string>;
  const std::string wanted = core::text::unicode_lower(username);
  return core::fast_json::read(
      body,
      [&wanted](auto root) -> Result {
        if (!json::array(root)) return std::unexpected(std::string("the answer is not an array"));
        return read_member_search(root, wanted);
      },
      [](std::string error) -> Result { return std::unexpected(std::move(error)); });
}

}  // namespace integrations::discord::user_client
