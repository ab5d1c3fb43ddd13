/*
 * Checks project_mapping against fixed board rows: colour names, comma lists, how a recipient key
 * is chosen, warnings for rows that cannot be keyed, and which optional fields are copied as is or
 * trimmed. make_row builds a row from name/value pairs, and key_of runs one such row through
 * map_rows, so each key case is a single call. Most tests hand map_rows a temporary vector and so
 * take the overload that may move the rows' texts; the last test checks that the span overload
 * gives the same result and leaves the rows untouched.
 */
#include "integrations/github/project_mapping.hpp"

#include <array>
#include <utility>

#include "integrations/core/text.hpp"
#include "integrations/testing/test_support.hpp"

namespace integrations::github::project_mapping::tests {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

[[maybe_unused]] GithubProjectRow make_row(std::string item_id, const Fields& fields) {
  GithubProjectRow row{std::move(item_id), {}};
  // A name listed twice keeps its last value, because insert_or_assign overwrites an existing
  // field.
  for (const auto& [name, value] : fields) row.fields.insert_or_assign(name, value);
  return row;
}

// The key of a single row, or absent when it gives a warning instead.
[[maybe_unused]] std::optional<std::string> key_of(const Fields& fields) {
  // The temporary vector selects the rvalue overload; an empty recipient list means the row
  // produced a warning instead of a record.
  const auto result = map_rows(std::vector{make_row("item", fields)});
  if (result.recipients.empty()) return std::nullopt;
  return result.recipients.front().recipient_key;
}

}  // namespace

TEST_CASE("github::project_mapping::tests::gh_color_to_hex_maps_all_known_values") {
  CHECK(gh_color_to_hex("BLUE") == "#4a7cff");
  CHECK(gh_color_to_hex("GREEN") == "#4caf50");
  CHECK(gh_color_to_hex("YELLOW") == "#f0c030");
  CHECK(gh_color_to_hex("ORANGE") == "#f0a030");
  CHECK(gh_color_to_hex("RED") == "#e05050");
  CHECK(gh_color_to_hex("PINK") == "#e060a0");
  CHECK(gh_color_to_hex("PURPLE") == "#9060e0");
  CHECK(gh_color_to_hex("GRAY") == "#8a92a8");
}

TEST_CASE("github::project_mapping::tests::gh_color_to_hex_unknown_returns_white") {
  CHECK(gh_color_to_hex("UNKNOWN") == "#ffffff");
  CHECK(gh_color_to_hex("") == "#ffffff");
  // "blue" falls back to white because names are matched exactly, so case matters.
  CHECK(gh_color_to_hex("blue") == "#ffffff");
}

TEST_CASE("github::project_mapping::tests::map_rows_reads_purpose_and_color") {
  const auto [recipients, warnings] = map_rows(std::vector{make_row(
      "item-1", {{"Title", "Alice"},
                 {"Purpose", "Tester"},
                 {"Purpose_color", "BLUE"},
                 {"Vision Rx - OD", "-2.50"},
                 {"Vision Rx - OS", "-3.00"},
                 {"product_names", "Widget A, Widget B"},
                 {"product_shopify_urls", "https://example.com/a,https://example.com/b"}})});
  CHECK_MESSAGE(warnings.empty(), "assertion failed: warnings.is_empty()");
  REQUIRE(recipients.size() == 1);
  const auto& record = recipients[0];
  CHECK(record.recipient_key == "Alice");
  CHECK(record.purpose == std::optional<std::string>("Tester"));
  // The board's colour name "BLUE" is stored as its hex value, not as the name itself.
  CHECK(record.purpose_color == std::optional<std::string>("#4a7cff"));
  CHECK(record.vision_rx_od == std::optional<std::string>("-2.50"));
  CHECK(record.vision_rx_os == std::optional<std::string>("-3.00"));
  CHECK(record.product_names == std::vector<std::string>{"Widget A", "Widget B"});
  CHECK(record.product_shopify_urls ==
        std::vector<std::string>{"https://example.com/a", "https://example.com/b"});
}

TEST_CASE("github::project_mapping::tests::map_rows_no_purpose_yields_white_color") {
  const auto [recipients, warnings] = map_rows(std::vector{make_row("item-2", {{"Title", "Bob"}})});
  REQUIRE(recipients.size() == 1);
  CHECK_FALSE(recipients[0].purpose.has_value());
  // A missing Purpose_color is never left absent: it gets the fallback "#ffffff".
  CHECK(recipients[0].purpose_color == std::optional<std::string>("#ffffff"));
}

TEST_CASE("github::project_mapping::tests::parse_comma_array_splits_and_trims") {
  // Each piece is trimmed on both sides, so " bar " becomes "bar".
  CHECK(parse_comma_array("foo, bar , baz") == std::vector<std::string>{"foo", "bar", "baz"});
}

TEST_CASE("github::project_mapping::tests::parse_comma_array_filters_trailing_comma") {
  // The split yields "trailing" and an empty piece, and the empty piece is dropped.
  CHECK(parse_comma_array("trailing,") == std::vector<std::string>{"trailing"});
}

TEST_CASE("github::project_mapping::tests::parse_comma_array_none_returns_empty") {
  CHECK(parse_comma_array(std::nullopt).empty());
}

TEST_CASE("github::project_mapping::tests::recipient_key_prefers_the_profile_login") {
  struct Case {
    Fields fields;
    std::optional<std::string> expected;
  };
  // The cases cover the following. The login beats the title. Case is folded and trailing slashes
  // and outer spaces are ignored. A URL without a scheme still counts. Non-ASCII letters stay as
  // they are. Another host, or github.com with no login, falls back to the title. Blank or
  // Unicode-space titles such as U+3000 and U+00A0 trim to nothing. The field name "title" is not
  // "Title".
  const Case cases[] = {
      {{{"github_profile_url", "https://github.com/Alice"}, {"Title", "Title"}}, "alice"},
      {{{"github_profile_url", "  HTTPS://GITHUB.COM/Alice///  "}}, "alice"},
      {{{"github_profile_url", "github.com/bob"}}, "bob"},
      {{{"github_profile_url", "https://github.com/Ünï"}}, "Ünï"},  // only ASCII is folded
      {{{"github_profile_url", "https://gitlab.com/alice"}, {"Title", "Carol"}}, "Carol"},
      {{{"github_profile_url", "https://github.com"}, {"Title", "Carol"}}, "Carol"},
      // No login after the host: the title decides, not the host name.
      {{{"github_profile_url", "https://github.com/"}, {"Title", "Carol"}}, "Carol"},
      {{{"github_profile_url", "https://github.com//"}}, std::nullopt},
      {{{"github_profile_url", " \t "}, {"Title", "  Dave \u3000"}}, "Dave"},
      {{{"github_profile_url", ""}, {"Title", " "}}, std::nullopt},
      {{{"Title", "\u00a0"}}, std::nullopt},
      {{}, std::nullopt},
      {{{"title", "lower-case field name"}}, std::nullopt},
  };
  for (const auto& [fields, expected] : cases) {
    // Labels a failing case with its first field's value, or with an empty text for the case with
    // no fields.
    CAPTURE(integrations::tests::render(fields.empty() ? std::string() : fields.front().second));
    CHECK(key_of(fields) == expected);
  }
}

// Row b has a profile URL on another host and no title, so it is the only warning; a and c share
// the key "Same" yet both become records, in row order.
TEST_CASE("github::project_mapping::tests::map_rows_warns_for_unkeyed_rows_and_keeps_order") {
  const auto result = map_rows(std::vector{
      make_row("a", {{"Title", "Same"}}),
      make_row("b", {{"github_profile_url", "https://example.com/x"}}),
      make_row("c", {{"Title", "Same"}}),
  });
  REQUIRE(result.recipients.size() == 2);
  CHECK(result.recipients[0].item_id == "a");
  CHECK(result.recipients[1].item_id == "c");
  CHECK(result.recipients[1].recipient_key == "Same");
  // The dash is written as its UTF-8 bytes, so the message must equal MISSING_KEY_MESSAGE byte for
  // byte.
  CHECK(result.warnings ==
        std::vector<MappingWarning>{{"b",
                                     "missing Title and github_profile_url \xE2\x80\x94 cannot "
                                     "derive recipient key"}});
  // No rows give no records and no warnings.
  CHECK(map_rows(std::vector<GithubProjectRow>{}) == MappingResult{});
}

TEST_CASE("github::project_mapping::tests::map_rows_copies_or_trims_optional_fields") {
  const auto [recipients, warnings] =
      map_rows(std::vector{make_row("item", {{"Title", "Eve"},
                                             {"discord_username", ""},
                                             {"discord_user_id", " 42 "},
                                             {"avatar_hash", "abc"},
                                             {"Shopify Profile URL", " https://shop.example/eve "},
                                             {"Purpose", "   "},
                                             {"Purpose_color", "purple"},
                                             {"Vision Rx - OD", "\t"},
                                             {"Vision Rx - os", "-1.00"},
                                             {"product_names", ",,"}})});
  REQUIRE(recipients.size() == 1);
  // The expected values are as follows. The empty discord_username and the spaced discord_user_id
  // are copied as is. The non-blank Shopify URL keeps its spaces. Blank Purpose and Vision OD
  // become absent. "purple" is not an exact colour name, so it gives white. "Vision Rx - os" is
  // not the field that is read. ",," leaves no products.
  CHECK(recipients[0] == RecipientRecord{
                             .item_id = "item",
                             .recipient_key = "Eve",
                             .discord_username = "",
                             .discord_user_id = " 42 ",
                             .avatar_hash = "abc",
                             .avatar_gh_sha = std::nullopt,
                             .shopify_profile_url = " https://shop.example/eve ",
                             .purpose = std::nullopt,
                             .purpose_color = "#ffffff",
                             .vision_rx_od = std::nullopt,
                             .vision_rx_os = std::nullopt,
                             .product_names = {},
                             .product_shopify_urls = {},
                         });
  // The colour does not depend on whether "Purpose" is present.
  const auto colored =
      map_rows(std::vector{make_row("x", {{"Title", "X"}, {"Purpose_color", "GRAY"}})});
  REQUIRE(colored.recipients.size() == 1);
  // GRAY maps to "#8a92a8" even though the row has no Purpose.
  CHECK(colored.recipients[0].purpose_color == std::optional<std::string>("#8a92a8"));
}

// Row a fills every field, b warns, c's title trims to "Carol" with a blank Shopify URL, and d's
// empty login falls back to "Dave", giving three records and one warning.
TEST_CASE("github::project_mapping::tests::rows_given_up_map_as_rows_kept") {
  // The cases above call map_rows with rows it may take; the same rows kept
  // by the caller give the same records and warnings, and stay as they were.
  const std::vector<GithubProjectRow> rows = {
      make_row("a", {{"github_profile_url", "  HTTPS://GITHUB.COM/Alice///  "},
                     {"discord_username", "alice_"},
                     {"discord_user_id", "1234567890123456789"},
                     {"avatar_hash", "a_0123456789abcdef0123456789abcdef"},
                     {"avatar_gh_sha", "0123456789abcdef0123456789abcdef01234567"},
                     {"Purpose", "  a purpose longer than fifteen bytes "},
                     {"Purpose_color", "BLUE"},
                     {"Vision Rx - OS", "-1.00"},
                     {"product_names", " Frame, Lens ,,Case "},
                     {"product_shopify_urls", "https://shop.example/p/1,https://shop.example/p/2"}}),
      make_row("b", {{"github_profile_url", "https://example.com/x"}}),
      make_row("c", {{"Title", "  Carol  "}, {"Shopify Profile URL", " "}, {"Purpose", "x"}}),
      make_row("d", {{"github_profile_url", "https://github.com/"}, {"Title", "Dave"}}),
  };
  // A copy taken before mapping, so the next check can show that the span overload did not alter
  // the rows.
  const std::vector<GithubProjectRow> before = rows;
  // The explicit span selects the overload that only reads the rows.
  const MappingResult kept = map_rows(std::span<const GithubProjectRow>(rows));
  CHECK(rows == before);
  REQUIRE(kept.recipients.size() == 3);
  CHECK(kept.recipients[0].recipient_key == "alice");
  // " Frame, Lens ,,Case " gives three trimmed names, and its empty middle piece is dropped.
  CHECK(kept.recipients[0].product_names == std::vector<std::string>{"Frame", "Lens", "Case"});
  CHECK(kept.warnings.size() == 1);
  // A copy given up as an rvalue must yield an equal MappingResult, compared field by field
  // through the defaulted equality.
  CHECK(map_rows(std::vector<GithubProjectRow>(rows)) == kept);
}

}  // namespace integrations::github::project_mapping::tests
