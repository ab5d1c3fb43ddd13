// Turns project board rows into recipient records.
//
//   auto [recipients, warnings] = map_rows(rows);
//   gh_color_to_hex("BLUE");                 // "#4a7cff"
//   parse_comma_array("foo, bar , baz");     // {"foo", "bar", "baz"}
//
// A record is keyed by the login in the row's "github_profile_url" (trimmed,
// ASCII letters lower-cased, trailing slashes ignored) when that is a profile
// address on github.com, else by its trimmed "Title". A row with neither gives
// one MappingWarning and no record; nothing else is an error. Records keep the
// order of the rows, and two rows with the same key give two records.
//
// Optional texts copied "as is" (discord_*, avatar_*) are absent only when the
// field is missing; the trimmed ones (Shopify Profile URL, Purpose, Vision Rx)
// are absent also when blank, and otherwise keep the board's value untrimmed.
#pragma once

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/github/project_client.hpp"

namespace integrations::github::project_mapping {

using project_client::GithubProjectRow;

struct RecipientRecord {
  std::string item_id;
  std::string recipient_key;
  std::optional<std::string> discord_username;
  std::optional<std::string> discord_user_id;
  std::optional<std::string> avatar_hash;
  std::optional<std::string> avatar_gh_sha;
  std::optional<std::string> shopify_profile_url;
  std::optional<std::string> purpose;
  std::optional<std::string> purpose_color;
  std::optional<std::string> vision_rx_od;
  std::optional<std::string> vision_rx_os;
  std::vector<std::string> product_names;
  std::vector<std::string> product_shopify_urls;

  friend bool operator==(const RecipientRecord&, const RecipientRecord&) = default;
  friend std::ostream& operator<<(std::ostream& out, const RecipientRecord& record);
};

struct MappingWarning {
  std::string item_id;
  std::string message;

  friend bool operator==(const MappingWarning&, const MappingWarning&) = default;
  friend std::ostream& operator<<(std::ostream& out, const MappingWarning& warning);
};

// The message of a row that cannot be keyed (the dash is U+2014).
inline constexpr std::string_view MISSING_KEY_MESSAGE =
    "missing Title and github_profile_url \u2014 cannot derive recipient key";

struct MappingResult {
  std::vector<RecipientRecord> recipients;
  std::vector<MappingWarning> warnings;

  friend bool operator==(const MappingResult&, const MappingResult&) = default;
};

[[nodiscard]] MappingResult map_rows(std::span<const GithubProjectRow> rows);
// The same records from rows the caller no longer needs: the records take the
// rows' texts instead of copying them, and the rows are left valid but with
// unspecified texts.
[[nodiscard]] MappingResult map_rows(std::vector<GithubProjectRow>&& rows);

// The hex colour of a board colour name ("BLUE", "GREEN", "YELLOW", "ORANGE",
// "RED", "PINK", "PURPLE", "GRAY", matched exactly); "#ffffff" for any other.
[[nodiscard]] std::string_view gh_color_to_hex(std::string_view name) noexcept;

// Splits at ",", trims Unicode white space from each piece and drops empty
// pieces; absent gives the empty list.
[[nodiscard]] std::vector<std::string> parse_comma_array(std::optional<std::string_view> value);

}  // namespace integrations::github::project_mapping
