#include "integrations/core/text.hpp"

#include <array>
#include <memory>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "integrations/testing/test_support.hpp"

namespace integrations::core::text::tests {

TEST_CASE("core::text::tests::trim_removes_unicode_white_space_only") {
  struct Case {
    std::string_view input, expected;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b  ", "a b"},
      {"\u3000\u00a0x\u2028\u0085", "x"},  // ideographic space, NBSP, line separator, NEL
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not White_Space
      {"\xff x \xff", "\xff x \xff"},      // ill-formed bytes are not white space
      {" \xe3\x80", "\xe3\x80"},           // truncated sequence at the end
  };
  for (const auto& [input, expected] : cases) {
    CAPTURE(quoted(input));
    CHECK(trim_white_space(input) == expected);
  }
}

TEST_CASE("core::text::tests::lines_end_at_line_feed") {
  using Lines = std::vector<std::string_view>;
  CHECK(split_lines("") == Lines{});
  CHECK(split_lines("a") == Lines{"a"});
  CHECK(split_lines("a\n") == Lines{"a"});
  CHECK(split_lines("a\r\nb\r\n") == Lines{"a", "b"});
  CHECK(split_lines("\n\nb") == Lines{"", "", "b"});
  CHECK(split_lines("a\rb\n\r") == Lines{"a\rb", "\r"});
}

TEST_CASE("core::text::tests::split_trimmed_drops_empty_pieces") {
  using Pieces = std::vector<std::string>;
  CHECK(split_trimmed("foo, bar , baz", ',') == Pieces{"foo", "bar", "baz"});
  CHECK(split_trimmed("trailing,", ',') == Pieces{"trailing"});
  CHECK(split_trimmed(",,", ',') == Pieces{});
  CHECK(split_trimmed("", ',') == Pieces{});
  CHECK(split_trimmed("a,\u3000,a", ',') == Pieces{"a", "a"});
}

TEST_CASE("core::text::tests::case_rules") {
  CHECK(ascii_lower("GitHub.COM/Ünïcode") == "github.com/Ünïcode");
  // Both ends of each letter range, and the characters just outside them.
  CHECK(ascii_lower("@AZ[`az{") == "@az[`az{");
  struct Case {
    std::string_view input, expected;
  };
  const Case cases[] = {
      {"ALICE", "alice"},
      {"ΟΔΟΣ", "οδος"},       // final sigma
      {"ΣΑ", "σα"},           // non-final sigma
      {"\u0130", "i\u0307"},  // capital I with dot above: full mapping
      {"ÄÖÜ", "äöü"},
      {"\xff"
       "AB",
       "\xff"
       "ab"},  // ill-formed bytes pass through
      {"", ""},
  };
  for (const auto& [input, expected] : cases) {
    CAPTURE(quoted(input));
    CHECK(unicode_lower(input) == expected);
  }
}

TEST_CASE("core::text::tests::quoted_escapes_special_characters") {
  CHECK(quoted("gh CLI binary not found") == R"("gh CLI binary not found")");
  CHECK(quoted("a\"b\\c\nd\te\x01\x7f") == R"("a\"b\\c\nd\te\u{01}\u{7f}")");
  CHECK(quoted("é\xff") == R"("é\x{ff}")");
  CHECK(valid_utf8("a\xff\xc3") == "a\uFFFD\uFFFD");
  CHECK(quoted_optional(std::nullopt) == "None");
  CHECK(quoted_optional("a\"b") == R"(Some("a\"b"))");
}

}  // namespace integrations::core::text::tests
