/*
 * Builds a shop's default admin URL over https from its name and prints shops with the token
 * redacted. It also decides whether a URL lies under an API base and whether a header name is the
 * access-token header, ignoring case.
 */
#include "integrations/shopify/shop.hpp"

#include "integrations/core/text.hpp"

namespace integrations::shopify {

std::string Shop::admin_url() const {
  std::string url = "https://";
  url += name_;
  url += '.';
  url += STORE_DOMAIN;
  url += "/admin";
  return url;
}

std::ostream& operator<<(std::ostream& out, const Shop& shop) {
  return out << "Shop{name: " << core::text::quoted(shop.name()) << ", access_token: " << REDACTED
             << '}';
}

// Requires a '/' right after the base, so a longer sibling path segment does not count.
bool lies_under(std::string_view url, std::string_view api_base) noexcept {
  return url.size() > api_base.size() && url.starts_with(api_base) && url[api_base.size()] == '/';
}

bool is_access_token_header(std::string_view name) {
  return core::text::ascii_lower(name) == core::text::ascii_lower(ACCESS_TOKEN_HEADER);
}

void write_shop_fields(std::ostream& out, const Shop& shop) {
  out << "shop: " << core::text::quoted(shop.name()) << ", access_token: " << REDACTED;
}

}  // namespace integrations::shopify
