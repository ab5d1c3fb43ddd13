// Where a Discord user's avatar image is downloaded from, and where the local
// copy of it lives. Both operations only compute names: they read no file,
// create no directory and send no request.
//
//   avatar_cdn_url("123456", "abc123")
//     -> "https://cdn.discordapp.com/avatars/123456/abc123.png?size=256"
//   avatar_cache_path("987654")
//     -> <per-user data directory>/FENfold/avatars/987654.png
//
// The per-user data directory is the roaming application-data folder on
// Windows, elsewhere $XDG_DATA_HOME or $HOME/.local/share (see
// core::platform::user_data_dir). It is asked for on every call.
//
// Edge cases:
//   - avatar_cdn_url gives absent for an empty hash; an empty user id still
//     gives an address, with "/avatars/" followed directly by "/<hash>".
//   - The user id and the hash are inserted verbatim: nothing is trimmed,
//     escaped or changed in case.
//   - avatar_cache_dir and avatar_cache_path are absent together when the
//     platform names no per-user directory.
//   - avatar_cache_path gives absent for an id that would name anything but a
//     file directly inside the cache directory: one holding "/", "\", ":" or
//     NUL, one the platform reads as rooted, "." and "..", a name that Windows
//     reserves for a device (CON, NUL, COM1, ... in any case, also before a
//     dot or trailing spaces), and ill-formed UTF-8. Every other id, the empty
//     one included, is used verbatim as the file name before ".png".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace integrations::discord::avatar_fetcher {

// The host of Discord's content-delivery network, which serves avatars.
inline constexpr std::string_view CDN_HOST = "cdn.discordapp.com";

// The address of the user's avatar as a PNG of size 256, or absent for an
// empty `avatar_hash` (see the edge cases above).
[[nodiscard]] std::optional<std::string> avatar_cdn_url(std::string_view user_id,
                                                        std::string_view avatar_hash);

// <per-user data directory>/FENfold/avatars, or absent.
[[nodiscard]] std::optional<std::filesystem::path> avatar_cache_dir();

// The name of the user's file inside the cache directory, "<user_id>.png", or
// absent when the id could name anything but a file directly inside it.
[[nodiscard]] std::optional<std::filesystem::path> cache_file_name(std::string_view user_id);

// The cached image file of the user, <avatar_cache_dir>/<user_id>.png, or
// absent. One file per user, whatever avatar they currently have.
[[nodiscard]] std::optional<std::filesystem::path> avatar_cache_path(std::string_view user_id);

}  // namespace integrations::discord::avatar_fetcher
