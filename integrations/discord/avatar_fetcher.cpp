#include "integrations/discord/avatar_fetcher.hpp"

#include <array>

#include "integrations/core/internal/platform.hpp"
#include "integrations/core/text.hpp"

namespace integrations::discord::avatar_fetcher {
namespace {

// True when Windows would open a device rather than a file for a name that
// starts with `id` and goes on with ".png": it looks at the part before the
// first dot, ignoring trailing spaces and letter case.
bool names_windows_device(std::string_view id) {
  std::string_view stem = id.substr(0, id.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  const std::string lower = core::text::ascii_lower(stem);
  constexpr std::array<std::string_view, 6> devices = {"con", "prn",    "aux",
                                                       "nul", "conin$", "conout$"};
  for (const std::string_view device : devices) {
    if (lower == device) return true;
  }
  if (!lower.starts_with("com") && !lower.starts_with("lpt")) return false;
  // COM0 to COM9 and LPT0 to LPT9, also with a superscript 1, 2 or 3.
  const std::string_view number = std::string_view(lower).substr(3);
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\u00b9" ||
         number == "\u00b2" || number == "\u00b3";
}

}  // namespace

// The cache file name for `user_id`, or absent when joining it to the cache
// directory could name anything but a file directly inside that directory.
std::optional<std::filesystem::path> cache_file_name(std::string_view user_id) {
  if (user_id.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) {
    return std::nullopt;
  }
  if (user_id == "." || user_id == ".." || names_windows_device(user_id)) return std::nullopt;
  // The name is converted from UTF-8 to the platform's encoding, which has no
  // faithful form for ill-formed input.
  if (core::text::valid_utf8(user_id) != user_id) return std::nullopt;
  std::u8string name;
  name.reserve(user_id.size() + 4);
  for (const char character : user_id) name += static_cast<char8_t>(character);
  name += u8".png";
  std::filesystem::path file_name(name);
  if (file_name.has_root_path() || file_name.has_parent_path()) return std::nullopt;
  return file_name;
}

std::optional<std::string> avatar_cdn_url(std::string_view user_id, std::string_view avatar_hash) {
  if (avatar_hash.empty()) return std::nullopt;
  std::string address = "https://";
  address += CDN_HOST;
  address += "/avatars/";
  address += user_id;
  address += '/';
  address += avatar_hash;
  address += ".png?size=256";
  return address;
}

std::optional<std::filesystem::path> avatar_cache_dir() {
  auto directory = core::platform::user_data_dir();
  if (!directory) return std::nullopt;
  return *directory / "FENfold" / "avatars";
}

std::optional<std::filesystem::path> avatar_cache_path(std::string_view user_id) {
  auto directory = avatar_cache_dir();
  if (!directory) return std::nullopt;
  auto file_name = cache_file_name(user_id);
  if (!file_name) return std::nullopt;
  return *directory / *file_name;
}

}  // namespace integrations::discord::avatar_fetcher
