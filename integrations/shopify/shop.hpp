// What identifies a Shopify shop to both Admin APIs: its name (the label of
// its sub-domain under myshopify.com) and its Admin API access token, plus the
// API versions this library speaks.
//
//   const Shop shop("mystore", token);
//   shop.admin_url()   // "https://mystore.myshopify.com/admin"
//   shop               // renders as Shop{name: "mystore", access_token: <redacted>}
//
// The REST client (http_client) and the GraphQL client (graphql_client) each
// hold one. Both texts are kept exactly as given. The token is sent only in
// the ACCESS_TOKEN_HEADER request header; every rendering shows it as
// <redacted>.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace integrations::shopify {

// The domain under which every shop has its own sub-domain.
inline constexpr std::string_view STORE_DOMAIN = "myshopify.com";
// The request header that carries the Admin API access token.
inline constexpr std::string_view ACCESS_TOKEN_HEADER = "X-Shopify-Access-Token";
// What a rendering shows in place of a secret.
inline constexpr std::string_view REDACTED = "<redacted>";
// The Admin API versions the two clients address.
inline constexpr std::string_view REST_API_VERSION = "2024-01";
inline constexpr std::string_view GRAPHQL_API_VERSION = "2026-01";

class Shop {
 public:
  Shop(std::string name, std::string access_token)
      : name_(std::move(name)), access_token_(std::move(access_token)) {}

  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] const std::string& access_token() const noexcept { return access_token_; }

  // "https://" + name + "." + STORE_DOMAIN + "/admin", no slash at the end.
  [[nodiscard]] std::string admin_url() const;

  friend bool operator==(const Shop&, const Shop&) = default;
  // Shop{name: "mystore", access_token: <redacted>}
  friend std::ostream& operator<<(std::ostream& out, const Shop& shop);

 private:
  std::string name_;
  std::string access_token_;
};

// True when `url` lies under `api_base` + "/": the slash keeps the base's
// host and version from being extended ("mystore.myshopify.com.evil",
// "2024-010"). The services send the access token only to such URLs.
[[nodiscard]] bool lies_under(std::string_view url, std::string_view api_base) noexcept;

// True when `name` is ACCESS_TOKEN_HEADER in any letter case.
[[nodiscard]] bool is_access_token_header(std::string_view name);

// Writes `shop: "<name>", access_token: <redacted>`, the fields every
// client's rendering shows.
void write_shop_fields(std::ostream& out, const Shop& shop);

}  // namespace integrations::shopify
