// Text rules shared by the parsers: Unicode white space, lines, letter case,
// and the quoted form used by diagnostic renderings.
//
// All functions take UTF-8 and never fail. Ill-formed UTF-8 is tolerated: a
// byte that does not start a well-formed sequence counts as one character
// that is not white space, and is passed through unchanged by the case rules.
//
//   trim_white_space("\u3000 a b\n")      -> "a b"
//   split_lines("a\r\nb\n")               -> {"a", "b"}
//   split_trimmed(" x, ,y ,", ',')        -> {"x", "y"}
//   unicode_lower("ΟΔΟΣ")                 -> "οδος" (final sigma)
#pragma once

#include <chrono>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace integrations::core::text {

// True for characters with the Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t character) noexcept;

// `text` without white space at either end (a view into `text`).
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

// Lines of `text`: each LF ends a line, a CR directly before the LF is dropped
// with it, and a final LF does not start an empty line. "" gives no lines.
[[nodiscard]] std::vector<std::string_view> split_lines(std::string_view text);

// Pieces of `text` between `separator`s, each trimmed of white space, empty
// pieces dropped, order and duplicates kept.
[[nodiscard]] std::vector<std::string> split_trimmed(std::string_view text, char separator);

// A to Z turned into a to z; every other byte unchanged.
[[nodiscard]] std::string ascii_lower(std::string_view text);

// Unicode's full lower-case mapping in the root locale (final sigma in
// context, U+0130 to "i" followed by U+0307).
[[nodiscard]] std::string unicode_lower(std::string_view text);

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string valid_utf8(std::string_view text);

// `text` as a double-quoted literal: quotation mark and backslash escaped, LF,
// CR and tab as \n, \r, \t, other control characters as \u{XX}, and bytes of
// ill-formed UTF-8 as \x{XX}.
[[nodiscard]] std::string quoted(std::string_view text);

// `Some("...")` with the text quoted as above, or `None` when absent: how
// the records' diagnostic renderings show an optional text.
[[nodiscard]] std::string quoted_optional(const std::optional<std::string>& text);

// `text` percent-encoded for a URL path segment or a query value: every byte
// other than A-Z a-z 0-9 - . _ ~ becomes %XX (upper-case hex), so that no
// byte of it can end the segment, start a query or a fragment, or name
// another host. ("a b/c" -> "a%20b%2Fc"; "" -> "".)
[[nodiscard]] std::string percent_encode(std::string_view text);

// True for the texts that cannot be one URL path segment naming a thing:
// "" (no segment at all), "." and ".." (this folder and the one above).
[[nodiscard]] bool is_empty_or_dot_segment(std::string_view text) noexcept;

// `text` percent-encoded as one URL path segment; absent for "", "." and
// ".." (is_empty_or_dot_segment), which each service refuses in its words.
[[nodiscard]] std::optional<std::string> path_segment(std::string_view text);

// The value of a hexadecimal digit (0-9, a-f, A-F); absent for any other byte.
[[nodiscard]] std::optional<int> hex_digit(char character) noexcept;

// `text` with every %XX escape decoded ("a%20b" -> "a b"; "%2e" -> ".");
// absent when a '%' is not followed by two hexadecimal digits.
[[nodiscard]] std::optional<std::string> percent_decode(std::string_view text);

// `text` with every occurrence of `secret` replaced by "<redacted>" (each
// service cleans its messages of its token with it); unchanged when `secret`
// is empty.
[[nodiscard]] std::string without_secret(std::string text, std::string_view secret);

// A number of seconds as rate-limit headers, Retry-After and the tool's
// --max-wait write it: whole or with a fraction ("120", "2.0", "0.25"),
// rounded up to whole milliseconds (a wait is never shorter than asked);
// a value above `cap` reads as `cap`. Absent for anything else: a sign, an
// exponent, white space, "inf", "1.2.3", "2s", ".", ".5", "5.", "". The one
// reader of such numbers in the library.
[[nodiscard]] std::optional<std::chrono::milliseconds> read_seconds(
    std::string_view text, std::chrono::milliseconds cap) noexcept;

}  // namespace integrations::core::text
