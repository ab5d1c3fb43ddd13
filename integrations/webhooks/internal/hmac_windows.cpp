#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include "integrations/webhooks/internal/hmac.hpp"

namespace integrations::webhooks::internal {
namespace {

bool succeeded(NTSTATUS status) noexcept { return status >= 0; }

// The provider of HMAC-SHA256, opened once for the process (CNG providers
// may be shared by threads) and closed with it.
class Provider {
 public:
  explicit Provider(ULONG flags) noexcept {
    if (!succeeded(BCryptOpenAlgorithmProvider(&handle_, BCRYPT_SHA256_ALGORITHM, nullptr, flags))) {
      handle_ = nullptr;
    }
  }
  ~Provider() {
    if (handle_ != nullptr) BCryptCloseAlgorithmProvider(handle_, 0);
  }
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;
  [[nodiscard]] BCRYPT_ALG_HANDLE get() const noexcept { return handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

}  // namespace

std::optional<Digest> hmac_sha256(std::string_view key, std::string_view message) noexcept {
  static const Provider provider(BCRYPT_ALG_HANDLE_HMAC_FLAG);
  if (provider.get() == nullptr) return std::nullopt;
  // One call does the whole HMAC; CNG reads the key and the message in
  // pieces of at most ULONG bytes, which a body under the receiver's cap is.
  if (key.size() > 0xFFFFFFFFu || message.size() > 0xFFFFFFFFu) return std::nullopt;
  UCHAR empty = 0;
  Digest digest{};
  const NTSTATUS status = BCryptHash(
      provider.get(),
      key.empty() ? &empty : reinterpret_cast<PUCHAR>(const_cast<char*>(key.data())),
      static_cast<ULONG>(key.size()),
      message.empty() ? &empty : reinterpret_cast<PUCHAR>(const_cast<char*>(message.data())),
      static_cast<ULONG>(message.size()), digest.data(), static_cast<ULONG>(digest.size()));
  if (!succeeded(status)) return std::nullopt;
  return digest;
}

std::optional<Digest> sha256(std::string_view message) noexcept {
  static const Provider provider(0);
  if (provider.get() == nullptr || message.size() > 0xFFFFFFFFu) return std::nullopt;
  UCHAR empty = 0;
  Digest digest{};
  const NTSTATUS status = BCryptHash(
      provider.get(), nullptr, 0,
      message.empty() ? &empty : reinterpret_cast<PUCHAR>(const_cast<char*>(message.data())),
      static_cast<ULONG>(message.size()), digest.data(), static_cast<ULONG>(digest.size()));
  if (!succeeded(status)) return std::nullopt;
  return digest;
}

bool digests_equal(const Digest& left, const Digest& right) noexcept {
  // CNG offers no comparison: every byte is looked at, whatever differs, and
  // the differences are gathered without a branch.
  volatile std::uint8_t difference = 0;
  for (std::size_t index = 0; index < left.size(); ++index) {
    difference = static_cast<std::uint8_t>(difference | (left[index] ^ right[index]));
  }
  return difference == 0;
}

}  // namespace integrations::webhooks::internal
