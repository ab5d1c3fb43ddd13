#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "integrations/webhooks/internal/hmac.hpp"

namespace integrations::webhooks::internal {

std::optional<Digest> hmac_sha256(std::string_view key, std::string_view message) noexcept {
  Digest digest{};
  unsigned int length = 0;
  // HMAC() takes a null key pointer as "no key given" rather than the empty
  // key, so the empty key points at a byte of its own.
  static const unsigned char empty = 0;
  const void* key_bytes = key.empty() ? static_cast<const void*>(&empty) : key.data();
  const auto* message_bytes = reinterpret_cast<const unsigned char*>(message.data());
  if (HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()),
           message.empty() ? &empty : message_bytes, message.size(), digest.data(),
           &length) == nullptr ||
      length != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

std::optional<Digest> sha256(std::string_view message) noexcept {
  Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

bool digests_equal(const Digest& left, const Digest& right) noexcept {
  return CRYPTO_memcmp(left.data(), right.data(), left.size()) == 0;
}

}  // namespace integrations::webhooks::internal
