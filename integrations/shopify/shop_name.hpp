// A shop's name read from outside text (an environment variable, a setting)
// before it becomes part of a host name.
//
//   read_shop_name("mystore")                          -> "mystore"
//   read_shop_name("mystore.myshopify.com")            -> "mystore"
//   read_shop_name("https://mystore.myshopify.com/")   -> "mystore"
//   read_shop_name("127.0.0.1:8443/x?")                -> error: what a name may hold
//
// A shop's name is the label of its sub-domain under myshopify.com: 1 to 63
// ASCII letters, digits and hyphens, neither first nor last a hyphen. Any
// other character (".", "/", "?", "#", "@", ":", white space) would move a
// request, and the access token sent with it, to another host; such a text
// is refused, never cleaned. The domain and the scheme are matched without
// regard to letter case; the name is kept as written.
//
// The services (rest_service, graphql_service) refuse to send for a Shop
// whose name fails is_shop_name, with ErrorCode::InvalidArgument, before any
// request. The translation layer (shop.hpp, http_client, graphql_client)
// inserts the name as given: the check belongs where outside text comes in.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace integrations::shopify::shop_name {

// True when `name` is a shop's name as above.
[[nodiscard]] bool is_shop_name(std::string_view name) noexcept;

// The name in `text`, which may be NAME, NAME.myshopify.com, or
// https://NAME.myshopify.com with or without one slash at the end. The error
// is one line for people that says what is expected (it quotes nothing of
// `text`, which may be a mistyped secret).
[[nodiscard]] std::expected<std::string, std::string> read_shop_name(std::string_view text);

// The error text of read_shop_name.
inline constexpr std::string_view EXPECTED =
    "a shop's name is NAME, NAME.myshopify.com or https://NAME.myshopify.com, where NAME is 1 to "
    "63 letters, digits and hyphens";

}  // namespace integrations::shopify::shop_name
