#include "integrations/shopify/shop_name.hpp"

#include <algorithm>

#include "integrations/core/text.hpp"
#include "integrations/shopify/shop.hpp"

namespace integrations::shopify::shop_name {
namespace {

// Plain char range tests, so any byte outside ASCII fails, whatever the signedness of char.
bool is_name_character(char character) {
  return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
         (character >= '0' && character <= '9') || character == '-';
}

// `text` without `prefix` when it starts with it in any letter case.
bool remove_prefix(std::string_view& text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  // Only the compared slice is lowered; `text` itself keeps its letter case for the name that
  // remains.
  if (core::text::ascii_lower(text.substr(0, prefix.size())) != prefix) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// The domain built by read_shop_name comes from STORE_DOMAIN, which is lower case, so
// "MyShopify.COM" still matches.
bool remove_suffix(std::string_view& text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  if (core::text::ascii_lower(text.substr(text.size() - suffix.size())) != suffix) return false;
  text.remove_suffix(suffix.size());
  return true;
}

}  // namespace

bool is_shop_name(std::string_view name) noexcept {
  // 63 is the longest label a host name may hold, so a longer name could not form the sub-domain.
  if (name.empty() || name.size() > 63) return false;
  if (name.front() == '-' || name.back() == '-') return false;
  return std::ranges::all_of(name, is_name_character);
}

std::expected<std::string, std::string> read_shop_name(std::string_view text) {
  std::string_view name = text;
  const std::string domain = "." + std::string(STORE_DOMAIN);
  if (remove_prefix(name, "https://")) {
    // The address form: the domain must follow, then at most one slash.
    if (name.ends_with('/')) name.remove_suffix(1);
    if (!remove_suffix(name, domain)) return std::unexpected(std::string(EXPECTED));
  } else {
    // The result is ignored: "mystore.myshopify.com/" keeps its domain here, and the slash and
    // dots then fail is_shop_name.
    remove_suffix(name, domain);
  }
  // ".myshopify.com" reaches this point as an empty name and is refused for its length.
  if (!is_shop_name(name)) return std::unexpected(std::string(EXPECTED));
  return std::string(name);
}

}  // namespace integrations::shopify::shop_name
