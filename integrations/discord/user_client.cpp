#include "integrations/discord/user_client.hpp"

#include <algorithm>

#include "integrations/core/internal/fast_json.hpp"
#include "integrations/core/text.hpp"

namespace integrations::discord::user_client {
namespace {

namespace json = core::json_access;

// What a reader takes from a user object: its last "id", "username" and
// "avatar" members as texts, found in one walk over its members.
struct UserMembers {
  std::optional<std::string_view> id;
  std::optional<std::string_view> username;
  std::optional<std::string_view> avatar;

  // The avatar hash: kept only when it is a non-empty text.
  [[nodiscard]] std::optional<std::string> avatar_hash() const {
    if (!avatar || avatar->empty()) return std::nullopt;
    return std::string(*avatar);
  }
};

template <typename View>
UserMembers user_members(View user) {
  UserMembers found;
  json::for_each_member(user, [&found](std::string_view key, auto value) {
    if (json::key_is(key, "id")) {
      found.id = json::text(value);
    } else if (json::key_is(key, "username")) {
      found.username = json::text(value);
    } else if (json::key_is(key, "avatar")) {
      found.avatar = json::text(value);
    }
  });
  return found;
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
  const UserMembers user = user_members(document);
  if (!user.id) return std::unexpected("Missing 'id' field in user response");
  if (!user.username) return std::unexpected("Missing 'username' field in user response");
  return DiscordUser{std::string(*user.id), std::string(*user.username), user.avatar_hash()};
}

// The member whose user name is `wanted` once lower-cased; nullopt when
// `document` is not an array or no member before the first that is not a
// readable user matches.
template <typename View>
std::optional<DiscordUser> read_member_search(View document, const std::string& wanted) {
  std::optional<DiscordUser> found;
  json::for_each_element(document, [&found, &wanted](auto member) {
    // A member that is not a readable user ends the search: the answer is
    // not what a search returns, so no later member is trusted either.
    std::optional<UserMembers> user;
    json::for_each_member(member, [&user](std::string_view key, auto value) {
      if (json::key_is(key, "user")) user = user_members(value);
    });
    if (!user || !user->id || !user->username) return false;
    if (!lowered_equals(*user->username, wanted)) return true;
    found = DiscordUser{std::string(*user->id), std::string(*user->username), user->avatar_hash()};
    return false;
  });
  return found;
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
  return core::fast_json::read_in_order(
      body, [](auto root) { return read_user(root); },
      [](std::string error) -> std::expected<DiscordUser, std::string> {
        return std::unexpected(std::move(error));
      });
}

std::expected<std::optional<DiscordUser>, std::string> parse_guild_member_search_body(
    core::json_access::ReceivedText body, std::string_view username) {
  using Result = std::expected<std::optional<DiscordUser>, std::string>;
  const std::string wanted = core::text::unicode_lower(username);
  return core::fast_json::read_in_order(
      body,
      [&wanted](auto root) -> Result {
        if (json::kind_name(json::view_of(root)) != "array") {
          return std::unexpected(std::string("the answer is not an array"));
        }
        return read_member_search(root, wanted);
      },
      [](std::string error) -> Result { return std::unexpected(std::move(error)); });
}

}  // namespace integrations::discord::user_client
