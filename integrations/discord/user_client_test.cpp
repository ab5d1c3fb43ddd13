/*
 * Runs the user readers on JSON answers written inline. `parsed` turns each text into a document
 * for the document readers. The table-driven cases `CAPTURE` each row's input so a failing row is
 * named, and they pin down the edge rules: only text members count, the search compares whole
 * names after Unicode lower-casing, and it stops at the first member that is not a readable user.
 * The last case feeds the same bodies to the body readers, checks that each call adds exactly one
 * in-order read, and compares the result with the document readers'.
 */
#include "integrations/discord/user_client.hpp"

#include "integrations/core/internal/fast_json.hpp"
#include "integrations/core/text.hpp"
#include "integrations/testing/test_support.hpp"

namespace integrations::discord::user_client::tests {

using integrations::tests::parsed;
using integrations::tests::with_deep_values;

TEST_CASE("discord::user_client::tests::parse_user_response_extracts_id_username_avatar_hash") {
  const auto result = parse_user_response(
      parsed(R"({"id": "987654321", "username": "bob_test", "avatar": "hashvalue123"})"));
  REQUIRE_VALUE(result, "should parse");
  CHECK(result->id == "987654321");
  CHECK(result->username == "bob_test");
  CHECK(result->avatar_hash == std::optional<std::string>("hashvalue123"));
}

TEST_CASE("discord::user_client::tests::parse_user_response_handles_null_avatar") {
  const auto result = parse_user_response(
      parsed(R"({"id": "987654321", "username": "noavatar_user", "avatar": null})"));
  REQUIRE_VALUE(result, "should parse");
  // A null "avatar" yields no text, so `avatar_hash` is absent rather than an error.
  CHECK(result->avatar_hash == std::nullopt);
}

TEST_CASE("discord::user_client::tests::parse_user_response_returns_error_when_id_missing") {
  const auto result = parse_user_response(parsed(R"({"username": "incomplete"})"));
  REQUIRE_ERROR(result, "assertion failed: result.is_err()");
  // `read_user` checks "id" before "username", so a missing id is what gets reported even though a
  // username is present.
  CHECK(result.error() == "Missing 'id' field in user response");
}

TEST_CASE(
    "discord::user_client::tests::parse_guild_member_search_response_extracts_user_id_and_"
    "username") {
  const auto result = parse_guild_member_search_response(
      parsed(
          R"([{"user": {"id": "123456789", "username": "alice_discord", "avatar": "abc123hash"}}])"),
      "alice_discord");
  REQUIRE_MESSAGE(result.has_value(), "assertion failed: result.is_some()");
  CHECK(result->id == "123456789");
  CHECK(result->username == "alice_discord");
  CHECK(result->avatar_hash == std::optional<std::string>("abc123hash"));
}

TEST_CASE(
    "discord::user_client::tests::parse_guild_member_search_response_filters_to_exact_username_"
    "match") {
  // The first member only shares a prefix with the searched name; `lowered_equals` refuses names
  // of unequal length, so the second member, id 222, is the match.
  const auto result = parse_guild_member_search_response(
      parsed(R"([{"user": {"id": "111", "username": "alice_discord_extra", "avatar": null}},
                 {"user": {"id": "222", "username": "alice_discord", "avatar": null}}])"),
      "alice_discord");
  REQUIRE_MESSAGE(result.has_value(), "assertion failed: result.is_some()");
  CHECK(result->id == "222");
}

TEST_CASE("discord::user_client::tests::parse_guild_member_search_response_is_case_insensitive") {
  // The stored name is ASCII, so it is lower-cased byte by byte, while the searched name was
  // lower-cased once by `unicode_lower` before the walk.
  const auto result = parse_guild_member_search_response(
      parsed(R"([{"user": {"id": "333", "username": "Alice_Discord", "avatar": null}}])"),
      "alice_discord");
  REQUIRE_MESSAGE(result.has_value(), "assertion failed: result.is_some()");
  CHECK(result->id == "333");
}

TEST_CASE(
    "discord::user_client::tests::parse_guild_member_search_response_returns_none_when_no_match") {
  const auto result = parse_guild_member_search_response(
      parsed(R"([{"user": {"id": "444", "username": "bob_discord", "avatar": null}}])"),
      "alice_discord");
  CHECK_MESSAGE(!result.has_value(), "assertion failed: result.is_none()");
}

TEST_CASE("discord::user_client::tests::parse_user_response_reads_only_text_members") {
  const std::string missing_id = "Missing 'id' field in user response";
  const std::string missing_username = "Missing 'username' field in user response";
  struct Case {
    std::string_view document;
    std::expected<DiscordUser, std::string> expected;
  };
  // A numeric or null id gives no text, so it counts as missing. A top-level array has no members,
  // so it also reports the id. Empty id and username texts are accepted, but an empty avatar
  // becomes absent. Spaces in the user name are kept as given.
  const Case cases[] = {
      {R"({"id": 987654321, "username": "bob"})", std::unexpected(missing_id)},
      {R"({"id": null, "username": "bob"})", std::unexpected(missing_id)},
      {R"({})", std::unexpected(missing_id)},
      {R"([{"id": "1", "username": "bob"}])", std::unexpected(missing_id)},
      {R"({"id": "1"})", std::unexpected(missing_username)},
      {R"({"id": "1", "username": ["bob"], "avatar": "h"})", std::unexpected(missing_username)},
      {R"({"id": "", "username": "", "avatar": "h"})", DiscordUser{"", "", "h"}},
      {R"({"id": "1", "username": "bob", "avatar": ""})", DiscordUser{"1", "bob", std::nullopt}},
      {R"({"id": "1", "username": "bob"})", DiscordUser{"1", "bob", std::nullopt}},
      {R"({"id": "1", "username": "bob", "avatar": 7})", DiscordUser{"1", "bob", std::nullopt}},
      {R"({"id": "1", "username": " Bob ", "avatar": "a_1f"})", DiscordUser{"1", " Bob ", "a_1f"}},
  };
  for (const auto& [document, expected] : cases) {
    CAPTURE(document);
    CHECK(parse_user_response(parsed(document)) == expected);
  }
}

TEST_CASE(
    "discord::user_client::tests::member_search_matches_whole_names_after_unicode_lower_casing") {
  // Members are written as {"user": {...}}; `expected` is the id found, if any.
  struct Case {
    std::string_view members;
    std::string_view searched;
    std::optional<std::string_view> expected;
  };
  // "ÄLIÇE" is not ASCII and goes through `unicode_lower` to "äliçe", so "älice" without the
  // cedilla fails. "ΟΔΟΣ" lowers with a final sigma, matching "Οδος" but not the medial-sigma
  // "οδοσ". Both İ forms lower to "i" plus U+0307, which plain "istanbul" lacks. Of two matches,
  // the first wins, id 1.
  const Case cases[] = {
      {R"([{"user": {"id": "1", "username": "alice"}}])", "ALICE", "1"},
      {R"([{"user": {"id": "1", "username": "alice"}}])", "alic", std::nullopt},
      {R"([{"user": {"id": "1", "username": "alice"}}])", "alice_", std::nullopt},
      {R"([{"user": {"id": "1", "username": "malice"}}])", "alice", std::nullopt},
      {R"([{"user": {"id": "1", "username": " alice"}}])", "alice", std::nullopt},
      {R"([{"user": {"id": "1", "username": "ÄLIÇE"}}])", "älice", std::nullopt},
      {R"([{"user": {"id": "1", "username": "ÄLIÇE"}}])", "äliçe", "1"},
      // Final sigma: the lower-casing looks at the letter's place in the word.
      {R"([{"user": {"id": "1", "username": "Οδος"}}])", "ΟΔΟΣ", "1"},
      {R"([{"user": {"id": "1", "username": "οδοσ"}}])", "ΟΔΟΣ", std::nullopt},
      // Capital I with dot above keeps its dot as U+0307.
      {R"([{"user": {"id": "1", "username": "İSTANBUL"}}])", "İstanbul", "1"},
      {R"([{"user": {"id": "1", "username": "istanbul"}}])", "İstanbul", std::nullopt},
      {R"([{"user": {"id": "1", "username": "Bob"}}, {"user": {"id": "2", "username": "BOB"}}])",
       "bob", "1"},
      {R"([{"user": {"id": "1", "username": ""}}])", "", "1"},
      {R"([])", "alice", std::nullopt},
  };
  for (const auto& [members, searched, expected] : cases) {
    CAPTURE(members);
    CAPTURE(searched);
    const auto found = parse_guild_member_search_response(parsed(members), searched);
    // Maps the found user to its id, so a row compares only ids and an absent result stays absent.
    CHECK(found.transform([](const DiscordUser& user) { return user.id; }) == expected);
  }
}

TEST_CASE("discord::user_client::tests::member_search_stops_at_the_first_malformed_member") {
  const std::string_view match = R"({"user": {"id": "9", "username": "alice"}})";
  struct Case {
    std::string_view first;
    bool stops;
  };
  // Each `first` precedes a matching member, and `stops` means the search gives absent despite
  // that later match. A bare text has no "user" member, so it stops too. A non-text avatar does
  // not make a member unreadable, so the last row goes on past "bob" and finds id 9.
  const Case cases[] = {
      {R"({"nick": "alice"})", true},
      {R"({"user": null})", true},
      {R"({"user": {"id": 1, "username": "bob"}})", true},
      {R"({"user": {"id": "1"}})", true},
      {R"({"user": {"id": "1", "username": null}})", true},
      {R"("alice")", true},
      {R"({"user": {"id": "1", "username": "bob", "avatar": 5}})", false},
  };
  for (const auto& [first, stops] : cases) {
    const std::string members = "[" + std::string(first) + ", " + std::string(match) + "]";
    CAPTURE(members);
    const auto found = parse_guild_member_search_response(parsed(members), "alice");
    CHECK(found ==
          (stops ? std::nullopt : std::optional<DiscordUser>(DiscordUser{"9", "alice", {}})));
  }
  // A match before the malformed member is still found; the answer must be an array.
  CHECK(parse_guild_member_search_response(
            parsed(std::string("[") + std::string(match) + R"(, {}])"), "ALICE") ==
        DiscordUser{"9", "alice", std::nullopt});
  // The members wrapped in an object give absent, because the search walks only the elements of a
  // top-level array.
  CHECK(parse_guild_member_search_response(parsed(R"({"members": [)" + std::string(match) + "]}"),
                                           "alice") == std::nullopt);
}

TEST_CASE("discord::user_client::tests::discord_user_renders_its_fields_quoted") {
  // The inner quote is escaped by `quoted`, and an absent avatar renders as None while a present
  // one renders as Some("h").
  CHECK(doctest::toString(DiscordUser{"1", "a\"b", std::nullopt}) ==
        R"(DiscordUser{id: "1", username: "a\"b", avatar_hash: None})");
  CHECK(doctest::toString(DiscordUser{"1", "a", "h"}) ==
        R"(DiscordUser{id: "1", username: "a", avatar_hash: Some("h")})");
}

TEST_CASE("discord::user_client::tests::readers_survive_deeply_nested_members") {
  // The members at the listed paths are made deeply nested. The expected results stay those of the
  // plain documents, because the readers only take text from those members. In the search, "A"
  // matches before element /1 is reached, while "b" reaches it and stops there, giving absent.
  const DiscordUser plain{.id = "1", .username = "a", .avatar_hash = std::nullopt};
  CHECK(parse_user_response(with_deep_values(R"({"id": "1", "username": "a", "avatar": null})",
                                             {"/avatar"})) == plain);
  CHECK(parse_user_response(with_deep_values(R"({"id": null, "username": "a"})", {"/id"})) ==
        std::expected<DiscordUser, std::string>(
            std::unexpected("Missing 'id' field in user response")));
  const auto members =
      with_deep_values(R"([{"user": {"id": "1", "username": "a", "avatar": null}}, null])",
                       {"/0/user/avatar", "/1"});
  CHECK(parse_guild_member_search_response(members, "A") == plain);
  CHECK(parse_guild_member_search_response(members, "b") == std::nullopt);
}

TEST_CASE("discord::user_client::tests::bodies_read_in_order_give_the_document_readers_users") {
  // Read in order, each object's members once: the last of duplicate keys
  // wins as in the document, and a search that stops at its match still
  // refuses a body that is not JSON further on.
  using User = std::expected<DiscordUser, std::string>;
  using Found = std::expected<std::optional<DiscordUser>, std::string>;
  struct UserCase {
    std::string_view body;
    User expected;
  };
  // Duplicate keys overwrite, so the last one wins: the id becomes "2", and a later null avatar
  // clears "h". A later numeric id clears the text id, which leaves the id missing. Escapes are
  // decoded before the texts are compared. An array body has no members, so it reports the missing
  // id.
  const UserCase users[] = {
      {R"({"id": "1", "username": "a", "id": "2"})", DiscordUser{"2", "a", std::nullopt}},
      {R"({"id": "1", "username": "a", "avatar": "h", "avatar": null})",
       DiscordUser{"1", "a", std::nullopt}},
      {R"({"id": "1", "id": 1, "username": "a"})",
       std::unexpected(std::string("Missing 'id' field in user response"))},
      {R"({"username": "\u00c4nn", "id": "\u0031", "avatar": "a\/b"})",
       DiscordUser{"1", "Änn", "a/b"}},
      {R"(["id", "username"])", std::unexpected(std::string("Missing 'id' field in user response"))},
  };
  for (const auto& [body, expected] : users) {
    CAPTURE(body);
    // The counter is taken before and after each call to show that a body reader makes exactly one
    // in-order read.
    const auto before = core::fast_json::paths_taken();
    CHECK(parse_user_body(body) == expected);
    CHECK(core::fast_json::paths_taken().in_order == before.in_order + 1);
    CHECK(parse_user_response(parsed(body)) == expected);
  }

  struct SearchCase {
    std::string_view body;
    Found expected;
  };
  // A duplicate "user" keeps the last value. A final `"user": null` yields no id, which stops the
  // search before the matching second member. In the fourth row "bob" overwrites "ANN", so the
  // next member, with its keys reordered, matches. The trailing null is never reached. An object
  // body is refused.
  const SearchCase searches[] = {
      {R"([{"user": {"id": "1", "username": "x"}, "user": {"id": "2", "username": "Ann"}}])",
       DiscordUser{"2", "Ann", std::nullopt}},
      {R"([{"user": {"id": "1", "username": "Ann"}, "user": null},
           {"user": {"id": "2", "username": "ann"}}])",
       std::optional<DiscordUser>()},
      {R"([{"nick": "ann"}, {"user": {"id": "2", "username": "ann"}}])", std::optional<DiscordUser>()},
      {R"([{"user": {"id": "3", "username": "ANN", "avatar": "h", "username": "bob"}},
           {"user": {"username": "ann", "id": "4", "avatar": "h"}}, {"user": null}])",
       DiscordUser{"4", "ann", "h"}},
      {R"({"user": {"id": "2", "username": "ann"}})",
       std::unexpected(std::string("the answer is not an array"))},
  };
  for (const auto& [body, expected] : searches) {
    CAPTURE(body);
    const auto before = core::fast_json::paths_taken();
    CHECK(parse_guild_member_search_body(body, "ANN") == expected);
    CHECK(core::fast_json::paths_taken().in_order == before.in_order + 1);
    // Only rows without an error are checked against the document reader, because it gives absent
    // rather than an error for an answer that is not an array.
    if (expected) CHECK(parse_guild_member_search_response(parsed(body), "ANN") == *expected);
  }
  // A match before a fault: the body is refused all the same.
  const std::string broken = R"([{"user": {"id": "2", "username": "ann"}}, {"user": tru}])";
  // The match comes before the fault, yet the reader still returns the same error text that
  // `json_access::parse` gives for the whole body.
  CHECK(parse_guild_member_search_body(broken, "ann") ==
        Found(std::unexpected(core::json_access::parse(broken).error())));
}

}  // namespace integrations::discord::user_client::tests
