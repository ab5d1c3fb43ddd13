// Reads Discord's answers about users: the user object of a single-user
// lookup and the member list of a guild member search. Both become a
// `DiscordUser`, whose `id` and `avatar_hash` are what the avatar operations
// of `discord::avatar_fetcher` take. Sending the requests is the caller's
// business; these functions only read the parsed bodies.
//
//   auto document = core::json_access::parse(R"({"id": "1", "username": "bob", "avatar": null})");
//   auto user = parse_user_response(*document);
//   // -> DiscordUser{id: "1", username: "bob", avatar_hash: None}
//
//   auto members = core::json_access::parse(R"([{"user": {"id": "2", "username": "Alice"}}])");
//   auto found = parse_guild_member_search_response(*members, "ALICE");
//   // -> DiscordUser{id: "2", username: "Alice", avatar_hash: None}
//
// Edge cases:
//   - "id" and "username" must be JSON strings; a number, null or a missing
//     member is refused. When both are missing, the "id" message is returned.
//   - "avatar" never causes an error: missing, null, non-text or the empty
//     text all give an absent `avatar_hash`.
//   - The search matches whole names only, after Unicode's full lower-case
//     mapping of both sides (so "ΟΔΟΣ" finds "Οδος" but not "οδοσ", and
//     U+0130 lower-cases to "i" followed by U+0307). The first match in array
//     order wins and keeps the member's own capitals.
//   - The search gives absent for an answer that is not an array, and stops
//     with absent at the first member without a "user" holding a text "id"
//     and a text "username", even when a later member would match.
#pragma once

#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "integrations/core/json_access.hpp"

namespace integrations::discord::user_client {

// One Discord account.
struct DiscordUser {
  // The id as Discord writes it: a JSON string of decimal digits.
  std::string id;
  // The user name exactly as the answer gives it (capitals kept).
  std::string username;
  // Names the user's avatar image; absent when the user has none.
  std::optional<std::string> avatar_hash;

  friend bool operator==(const DiscordUser&, const DiscordUser&) = default;
};

// Diagnostic rendering: DiscordUser{id: "1", username: "a", avatar_hash: None}.
std::ostream& operator<<(std::ostream& out, const DiscordUser& user);

// Reads a user object. The error is "Missing 'id' field in user response" or
// "Missing 'username' field in user response".
[[nodiscard]] std::expected<DiscordUser, std::string> parse_user_response(
    const core::json_access::Json& document);

// The first member of a guild member search answer whose user name equals
// `username` without regard to case, or absent (see the edge cases above).
[[nodiscard]] std::optional<DiscordUser> parse_guild_member_search_response(
    const core::json_access::Json& document, std::string_view username);

// The same answers read straight from a received body, without building a
// document: identical to parsing the body with json_access::parse and
// reading its document, and the parse's description when the body is not
// JSON. A search's answer is always an array, so a body that is another JSON
// value is refused too: "the answer is not an array".
[[nodiscard]] std::expected<DiscordUser, std::string> parse_user_body(
    core::json_access::ReceivedText body);
[[nodiscard]] std::expected<std::optional<DiscordUser>, std::string>
parse_guild_member_search_body(core::json_access::ReceivedText body, std::string_view username);

}  // namespace integrations::discord::user_client
