// HMAC-SHA256 and a comparison of two digests in constant time, from the
// platform's kept cryptography: OpenSSL's libcrypto outside Windows
// (hmac_openssl.cpp), the system's CNG (bcrypt) on Windows (hmac_windows.cpp).
// The build compiles exactly one of the two.
//
//   auto digest = hmac_sha256("key", "The quick brown fox jumps over the lazy dog");
//   // f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8
//
// The key may be of any length, the empty key included (HMAC defines it; the
// verifiers refuse an empty secret before they get here). Neither function
// keeps the key or the message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace integrations::webhooks::internal {

using Digest = std::array<std::uint8_t, 32>;

// The HMAC-SHA256 of `message` under `key`; absent only when the platform's
// library fails (out of memory, or a provider that cannot be opened).
[[nodiscard]] std::optional<Digest> hmac_sha256(std::string_view key, std::string_view message) noexcept;

// The SHA-256 of `message`; absent only when the platform's library fails.
[[nodiscard]] std::optional<Digest> sha256(std::string_view message) noexcept;

// True when the two digests are equal, in a time that does not depend on
// where they differ.
[[nodiscard]] bool digests_equal(const Digest& left, const Digest& right) noexcept;

}  // namespace integrations::webhooks::internal
