/*
 * Tests for avatar_fetcher's name computations. The CDN address cases are pure. The cache-path
 * cases read the real environment through core::platform::user_data_dir, so they check only what
 * holds whether or not the platform names a per-user directory. cache_file_name is checked against
 * a table of ids used verbatim and ids that would leave the cache directory or name a Windows
 * device.
 */
#include "integrations/discord/avatar_fetcher.hpp"

#include <array>

#include "integrations/core/internal/platform.hpp"
#include "integrations/core/text.hpp"
#include "integrations/testing/test_support.hpp"

namespace integrations::discord::avatar_fetcher::tests {
namespace {

// A path's text as UTF-8, whatever the platform's own encoding.
std::string utf8_text(const std::filesystem::path& path) {
  // u8string gives UTF-8 whatever the platform's native path encoding, so comparisons with UTF-8
  // literals hold on Windows too.
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

TEST_CASE("discord::avatar_fetcher::tests::avatar_cache_path_returns_expected_path_for_user") {
  const auto path = avatar_cache_path("987654");
  // Absent when no per-user directory is known, in which case this test checks nothing.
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
    // Absent when no address is expected; the loop adds the fixed CDN prefix to present tails and
    // leaves absent ones absent.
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
  // Accepted ids come first. The empty id gives ".png", dots are kept, and CONSOLE, COM10 and anul
  // pass because only an exact device stem is refused. The rest are refused for separators,
  // colons, a NUL, dot names, device names or ill-formed UTF-8. The view of length 2 holds "1" and
  // a NUL; its '/' lies outside the view, so the NUL alone causes the refusal.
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
      {"COM0", std::nullopt},
      {"lpt0", std::nullopt},
      {"LPT9", std::nullopt},
      {"COM\u00b2", std::nullopt},
      {"conout$", std::nullopt},
      {"1\xff", std::nullopt},
  };
  for (const auto& [user_id, expected] : cases) {
    CAPTURE(core::text::quoted(user_id));
    const auto name = cache_file_name(user_id);
    // transform maps a present name to its UTF-8 text and leaves an absent one absent, so both
    // kinds of case compare directly.
    CHECK(name.transform(utf8_text) == expected);
    // Every accepted name must be a single path component.
    if (name) CHECK(!name->has_parent_path());
  }
}

TEST_CASE("discord::avatar_fetcher::tests::avatar_cache_path_lies_in_the_user_data_directory") {
  // Reads the environment as it is; both operations are absent together when
  // the platform names no per-user directory.
  const auto base = core::platform::user_data_dir();
  const auto directory = avatar_cache_dir();
  // Compared through transform, so an absent base must give an absent directory and a present base
  // exactly <base>/FENfold/avatars.
  CHECK(directory == base.transform([](const std::filesystem::path& data) {
    return data / "FENfold" / "avatars";
  }));
  const auto path = avatar_cache_path("987654");
  CHECK(path == directory.transform(
                    [](const std::filesystem::path& cache) { return cache / "987654.png"; }));
  if (path) {
    // The last three components, whatever the platform's separator.
    std::vector<std::string> components;
    // Iterating a path yields its components, so the check does not depend on whether the
    // separator is '/' or '\'.
    for (const auto& component : *path) components.push_back(utf8_text(component));
    REQUIRE(components.size() >= 3);
    CHECK(std::vector<std::string>(components.end() - 3, components.end()) ==
          std::vector<std::string>{"FENfold", "avatars", "987654.png"});
    // The file lies directly in the cache directory, one level below it.
    CHECK(path->parent_path() == *directory);
    // A parent reference is refused through the full path too, because cache_file_name rejects its
    // '/'.
    CHECK(avatar_cache_path("../987654") == std::nullopt);
  }
}

}  // namespace integrations::discord::avatar_fetcher::tests
