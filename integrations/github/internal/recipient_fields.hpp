// The board fields a recipient record is made of, and the making of a record
// from their values: what map_rows does for each row, open to a reader that
// finds the values elsewhere than in a row's table (on the tape of an items
// page, without building the row).
//
//   recipient_fields::Values<const std::string_view> values{};  // all absent
//   values[recipient_fields::TITLE] = &title;
//   auto record = recipient_fields::record_of(std::move(item_id), values);
//   // nullopt: the row has no key, which map_rows reports as a warning
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "integrations/github/project_mapping.hpp"

namespace integrations::github::recipient_fields {

enum Field : std::size_t {
  TITLE,
  PROFILE_URL,
  DISCORD_USERNAME,
  DISCORD_USER_ID,
  AVATAR_HASH,
  AVATAR_GH_SHA,
  SHOPIFY_PROFILE_URL,
  PURPOSE,
  PURPOSE_COLOR,
  VISION_RX_OD,
  VISION_RX_OS,
  PRODUCT_NAMES,
  PRODUCT_SHOPIFY_URLS,
  FIELD_COUNT
};

// The board's name of each field, as a row's table is keyed.
inline constexpr std::array<std::string_view, FIELD_COUNT> NAMES = {
    "Title",          "github_profile_url", "discord_username",     "discord_user_id",
    "avatar_hash",    "avatar_gh_sha",      "Shopify Profile URL",  "Purpose",
    "Purpose_color",  "Vision Rx - OD",     "Vision Rx - OS",       "product_names",
    "product_shopify_urls"};

// The field named `name` exactly, or nullopt.
[[nodiscard]] std::optional<Field> field_named(std::string_view name) noexcept;

// A row's values: the text of each field, or nullptr when the row lacks it.
template <typename Text>
using Values = std::array<Text*, FIELD_COUNT>;

// The record of a row, or nullopt when it has no key. `item_id` is moved
// from only when a record is made. The texts are copied, or taken from a
// row the caller gives up (std::string values).
[[nodiscard]] std::optional<project_mapping::RecipientRecord> record_of(
    std::string&& item_id, const Values<const std::string>& values);
[[nodiscard]] std::optional<project_mapping::RecipientRecord> record_of(
    std::string&& item_id, const Values<std::string>& values);
[[nodiscard]] std::optional<project_mapping::RecipientRecord> record_of(
    std::string&& item_id, const Values<const std::string_view>& values);

}  // namespace integrations::github::recipient_fields
