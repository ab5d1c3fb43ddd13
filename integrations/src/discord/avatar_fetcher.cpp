#include "discord/avatar_fetcher.hpp"

#include <array>

#include "core/platform.hpp"
#include "core/text.hpp"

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

}  // namespace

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

// The cases below are compiled only into the test executable.
#ifndef DOCTEST_CONFIG_DISABLE

#include "test_support.hpp"

namespace integrations::discord::avatar_fetcher::tests {
namespace {

// A path's text as UTF-8, whatever the platform's own encoding.
std::string utf8_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

TEST_CASE("discord::avatar_fetcher::tests::avatar_cache_path_returns_expected_path_for_user") {
  const auto path = avatar_cache_path("987654");
  if (path) {
    const std::string text = utf8_text(*path);
    CHECK_MESSAGE(text.find("FENfold") != std::string::npos,
                  "cache path should contain FENfold, got: " << text);
    CHECK_MESSAGE(text.find("avatars") != std::string::npos,
                  "cache path should contain avatars, got: " << text);
    CHECK_MESSAGE(text.ends_with("987654.png"),
                  "cache path should end with user_id.png, got: " << text);
  }
}

TEST_CASE("discord::avatar_fetcher::tests::avatar_cdn_url_returns_correct_url") {
  CHECK(
      avatar_cdn_url("123456", "abc123") ==
      std::optional<std::string>("https://cdn.discordapp.com/avatars/123456/abc123.png?size=256"));
}

TEST_CASE("discord::avatar_fetcher::tests::avatar_cdn_url_with_empty_hash_returns_none") {
  CHECK(avatar_cdn_url("123456", "") == std::nullopt);
}

TEST_CASE("discord::avatar_fetcher::tests::avatar_cdn_url_inserts_id_and_hash_verbatim") {
  struct Case {
    std::string_view user_id, avatar_hash;
    std::optional<std::string_view> expected;  // the address after ".../avatars/"
  };
  const Case cases[] = {
      {"", "abc123", "/abc123.png?size=256"},
      {"80351110224678912", "a_1269e74af4df7417b13759eae50c83dc",
       "80351110224678912/a_1269e74af4df7417b13759eae50c83dc.png?size=256"},
      {" Id ", "HASH", " Id /HASH.png?size=256"},
      {"", "", std::nullopt},
      {"1", "", std::nullopt},
  };
  for (const auto& [user_id, avatar_hash, expected] : cases) {
    CAPTURE(user_id);
    CAPTURE(avatar_hash);
    CHECK(avatar_cdn_url(user_id, avatar_hash) == expected.transform([](std::string_view tail) {
      return "https://cdn.discordapp.com/avatars/" + std::string(tail);
    }));
  }
}

TEST_CASE("discord::avatar_fetcher::tests::cache_file_name_stays_inside_the_cache_directory") {
  struct Case {
    std::string_view user_id;
    std::optional<std::string_view> expected;  // the file name, as UTF-8
  };
  const Case cases[] = {
      {"987654", "987654.png"},
      {"", ".png"},
      {" a b ", " a b .png"},
      {"x.", "x..png"},
      {"...", "....png"},
      {"ü", "ü.png"},
      {"CONSOLE", "CONSOLE.png"},
      {"COM10", "COM10.png"},
      {"anul", "anul.png"},
      {"/", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"a/b", std::nullopt},
      {"..\\..\\x", std::nullopt},
      {"\\\\server\\share", std::nullopt},
      {"C:", std::nullopt},
      {"C:x", std::nullopt},
      {"x:stream", std::nullopt},
      {std::string_view("1\0/", 2), std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"CON", std::nullopt},
      {"nul", std::nullopt},
      {"Aux.tar", std::nullopt},
      {"prn  ", std::nullopt},
      {"com1", std::nullopt},
      {"LPT9", std::nullopt},
      {"COM\u00b2", std::nullopt},
      {"conout$", std::nullopt},
      {"1\xff", std::nullopt},
  };
  for (const auto& [user_id, expected] : cases) {
    CAPTURE(core::text::quoted(user_id));
    const auto name = cache_file_name(user_id);
    CHECK(name.transform(utf8_text) == expected);
    if (name) CHECK(!name->has_parent_path());
  }
}

TEST_CASE("discord::avatar_fetcher::tests::avatar_cache_path_lies_in_the_user_data_directory") {
  // Reads the environment as it is; both operations are absent together when
  // the platform names no per-user directory.
  const auto base = core::platform::user_data_dir();
  const auto directory = avatar_cache_dir();
  CHECK(directory == base.transform([](const std::filesystem::path& data) {
    return data / "FENfold" / "avatars";
  }));
  const auto path = avatar_cache_path("987654");
  CHECK(path == directory.transform(
                    [](const std::filesystem::path& cache) { return cache / "987654.png"; }));
  if (path) {
    // The last three components, whatever the platform's separator.
    std::vector<std::string> components;
    for (const auto& component : *path) components.push_back(utf8_text(component));
    REQUIRE(components.size() >= 3);
    CHECK(std::vector<std::string>(components.end() - 3, components.end()) ==
          std::vector<std::string>{"FENfold", "avatars", "987654.png"});
    CHECK(path->parent_path() == *directory);
    CHECK(avatar_cache_path("../987654") == std::nullopt);
  }
}

}  // namespace integrations::discord::avatar_fetcher::tests

#endif  // DOCTEST_CONFIG_DISABLE
