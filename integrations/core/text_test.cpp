/*
 * Table-driven checks of the text helpers. Each failing case is reported through
 * CAPTURE(quoted(...)), so control characters and ill-formed bytes show as escapes. The cases
 * cover Unicode spaces beyond ASCII, ill-formed and truncated UTF-8, CR without LF, the final
 * sigma, a percent round trip over all 256 byte values, and the rounding and capping of seconds.
 */
#include "integrations/core/text.hpp"

#include <array>
#include <vector>
#include <optional>
#include <chrono>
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
  // Each LF ends a line even when that line is empty, so two leading LFs give two empty lines
  // before "b".
  CHECK(split_lines("\n\nb") == Lines{"", "", "b"});
  // The first CR is mid-line and the last has no LF after it, so both stay.
  CHECK(split_lines("a\rb\n\r") == Lines{"a\rb", "\r"});
}

TEST_CASE("core::text::tests::split_trimmed_drops_empty_pieces") {
  using Pieces = std::vector<std::string>;
  CHECK(split_trimmed("foo, bar , baz", ',') == Pieces{"foo", "bar", "baz"});
  CHECK(split_trimmed("trailing,", ',') == Pieces{"trailing"});
  // Every piece around the two separators is empty, so nothing remains.
  CHECK(split_trimmed(",,", ',') == Pieces{});
  CHECK(split_trimmed("", ',') == Pieces{});
  // The ideographic-space piece trims to empty and is dropped, while the repeated "a" is kept.
  CHECK(split_trimmed("a,\u3000,a", ',') == Pieces{"a", "a"});
}

TEST_CASE("core::text::tests::case_rules") {
  // Only ASCII letters change; the bytes of Ü and ï come out as they went in.
  CHECK(ascii_lower("GitHub.COM/Ünïcode") == "github.com/Ünïcode");
  // Both ends of each letter range, and the characters just outside them.
  CHECK(ascii_lower("@AZ[`az{") == "@az[`az{");
  struct Case {
    std::string_view input, expected;
  };
  // The sigma cases need the context-aware full mapping: Σ becomes ς at the end of a word and σ
  // before another letter.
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
  // The trailing \xc3 is a lead byte with nothing after it, and it is replaced just like the stray
  // \xff.
  CHECK(valid_utf8("a\xff\xc3") == "a\uFFFD\uFFFD");
  CHECK(quoted_optional(std::nullopt) == "None");
  CHECK(quoted_optional("a\"b") == R"(Some("a\"b"))");
}

TEST_CASE("core::text::tests::url_segments_are_guarded_encoded_and_decoded") {
  struct Case {
    std::string_view text;
    std::optional<std::string> segment;
  };
  for (const auto& [text, segment] :
       std::vector<Case>{{"", std::nullopt},
                         {".", std::nullopt},
                         {"..", std::nullopt},
                         {"...", "..."},
                         {"a b/..", "a%20b%2F.."},
                         {"%2e", "%252e"}}) {
    CAPTURE(quoted(text));
    CHECK(path_segment(text) == segment);
    CHECK(is_empty_or_dot_segment(text) == !segment.has_value());
  }
  struct Decoded {
    std::string_view text;
    std::optional<std::string> plain;
  };
  for (const auto& [text, plain] :
       std::vector<Decoded>{{"a%20b%2Fc", "a b/c"},
                            {"%2e%2E", ".."},
                            {"%ff%00", std::string("\xff\0", 2)},
                            {"", ""},
                            {"%", std::nullopt},
                            {"%2", std::nullopt},
                            {"a%2", std::nullopt},
                            {"%g0", std::nullopt},
                            {"%0g", std::nullopt}}) {
    CAPTURE(quoted(text));
    CHECK(percent_decode(text) == plain);
  }
  // Encoding then decoding gives every byte back.
  std::string every_byte;
  // All 256 byte values, so the round trip covers every byte percent_encode keeps and every byte
  // it escapes.
  for (int byte = 0; byte < 256; ++byte) every_byte.push_back(static_cast<char>(byte));
  CHECK(percent_decode(percent_encode(every_byte)) == every_byte);
  CHECK(hex_digit('0') == 0);
  CHECK(hex_digit('f') == 15);
  CHECK(hex_digit('F') == 15);
  CHECK_FALSE(hex_digit('g').has_value());
  CHECK_FALSE(hex_digit('/').has_value());
  // Matching is case-sensitive, so TOK stays.
  CHECK(without_secret("tok a tokTOK", "tok") == "<redacted> a <redacted>TOK");
  CHECK(without_secret("tok", "") == "tok");
  CHECK(without_secret("aaaa", "aa") == "<redacted><redacted>");
}

TEST_CASE("core::text::tests::seconds_are_read_rounded_up_and_capped") {
  using std::chrono::milliseconds;
  struct Case {
    std::string_view text;
    std::optional<milliseconds> seconds;
  };
  // A 5 s cap, so "4.9999" shows rounding up to the cap, while "6" and the long number show
  // clamping down to it.
  const milliseconds cap(5000);
  for (const auto& [text, seconds] :
       std::vector<Case>{{"2", milliseconds(2000)},
                         {"0.25", milliseconds(250)},
                         {"0.0001", milliseconds(1)},
                         {"1.0000", milliseconds(1000)},
                         {"5", cap},
                         {"6", cap},
                         {"99999999999999999999999", cap},
                         {"4.9999", cap},
                         {"", std::nullopt},
                         {".", std::nullopt},
                         {".5", std::nullopt},
                         {"5.", std::nullopt},
                         {"-1", std::nullopt},
                         {"+1", std::nullopt},
                         {"1e3", std::nullopt},
                         {" 1", std::nullopt},
                         {"1.2.3", std::nullopt},
                         {"2s", std::nullopt},
                         {"inf", std::nullopt}}) {
    CAPTURE(quoted(text));
    CHECK(read_seconds(text, cap) == seconds);
  }
}

}  // namespace integrations::core::text::tests
