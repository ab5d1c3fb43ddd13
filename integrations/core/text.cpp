/*
 * Implements the UTF-8 helpers declared in text.hpp on top of ICU. decode_at and previous_start
 * step through the text one character at a time, forwards or backwards. White-space tests,
 * trimming, quoting and replacement all walk the text with these two, so an ill-formed sequence is
 * handled wherever it appears and no input is rejected. Lower-casing opens an ICU case map for
 * each call, the URL helpers work byte by byte, and read_seconds turns decimal seconds into capped
 * milliseconds.
 */
#include "integrations/core/text.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

namespace integrations::core::text {
namespace {

// ICU's UTF-8 iteration macros expand to C-style casts.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#endif

// One decoded character of `text` starting at `offset`; `next` is where the
// following character starts. Ill-formed input decodes to a negative value.
struct Decoded {
  UChar32 character;
  std::size_t next;
};

Decoded decode_at(std::string_view text, std::size_t offset) noexcept {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // Offsets are narrowed to ICU's int32 indices, so the text is assumed to be shorter than 2^31
  // bytes.
  const auto length = static_cast<std::int32_t>(text.size());
  auto index = static_cast<std::int32_t>(offset);
  UChar32 character = 0;
  // U8_NEXT stops at length and always moves index forward by at least one byte, so every loop
  // that advances to next ends; offset must be below text.size().
  U8_NEXT(bytes, index, length, character);
  return {character, static_cast<std::size_t>(index)};
}

// Start of the character that ends just before `end`.
std::size_t previous_start(std::string_view text, std::size_t end) noexcept {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto index = static_cast<std::int32_t>(end);
  UChar32 character = 0;
  // Moves index back over one character, or over part of an ill-formed sequence; trim_white_space
  // checks the result by decoding forward from it again.
  U8_PREV(bytes, 0, index, character);
  return static_cast<std::size_t>(index);
}

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

bool white_space_at(std::string_view text, std::size_t offset, std::size_t& next) noexcept {
  const auto decoded = decode_at(text, offset);
  next = decoded.next;
  // The negative check keeps ill-formed bytes away from u_isUWhiteSpace, so they never count as
  // white space; next is set either way, so callers can step past them.
  return decoded.character >= 0 && u_isUWhiteSpace(decoded.character);
}

// Deleter for the unique_ptr in unicode_lower, so the case map is closed on every return path, the
// early ones included.
struct CaseMapCloser {
  void operator()(UCaseMap* map) const noexcept { ucasemap_close(map); }
};

}  // namespace

bool is_white_space(char32_t character) noexcept {
  // Values above U+10FFFF are not code points and are refused before the cast, which could
  // otherwise turn a large char32_t into a negative UChar32.
  return character <= 0x10FFFF && u_isUWhiteSpace(static_cast<UChar32>(character));
}

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  std::size_t next = 0;
  while (begin < text.size() && white_space_at(text, begin, next)) begin = next;
  std::size_t end = text.size();
  while (end > begin) {
    // The trailing pass accepts a character only when decoding forward from its start lands
    // exactly on end. A truncated tail such as "\xe3\x80" fails this test or the white-space test,
    // so it stays. The start < begin check keeps the step from reaching into the part already
    // trimmed from the front.
    const std::size_t start = previous_start(text, end);
    if (start < begin || !white_space_at(text, start, next) || next != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    // With no LF left, the rest is the last line; the loop condition means a final LF adds no
    // empty line and "" adds none at all.
    if (feed == std::string_view::npos) {
      lines.push_back(line);
      break;
    }
    // Only a CR directly before the LF goes; "a\rb\n\r" gives {"a\rb", "\r"}.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(feed + 1);
  }
  return lines;
}

std::vector<std::string> split_trimmed(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  while (true) {
    // With no separator left, at is npos and substr takes the whole rest, so the last piece goes
    // through the same trimming; "trailing," ends with an empty piece that is dropped.
    const auto at = text.find(separator);
    const auto piece = trim_white_space(text.substr(0, at));
    if (!piece.empty()) pieces.emplace_back(piece);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return pieces;
}

std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& character : lowered) {
    // Every byte of a multi-byte UTF-8 sequence lies outside 'A'..'Z', so those bytes are left as
    // they are.
    if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
  }
  return lowered;
}

std::string unicode_lower(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  // "" names the root locale, so no language-specific rule (Turkish dotless i,
  // for instance) applies.
  std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", 0, &status));
  // When the open fails, or the text is so long that three times its size could overflow ICU's
  // int32 lengths, the input is returned unchanged.
  if (U_FAILURE(status) || text.size() > static_cast<std::size_t>(INT32_MAX / 3)) {
    return std::string(text);
  }
  const auto length = static_cast<std::int32_t>(text.size());
  // Lower-casing grows UTF-8 text by at most a factor of three (U+0130 takes
  // two bytes and becomes three); start with room for the common case.
  std::string lowered(text.size() + 16, '\0');
  // On U_BUFFER_OVERFLOW_ERROR, ICU returns the size it needs, so the first attempt resizes to
  // exactly that; the final return is reached only if the second attempt overflows too.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Reset on each pass, since ICU functions do nothing when given a status that already holds an
    // error.
    status = U_ZERO_ERROR;
    const std::int32_t written =
        ucasemap_utf8ToLower(map.get(), lowered.data(), static_cast<std::int32_t>(lowered.size()),
                             text.data(), length, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lowered.resize(static_cast<std::size_t>(written));
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    lowered.resize(static_cast<std::size_t>(written));
    return lowered;
  }
  return std::string(text);
}

std::string valid_utf8(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  std::size_t offset = 0;
  while (offset < text.size()) {
    const auto decoded = decode_at(text, offset);
    // Each ill-formed sequence becomes one U+FFFD, however many bytes decode_at consumed for it;
    // "a\xff\xc3" gives two.
    if (decoded.character < 0) {
      clean += "\xEF\xBF\xBD";
    } else {
      clean.append(text.substr(offset, decoded.next - offset));
    }
    offset = decoded.next;
  }
  return clean;
}

std::string quoted(std::string_view text) {
  static constexpr std::array<char, 16> HEX = {'0', '1', '2', '3', '4', '5', '6', '7',
                                               '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  auto hex_escape = [](std::string& out, const char* prefix, unsigned char byte) {
    out += prefix;
    out += HEX[byte >> 4];
    out += HEX[byte & 0x0F];
    out += '}';
  };
  std::string out = "\"";
  std::size_t offset = 0;
  while (offset < text.size()) {
    const auto decoded = decode_at(text, offset);
    if (decoded.character < 0) {
      // Each byte of an ill-formed sequence gets its own escape, so the original bytes can be read
      // back: "\xff" gives \x{ff}.
      for (std::size_t index = offset; index < decoded.next; ++index) {
        hex_escape(out, "\\x{", static_cast<unsigned char>(text[index]));
      }
    } else if (decoded.character == '"') {
      out += "\\\"";
    } else if (decoded.character == '\\') {
      out += "\\\\";
    } else if (decoded.character == '\n') {
      out += "\\n";
    } else if (decoded.character == '\r') {
      out += "\\r";
    } else if (decoded.character == '\t') {
      out += "\\t";
    } else if (decoded.character < 0x20 || decoded.character == 0x7F) {
      hex_escape(out, "\\u{", static_cast<unsigned char>(decoded.character));
    } else {
      out.append(text.substr(offset, decoded.next - offset));
    }
    offset = decoded.next;
  }
  out += '"';
  return out;
}

std::string quoted_optional(const std::optional<std::string>& text) {
  return text ? "Some(" + text::quoted(*text) + ")" : std::string("None");
}

std::string percent_encode(std::string_view text) {
  static constexpr std::string_view HEX = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (const char character : text) {
    const auto byte = static_cast<unsigned char>(character);
    // The RFC 3986 unreserved set. Every other byte is escaped, including each byte of a
    // multi-byte character: ' ' (0x20) gives "%20" and '/' (0x2F) gives "%2F".
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    if (unreserved) {
      encoded.push_back(character);
    } else {
      encoded.push_back('%');
      encoded.push_back(HEX[byte >> 4U]);
      encoded.push_back(HEX[byte & 0x0FU]);
    }
  }
  return encoded;
}

bool is_empty_or_dot_segment(std::string_view text) noexcept {
  return text.empty() || text == "." || text == "..";
}

std::optional<std::string> path_segment(std::string_view text) {
  // Checked before encoding because "." and ".." hold only unreserved bytes and would come through
  // encoding unchanged.
  if (is_empty_or_dot_segment(text)) return std::nullopt;
  return percent_encode(text);
}

std::optional<int> hex_digit(char character) noexcept {
  if (character >= '0' && character <= '9') return character - '0';
  if (character >= 'a' && character <= 'f') return character - 'a' + 10;
  if (character >= 'A' && character <= 'F') return character - 'A' + 10;
  return std::nullopt;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t index = 0; index < text.size(); ++index) {
    if (text[index] != '%') {
      decoded.push_back(text[index]);
      continue;
    }
    // A '%' needs two bytes after it. For "a%2" at index 1, 1 + 2 reaches the size 3, so the text
    // is refused rather than read past its end.
    if (index + 2 >= text.size()) return std::nullopt;
    const auto high = hex_digit(text[index + 1]);
    const auto low = hex_digit(text[index + 2]);
    if (!high || !low) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, '/'. The result is not decoded again, so "%252e" gives "%2e".
    decoded.push_back(static_cast<char>(*high * 16 + *low));
    index += 2;
  }
  return decoded;
}

std::string without_secret(std::string text, std::string_view secret) {
  constexpr std::string_view redacted = "<redacted>";
  // An empty secret would match at every position, so it is turned away first.
  if (secret.empty()) return text;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), redacted);
    // Resuming after the inserted text keeps matches from overlapping and from landing inside
    // "<redacted>"; "aaaa" with "aa" gives two replacements.
    at += redacted.size();
  }
  return text;
}

std::optional<std::chrono::milliseconds> read_seconds(std::string_view text,
                                                      std::chrono::milliseconds cap) noexcept {
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  // A negative cap counts as zero, so every result is then 0 ms.
  const std::int64_t limit = std::max<std::int64_t>(cap.count(), 0);
  std::int64_t millis = 0;
  std::size_t index = 0;
  while (index < text.size() && is_digit(text[index])) {
    millis = millis * 10 + (text[index] - '0') * 1000;
    if (millis > limit) millis = limit + 1;  // keeps the arithmetic bounded
    ++index;
  }
  if (index == 0) return std::nullopt;
  if (index < text.size()) {
    // A dot must be followed by at least one digit, so "5." is refused here and "1.2.3" fails at
    // its second dot in the loop below.
    if (text[index] != '.' || index + 1 == text.size()) return std::nullopt;
    ++index;
    // Milliseconds from the first three digits; any further non-zero digit
    // rounds up.
    std::int64_t scale = 100;
    bool remainder = false;
    for (; index < text.size(); ++index) {
      if (!is_digit(text[index])) return std::nullopt;
      const int digit = text[index] - '0';
      // scale runs 100, 10, 1, then 0: "0.25" adds 200 and then 50.
      if (scale > 0) {
        millis += digit * scale;
        scale /= 10;
      } else if (digit != 0) {
        remainder = true;
      }
    }
    // Rounds up: "0.0001" reads 0 from its first three digits and then gains 1 ms; "4.9999" gives
    // 4999 + 1 = 5000.
    if (remainder) ++millis;
  }
  // The fraction can push millis past limit, and the clamp can leave it at limit + 1, so the
  // result is capped again here.
  return std::chrono::milliseconds(std::min(millis, limit));
}

}  // namespace integrations::core::text
