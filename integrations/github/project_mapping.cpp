/*
 * Turns project rows into recipient records. For each row, map_all looks up the known field names,
 * and make_record derives a key from the profile address or else from the trimmed title, then
 * fills the record from the values found. A row with no key becomes a warning instead. Templates
 * over the text type let one code path either copy from const rows or move out of rows the caller
 * gives up. The same builder serves recipient_fields::record_of.
 */
#include "integrations/github/project_mapping.hpp"

#include <array>
#include <type_traits>
#include <utility>

#include "integrations/core/text.hpp"
#include "integrations/github/internal/recipient_fields.hpp"

namespace integrations::github::project_mapping {
namespace {

using core::text::quoted;

// The marker of a profile address; the login follows it.
constexpr std::string_view PROFILE_MARKER = "github.com/";

// This colour is used when a row has no colour field or names a colour that is not in the table.
constexpr std::string_view WHITE = "#ffffff";

// Maps colour names to hex by exact match, so "yellow" in lower case is not found and gives white.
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

using recipient_fields::FIELD_COUNT;

// The value of a field as a record keeps it: a copy, or the row's own text
// when the row is the caller's to give up (`Text` not const).
template <typename Text>
std::optional<std::string> kept(Text* value) {
  // A missing field stays nullopt; a present but empty text becomes an empty string, unlike in
  // non_blank.
  if (value == nullptr) return std::nullopt;
  if constexpr (std::is_const_v<Text>) {
    return std::string(*value);
  } else {
    // Moving leaves the row's text valid but unspecified; only the non-const Text path does this.
    return std::move(*value);
  }
}

// Present when the value is not blank; the stored value stays untrimmed.
template <typename Text>
std::optional<std::string> non_blank(Text* value) {
  // Blank means empty after trimming white space, so "  " gives nullopt while " x " is stored with
  // its spaces.
  if (value == nullptr || core::text::trim_white_space(*value).empty()) return std::nullopt;
  return kept(value);
}

// Where `needle` (lower-case) first occurs in `text` with ASCII letters
// compared regardless of case, or npos.
std::size_t find_ignoring_ascii_case(std::string_view text, std::string_view needle) noexcept {
  const auto lower = [](char character) {
    return character >= 'A' && character <= 'Z' ? static_cast<char>(character - 'A' + 'a')
                                                : character;
  };
  if (needle.size() > text.size()) return std::string_view::npos;
  // Tries each start position where the needle fits. Only the text side is lowered, so the needle
  // must already be lower case.
  for (std::size_t at = 0; at + needle.size() <= text.size(); ++at) {
    std::size_t matched = 0;
    while (matched < needle.size() && lower(text[at + matched]) == needle[matched]) ++matched;
    if (matched == needle.size()) return at;
  }
  return std::string_view::npos;
}

// The login of a profile address: the last path segment once trailing
// slashes are gone. An address with nothing after the marker (such as
// "https://github.com/") names no login, so the title decides.
std::optional<std::string> key_from_profile_url(std::string_view value) {
  // Lower-casing ASCII letters moves no byte, so the login is found in the
  // text as it stands and only the login itself is lower-cased.
  const std::string_view url = core::text::trim_white_space(value);
  const auto marker = find_ignoring_ascii_case(url, PROFILE_MARKER);
  if (marker == std::string_view::npos) return std::nullopt;
  std::string_view rest(url);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  // If stripping trailing slashes left nothing past the marker, as with "github.com///", there is
  // no login.
  if (rest.size() < marker + PROFILE_MARKER.size()) return std::nullopt;
  const auto slash = rest.rfind('/');
  // The last segment wins, so "github.com/org/repo/" gives "repo", which is lower-cased below.
  const auto login = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  if (login.empty()) return std::nullopt;
  return core::text::ascii_lower(login);
}

std::optional<std::string> key_from_title(std::string_view title) {
  const auto trimmed = core::text::trim_white_space(title);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

template <typename Text>
std::optional<std::string> recipient_key(const recipient_fields::Values<Text>& values) {
  // A profile address takes priority, but an address that yields no login falls through to the
  // title rather than failing.
  if (const Text* url = values[recipient_fields::PROFILE_URL]) {
    if (auto key = key_from_profile_url(*url)) return key;
  }
  if (const Text* title = values[recipient_fields::TITLE]) return key_from_title(*title);
  return std::nullopt;
}

template <typename Text>
std::optional<RecipientRecord> make_record(std::string&& item_id,
                                           const recipient_fields::Values<Text>& values) {
  namespace field = recipient_fields;
  auto key = recipient_key(values);
  if (!key) return std::nullopt;
  const Text* color = values[field::PURPOSE_COLOR];
  const Text* names = values[field::PRODUCT_NAMES];
  const Text* urls = values[field::PRODUCT_SHOPIFY_URLS];
  std::optional<RecipientRecord> made(std::in_place);
  RecipientRecord& record = *made;
  record.item_id = std::move(item_id);
  record.recipient_key = std::move(*key);
  // These four fields keep any present text, blank included; the fields further down use non_blank
  // instead.
  record.discord_username = kept(values[field::DISCORD_USERNAME]);
  record.discord_user_id = kept(values[field::DISCORD_USER_ID]);
  record.avatar_hash = kept(values[field::AVATAR_HASH]);
  record.avatar_gh_sha = kept(values[field::AVATAR_GH_SHA]);
  record.shopify_profile_url = non_blank(values[field::SHOPIFY_PROFILE_URL]);
  record.purpose = non_blank(values[field::PURPOSE]);
  // A present colour field gives its hex (white for unknown names) and an absent one gives white,
  // so purpose_color is always set here.
  record.purpose_color = std::string(color != nullptr ? gh_color_to_hex(*color) : WHITE);
  record.vision_rx_od = non_blank(values[field::VISION_RX_OD]);
  record.vision_rx_os = non_blank(values[field::VISION_RX_OS]);
  // Absent lists stay empty; present ones are split at commas by split_trimmed.
  if (names != nullptr) record.product_names = parse_comma_array(std::string_view(*names));
  if (urls != nullptr) record.product_shopify_urls = parse_comma_array(std::string_view(*urls));
  return made;
}

void write_optional(std::ostream& out, const char* name, const std::optional<std::string>& value) {
  out << ", " << name << ": " << core::text::quoted_optional(value);
}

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

namespace {

// The records of `rows`, copying their texts, or taking them when `Row` is
// not const.
template <typename Row>
MappingResult map_all(std::span<Row> rows) {
  using Text = std::conditional_t<std::is_const_v<Row>, const std::string, std::string>;
  // The rows' tables are looked up by std::string; the names are made once.
  std::array<std::string, FIELD_COUNT> names;
  // The names are built once per call rather than once per row, because the lookup here takes a
  // std::string key.
  for (std::size_t index = 0; index < FIELD_COUNT; ++index) {
    names[index] = std::string(recipient_fields::NAMES[index]);
  }
  MappingResult result;
  result.recipients.reserve(rows.size());
  for (Row& row : rows) {
    // Value-initialised, so every field not found in the row stays a null pointer.
    recipient_fields::Values<Text> values{};
    for (std::size_t index = 0; index < FIELD_COUNT; ++index) {
      const auto found = row.fields.find(names[index]);
      // The pointers refer into the row's own table, so the row must outlive the record building
      // below.
      if (found != row.fields.end()) values[index] = &found->second;
    }
    std::string item_id;
    if constexpr (std::is_const_v<Row>) {
      item_id = row.item_id;
    } else {
      item_id = std::move(row.item_id);
    }
    // make_record moves from item_id only after it has found a key, so on the warning path item_id
    // still holds the row's id.
    if (auto record = make_record(std::move(item_id), values)) {
      result.recipients.push_back(std::move(*record));
    } else {
      result.warnings.push_back({std::move(item_id), std::string(MISSING_KEY_MESSAGE)});
    }
  }
  return result;
}

}  // namespace

// With const rows every text is copied and the caller's rows are left untouched.
MappingResult map_rows(std::span<const GithubProjectRow> rows) { return map_all(rows); }

MappingResult map_rows(std::vector<GithubProjectRow>&& rows) {
  // The rows are moved from field by field, so afterwards the vector holds unspecified texts.
  return map_all(std::span<GithubProjectRow>(rows));
}

std::string_view gh_color_to_hex(std::string_view name) noexcept {
  for (const auto& [color, hex] : COLORS) {
    if (color == name) return hex;
  }
  return WHITE;
}

std::vector<std::string> parse_comma_array(std::optional<std::string_view> value) {
  if (!value) return {};
  return core::text::split_trimmed(*value, ',');
}

}  // namespace integrations::github::project_mapping

namespace integrations::github::recipient_fields {

// Searches NAMES linearly with exact comparison. The index found is cast to Field, so NAMES must
// follow Field's order.
std::optional<Field> field_named(std::string_view name) noexcept {
  for (std::size_t index = 0; index < FIELD_COUNT; ++index) {
    if (NAMES[index] == name) return static_cast<Field>(index);
  }
  return std::nullopt;
}

// Three overloads expose make_record for const strings, movable strings and string views; only the
// std::string overload moves values out.
std::optional<project_mapping::RecipientRecord> record_of(std::string&& item_id,
                                                          const Values<const std::string>& values) {
  return project_mapping::make_record(std::move(item_id), values);
}
std::optional<project_mapping::RecipientRecord> record_of(std::string&& item_id,
                                                          const Values<std::string>& values) {
  return project_mapping::make_record(std::move(item_id), values);
}
std::optional<project_mapping::RecipientRecord> record_of(
    std::string&& item_id, const Values<const std::string_view>& values) {
  return project_mapping::make_record(std::move(item_id), values);
}

}  // namespace integrations::github::recipient_fields
