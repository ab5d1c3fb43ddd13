// Discord: the user and guild-member-search readers on the input as an
// answer, and the avatar address and cache file built from the input as a
// user id and an avatar hash (the two texts split at the first NUL byte).
#include "fuzz_support.hpp"
#include "integrations/core/text.hpp"
#include "integrations/discord/avatar_fetcher.hpp"
#include "integrations/discord/user_client.hpp"

namespace users = integrations::discord::user_client;
namespace avatars = integrations::discord::avatar_fetcher;
namespace json = integrations::core::json_access;
namespace text = integrations::core::text;

namespace {

void check_user(const json::Json& document) {
  const auto user = users::parse_user_response(document);
  if (!user) {
    FUZZ_CHECK(user.error() == "Missing 'id' field in user response" ||
               user.error() == "Missing 'username' field in user response");
    return;
  }
  FUZZ_CHECK(json::text(json::member(document, "id")) == user->id);
  FUZZ_CHECK(json::text(json::member(document, "username")) == user->username);
  FUZZ_CHECK(!user->avatar_hash || !user->avatar_hash->empty());
}

void check_search(const json::Json& document, std::string_view username) {
  const auto found = users::parse_guild_member_search_response(document, username);
  if (found) FUZZ_CHECK(text::unicode_lower(found->username) == text::unicode_lower(username));
}

// The address is one of the CDN's avatar addresses, absent without a hash.
void check_cdn_url(std::string_view user_id, std::string_view avatar_hash) {
  const auto url = avatars::avatar_cdn_url(user_id, avatar_hash);
  if (!url) {
    FUZZ_CHECK(avatar_hash.empty() || user_id == "." || user_id == "..");
    return;
  }
  FUZZ_CHECK(!avatar_hash.empty());
  FUZZ_CHECK(url->starts_with("https://" + std::string(avatars::CDN_HOST) + "/avatars/"));
  FUZZ_CHECK(url->ends_with(".png?size=256"));
}

// A cache file is always directly inside the cache directory.
void check_cache_path(std::string_view user_id) {
  const auto path = avatars::avatar_cache_path(user_id);
  if (!path) return;
  const auto directory = avatars::avatar_cache_dir();
  FUZZ_CHECK(directory.has_value() && path->parent_path() == *directory);
  FUZZ_CHECK(path->filename() == path->lexically_relative(*directory));
  FUZZ_CHECK(path->filename().u8string() ==
             std::u8string(user_id.begin(), user_id.end()) + u8".png");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = integrations::fuzz::text_of(data, size);
  if (const auto document = integrations::fuzz::document_of(input)) {
    check_user(*document);
    check_search(*document, "alice_discord");
    // A readable first member is found by its own name.
    const auto first_id = json::text(json::at_pointer(*document, "/0/user/id"));
    const auto first_name = json::text(json::at_pointer(*document, "/0/user/username"));
    if (document->is_array() && first_id && first_name) {
      const auto found = users::parse_guild_member_search_response(*document, *first_name);
      FUZZ_CHECK(found.has_value() && found->id == *first_id && found->username == *first_name);
    }
  }
  const auto [user_id, avatar_hash] = integrations::fuzz::split_at_nul(input);
  check_cdn_url(user_id, avatar_hash);
  check_cache_path(user_id);
  check_cache_path(input);
  return 0;
}
