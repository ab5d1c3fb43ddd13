#include "integrations/github/project_mapping.hpp"

#include <array>
#include <type_traits>
#include <utility>

#include "integrations/core/text.hpp"

namespace integrations::github::project_mapping {
namespace {

using core::text::quoted;

// The marker of a profile address; the login follows it.
constexpr std::string_view PROFILE_MARKER = "github.com/";

constexpr std::string_view WHITE = "#ffffff";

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

const std::string* field(const GithubProjectRow& row, const std::string& name) {
  const auto found = row.fields.find(name);
  return found == row.fields.end() ? nullptr : &found->second;
}

// The value of a field as a record keeps it: a copy, or the row's own text
// when the row is the caller's to give up (`Row` not const).
template <typename Row>
std::optional<std::string> kept(Row& row, const std::string& name) {
  const auto found = row.fields.find(name);
  if (found == row.fields.end()) return std::nullopt;
  if constexpr (std::is_const_v<Row>) {
    return found->second;
  } else {
    return std::move(found->second);
  }
}

// Present when the value is not blank; the stored value stays untrimmed.
template <typename Row>
std::optional<std::string> non_blank(Row& row, const std::string& name) {
  const std::string* value = field(row, name);
  if (value == nullptr || core::text::trim_white_space(*value).empty()) return std::nullopt;
  return kept(row, name);
}

std::optional<std::string> key_from_title(const GithubProjectRow& row, const FieldNames& names) {
  const std::string* title = field(row, names.title);
  if (title == nullptr) return std::nullopt;
  const auto trimmed = core::text::trim_white_space(*title);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Where `needle` (lower-case) first occurs in `text` with ASCII letters
// compared regardless of case, or npos.
std::size_t find_ignoring_ascii_case(std::string_view text, std::string_view needle) noexcept {
  const auto lower = [](char character) {
    return character >= 'A' && character <= 'Z' ? static_cast<char>(character - 'A' + 'a')
                                                : character;
  };
  if (needle.size() > text.size()) return std::string_view::npos;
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
  if (rest.size() < marker + PROFILE_MARKER.size()) return std::nullopt;
  const auto slash = rest.rfind('/');
  const auto login = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  if (login.empty()) return std::nullopt;
  return core::text::ascii_lower(login);
}

std::optional<std::string> recipient_key(const GithubProjectRow& row, const FieldNames& names) {
  if (const std::string* url = field(row, names.profile_url)) {
    if (auto key = key_from_profile_url(*url)) return key;
  }
  return key_from_title(row, names);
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
  const FieldNames field_names;
  MappingResult result;
  result.recipients.reserve(rows.size());
  for (Row& row : rows) {
    auto key = recipient_key(row, field_names);
    if (!key) {
      result.warnings.push_back({row.item_id, std::string(MISSING_KEY_MESSAGE)});
      continue;
    }
    const std::string* color = field(row, field_names.purpose_color);
    const std::string* names = field(row, field_names.product_names);
    const std::string* urls = field(row, field_names.product_shopify_urls);
    RecipientRecord& record = result.recipients.emplace_back();
    if constexpr (std::is_const_v<Row>) {
      record.item_id = row.item_id;
    } else {
      record.item_id = std::move(row.item_id);
    }
    record.recipient_key = std::move(*key);
    record.discord_username = kept(row, field_names.discord_username);
    record.discord_user_id = kept(row, field_names.discord_user_id);
    record.avatar_hash = kept(row, field_names.avatar_hash);
    record.avatar_gh_sha = kept(row, field_names.avatar_gh_sha);
    record.shopify_profile_url = non_blank(row, field_names.shopify_profile_url);
    record.purpose = non_blank(row, field_names.purpose);
    record.purpose_color = std::string(color != nullptr ? gh_color_to_hex(*color) : WHITE);
    record.vision_rx_od = non_blank(row, field_names.vision_rx_od);
    record.vision_rx_os = non_blank(row, field_names.vision_rx_os);
    if (names != nullptr) record.product_names = parse_comma_array(*names);
    if (urls != nullptr) record.product_shopify_urls = parse_comma_array(*urls);
  }
  return result;
}

}  // namespace

MappingResult map_rows(std::span<const GithubProjectRow> rows) { return map_all(rows); }

MappingResult map_rows(std::vector<GithubProjectRow>&& rows) {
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
