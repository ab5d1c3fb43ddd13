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

}  // namespace integrations::core::text
