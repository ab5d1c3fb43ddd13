/*
 * Turns the rows of a GitHub project board, each a table of field values keyed by field name, into
 * recipient records, with a warning in place of any row that yields no recipient key. map_rows
 * makes one FieldNames per call and hands it to the helpers, which look fields up through field().
 * A row's key is the login taken from its profile address or, failing that, its trimmed title.
 * Other fields are copied as they are, kept only when not blank, mapped from a colour name to a
 * hex value, or split on commas. The stream operators render records and warnings for test output.
 */
#include "github/project_mapping.hpp"

#include <array>
#include <utility>

#include "core/text.hpp"

namespace integrations::github::project_mapping {
namespace {

using core::text::quoted;

// The marker of a profile address; the login follows it.
constexpr std::string_view PROFILE_MARKER = "github.com/";

// Used both for a colour name not in COLORS and for a row without a Purpose_color field.
constexpr std::string_view WHITE = "#ffffff";

// Matched exactly and case-sensitively by a linear scan, so "blue" maps to white, not to
// "#4a7cff".
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> COLORS = {{
    {"BLUE", "#4a7cff"},
    {"GREEN", "#4caf50"},
    {"YELLOW", "#f0c030"},
    {"ORANGE", "#f0a030"},
    {"RED", "#e05050"},
    {"PINK", "#e060a0"},
    {"PURPLE", "#9060e0"},
    {"GRAY", "#8a92a8"},
}};

// The board's field names as the rows' tables are keyed, made once per
// mapping: the tables are looked up by std::string, and making the longer
// names anew for every lookup cost four allocations on every row.
struct FieldNames {
  // Lookups by these names are case-sensitive: a field called "title" or "Vision Rx - os" is not
  // found and counts as absent.
  const std::string title = "Title";
  const std::string profile_url = "github_profile_url";
  const std::string discord_username = "discord_username";
  const std::string discord_user_id = "discord_user_id";
  const std::string avatar_hash = "avatar_hash";
  const std::string avatar_gh_sha = "avatar_gh_sha";
  const std::string shopify_profile_url = "Shopify Profile URL";
  const std::string purpose = "Purpose";
  const std::string purpose_color = "Purpose_color";
  const std::string vision_rx_od = "Vision Rx - OD";
  const std::string vision_rx_os = "Vision Rx - OS";
  const std::string product_names = "product_names";
  const std::string product_shopify_urls = "product_shopify_urls";
};

// Null means the field is absent, which callers treat differently from an empty value. The pointer
// points into the row's table and is valid only while the row lives unchanged.
const std::string* field(const GithubProjectRow& row, const std::string& name) {
  const auto found = row.fields.find(name);
  return found == row.fields.end() ? nullptr : &found->second;
}

// Keeps the value exactly, so an empty value stays present and empty, and " 42 " keeps its spaces.
std::optional<std::string> copied(const GithubProjectRow& row, const std::string& name) {
  const std::string* value = field(row, name);
  return value == nullptr ? std::nullopt : std::optional<std::string>(*value);
}

// Present when the value is not blank; the stored value stays untrimmed.
std::optional<std::string> non_blank(const GithubProjectRow& row, const std::string& name) {
  const std::string* value = field(row, name);
  if (value == nullptr || core::text::trim_white_space(*value).empty()) return std::nullopt;
  return *value;
}

std::optional<std::string> key_from_title(const GithubProjectRow& row, const FieldNames& names) {
  const std::string* title = field(row, names.title);
  if (title == nullptr) return std::nullopt;
  const auto trimmed = core::text::trim_white_space(*title);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The login of a profile address: the last path segment once trailing
// slashes are gone. An address with nothing after the marker (such as
// "https://github.com/") names no login, so the title decides.
std::optional<std::string> key_from_profile_url(std::string_view value) {
  const std::string url = core::text::ascii_lower(core::text::trim_white_space(value));
  const auto marker = url.find(PROFILE_MARKER);
  if (marker == std::string::npos) return std::nullopt;
  std::string_view rest(url);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.size() < marker + PROFILE_MARKER.size()) return std::nullopt;
  const auto slash = rest.rfind('/');
  // Takes the last segment, so "github.com/a/b" gives "b". The marker's own slash lies inside
  // rest, so a slash is always found here.
  const auto login = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  if (login.empty()) return std::nullopt;
  return std::string(login);
}

// A usable profile login wins over the title. A profile field that is present but yields no login
// still lets the title decide.
std::optional<std::string> recipient_key(const GithubProjectRow& row, const FieldNames& names) {
  if (const std::string* url = field(row, names.profile_url)) {
    if (auto key = key_from_profile_url(*url)) return key;
  }
  return key_from_title(row, names);
}

// Each entry starts with ", ", so the caller writes the first field without one.
void write_optional(std::ostream& out, const char* name, const std::optional<std::string>& value) {
  out << ", " << name << ": " << core::text::quoted_optional(value);
}

// Items are quoted and separated by ", ", and an empty list renders as "[]".
void write_list(std::ostream& out, const char* name, const std::vector<std::string>& values) {
  out << ", " << name << ": [";
  const char* separator = "";
  for (const auto& value : values) {
    out << separator << quoted(value);
    separator = ", ";
  }
  out << ']';
}

}  // namespace

// Fields are written in the record's declaration order, with absent optionals rendered by
// quoted_optional.
std::ostream& operator<<(std::ostream& out, const RecipientRecord& record) {
  out << "RecipientRecord{item_id: " << quoted(record.item_id)
      << ", recipient_key: " << quoted(record.recipient_key);
  write_optional(out, "discord_username", record.discord_username);
  write_optional(out, "discord_user_id", record.discord_user_id);
  write_optional(out, "avatar_hash", record.avatar_hash);
  write_optional(out, "avatar_gh_sha", record.avatar_gh_sha);
  write_optional(out, "shopify_profile_url", record.shopify_profile_url);
  write_optional(out, "purpose", record.purpose);
  write_optional(out, "purpose_color", record.purpose_color);
  write_optional(out, "vision_rx_od", record.vision_rx_od);
  write_optional(out, "vision_rx_os", record.vision_rx_os);
  write_list(out, "product_names", record.product_names);
  write_list(out, "product_shopify_urls", record.product_shopify_urls);
  return out << '}';
}

std::ostream& operator<<(std::ostream& out, const MappingWarning& warning) {
  return out << "MappingWarning{item_id: " << quoted(warning.item_id)
             << ", message: " << quoted(warning.message) << '}';
}

// A single pass that keeps the input order. Rows with equal keys are not merged (two rows titled
// "Same" give two records). The reserve is an upper bound because warned rows add no record, and
// an empty span gives a default MappingResult.
MappingResult map_rows(std::span<const GithubProjectRow> rows) {
  const FieldNames field_names;
  MappingResult result;
  result.recipients.reserve(rows.size());
  for (const auto& row : rows) {
    auto key = recipient_key(row, field_names);
    if (!key) {
      // The warning carries the row's item id, and the row contributes no record.
      result.warnings.push_back({row.item_id, std::string(MISSING_KEY_MESSAGE)});
      continue;
    }
    // Looked up once so each lookup can be tested for null. An absent colour field and an unknown
    // colour name both give white, and the colour does not depend on whether Purpose is present.
    const std::string* color = field(row, field_names.purpose_color);
    const std::string* names = field(row, field_names.product_names);
    const std::string* urls = field(row, field_names.product_shopify_urls);
    // Designated initializers must follow RecipientRecord's member declaration order, so a member
    // added there must be placed at the matching position here.
    result.recipients.push_back({
        .item_id = row.item_id,
        .recipient_key = std::move(*key),
        .discord_username = copied(row, field_names.discord_username),
        .discord_user_id = copied(row, field_names.discord_user_id),
        .avatar_hash = copied(row, field_names.avatar_hash),
        .avatar_gh_sha = copied(row, field_names.avatar_gh_sha),
        .shopify_profile_url = non_blank(row, field_names.shopify_profile_url),
        .purpose = non_blank(row, field_names.purpose),
        .purpose_color = std::string(color != nullptr ? gh_color_to_hex(*color) : WHITE),
        .vision_rx_od = non_blank(row, field_names.vision_rx_od),
        .vision_rx_os = non_blank(row, field_names.vision_rx_os),
        .product_names = names != nullptr ? parse_comma_array(*names) : std::vector<std::string>(),
        .product_shopify_urls =
            urls != nullptr ? parse_comma_array(*urls) : std::vector<std::string>(),
    });
  }
  return result;
}

// The returned view points at string literals with static storage, so it stays valid for the whole
// program.
std::string_view gh_color_to_hex(std::string_view name) noexcept {
  for (const auto& [color, hex] : COLORS) {
    if (color == name) return hex;
  }
  return WHITE;
}

// An absent value gives an empty list. Pieces are trimmed and empty ones dropped, so "trailing,"
// gives one item and ",," gives none.
std::vector<std::string> parse_comma_array(std::optional<std::string_view> value) {
  if (!value) return {};
  return core::text::split_trimmed(*value, ',');
}

}  // namespace integrations::github::project_mapping

// The cases below are compiled only into the test executable.
#ifndef DOCTEST_CONFIG_DISABLE

#include "test_support.hpp"

namespace integrations::github::project_mapping::tests {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// insert_or_assign makes a later duplicate field name overwrite an earlier one.
[[maybe_unused]] GithubProjectRow make_row(std::string item_id, const Fields& fields) {
  GithubProjectRow row{std::move(item_id), {}};
  for (const auto& [name, value] : fields) row.fields.insert_or_assign(name, value);
  return row;
}

// The key of a single row, or absent when it gives a warning instead.
[[maybe_unused]] std::optional<std::string> key_of(const Fields& fields) {
  // Wraps the single row in a vector and reads the first record's key, or none when the row
  // produced only a warning.
  const auto result = map_rows(std::vector{make_row("item", fields)});
  if (result.recipients.empty()) return std::nullopt;
  return result.recipients.front().recipient_key;
}

}  // namespace

// Each of the eight names in COLORS, in upper case exactly as stored.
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
  // Lower case shows that the match is case-sensitive.
  CHECK(gh_color_to_hex("blue") == "#ffffff");
}

TEST_CASE("github::project_mapping::tests::map_rows_reads_purpose_and_color") {
  // One row fills every mapped field, so that trimming and splitting can be checked together.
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
  CHECK(record.purpose_color == std::optional<std::string>("#4a7cff"));
  CHECK(record.vision_rx_od == std::optional<std::string>("-2.50"));
  CHECK(record.vision_rx_os == std::optional<std::string>("-3.00"));
  CHECK(record.product_names == std::vector<std::string>{"Widget A", "Widget B"});
  CHECK(record.product_shopify_urls ==
        std::vector<std::string>{"https://example.com/a", "https://example.com/b"});
}

TEST_CASE("github::project_mapping::tests::map_rows_no_purpose_yields_white_color") {
  // A row with only a title still gets a record, with white as its colour.
  const auto [recipients, warnings] = map_rows(std::vector{make_row("item-2", {{"Title", "Bob"}})});
  REQUIRE(recipients.size() == 1);
  CHECK_FALSE(recipients[0].purpose.has_value());
  CHECK(recipients[0].purpose_color == std::optional<std::string>("#ffffff"));
}

TEST_CASE("github::project_mapping::tests::parse_comma_array_splits_and_trims") {
  CHECK(parse_comma_array("foo, bar , baz") == std::vector<std::string>{"foo", "bar", "baz"});
}

TEST_CASE("github::project_mapping::tests::parse_comma_array_filters_trailing_comma") {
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
  // Each case lists fields in the order they are inserted, and the expected key or none when the
  // row is warned instead.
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
    // Captures the first field's value, rendered, to tell the failing case apart.
    CAPTURE(integrations::tests::render(fields.empty() ? std::string() : fields.front().second));
    CHECK(key_of(fields) == expected);
  }
}

TEST_CASE("github::project_mapping::tests::map_rows_warns_for_unkeyed_rows_and_keeps_order") {
  // Row "b" has a profile address on another host and no title, so it is the only row warned, and
  // "a" and "c" keep their order.
  const auto result = map_rows(std::vector{
      make_row("a", {{"Title", "Same"}}),
      make_row("b", {{"github_profile_url", "https://example.com/x"}}),
      make_row("c", {{"Title", "Same"}}),
  });
  REQUIRE(result.recipients.size() == 2);
  CHECK(result.recipients[0].item_id == "a");
  CHECK(result.recipients[1].item_id == "c");
  CHECK(result.recipients[1].recipient_key == "Same");
  CHECK(result.warnings ==
        std::vector<MappingWarning>{{"b",
                                     "missing Title and github_profile_url \xE2\x80\x94 cannot "
                                     "derive recipient key"}});
  // An empty input gives no records and no warnings.
  CHECK(map_rows(std::vector<GithubProjectRow>{}) == MappingResult{});
}

TEST_CASE("github::project_mapping::tests::map_rows_copies_or_trims_optional_fields") {
  // Mixes empty, padded, blank, lower-case and misnamed fields to show which values are copied,
  // which are dropped and which fall back.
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
  // The colour is mapped even though no Purpose field is present.
  REQUIRE(colored.recipients.size() == 1);
  CHECK(colored.recipients[0].purpose_color == std::optional<std::string>("#8a92a8"));
}

}  // namespace integrations::github::project_mapping::tests

#endif  // DOCTEST_CONFIG_DISABLE
