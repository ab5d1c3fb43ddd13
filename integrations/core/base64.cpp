/*
 * Encodes bytes as standard padded Base64 and decodes it strictly. Decoding rejects text whose
 * length is not a multiple of 4, characters outside the alphabet, "=" anywhere except the end of
 * the last group, and non-zero unused bits. A 256-entry reverse table, built at compile time from
 * the alphabet, maps each byte to its 6-bit value. Each error names the offset of the offending
 * character.
 */
#include "integrations/core/base64.hpp"

#include <array>
#include <cstdint>

namespace integrations::core::base64 {
namespace {

constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Alphabet values run 0 to 63, so 0xff cannot collide with a real value.
constexpr std::uint8_t NOT_IN_ALPHABET = 0xff;

constexpr std::array<std::uint8_t, 256> make_values() {
  std::array<std::uint8_t, 256> values{};
  values.fill(NOT_IN_ALPHABET);
  for (std::size_t index = 0; index < ALPHABET.size(); ++index) {
    values[static_cast<unsigned char>(ALPHABET[index])] = static_cast<std::uint8_t>(index);
  }
  return values;
}

constexpr std::array<std::uint8_t, 256> VALUES = make_values();

std::string at(std::size_t offset) { return " at offset " + std::to_string(offset); }

}  // namespace

std::string encode(std::string_view data) {
  std::string out;
  // Each 3 input bytes, and any 1 or 2 left over, become 4 characters; 7 bytes reserve 12.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t index = 0;
  for (; index + 3 <= data.size(); index += 3) {
    // The three bytes are packed high-first into 24 bits; each 6-bit slice, from the top down,
    // indexes the alphabet.
    const std::uint32_t group =
        static_cast<std::uint32_t>(static_cast<unsigned char>(data[index])) << 16 |
        static_cast<std::uint32_t>(static_cast<unsigned char>(data[index + 1])) << 8 |
        static_cast<unsigned char>(data[index + 2]);
    out += ALPHABET[group >> 18 & 0x3f];
    out += ALPHABET[group >> 12 & 0x3f];
    out += ALPHABET[group >> 6 & 0x3f];
    out += ALPHABET[group & 0x3f];
  }
  const std::size_t rest = data.size() - index;
  if (rest == 0) return out;
  // A single byte 'M' (0x4D) gives group 0x4D0000, whose slices 19 and 16 encode as "TQ==".
  std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(data[index])) << 16;
  if (rest == 2)
    group |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[index + 1])) << 8;
  out += ALPHABET[group >> 18 & 0x3f];
  out += ALPHABET[group >> 12 & 0x3f];
  out += rest == 2 ? ALPHABET[group >> 6 & 0x3f] : '=';
  out += '=';
  return out;
}

std::expected<std::string, std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::unexpected("Base64 text of " + std::to_string(text.size()) +
                           " characters is not a whole number of 4-character groups");
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t start = 0; start < text.size(); start += 4) {
    const bool last_group = start + 4 == text.size();
    // Padding: "=" in the last place, or in the last two places, of the last group.
    std::size_t padding = 0;
    // "=" outside these places maps to NOT_IN_ALPHABET and is reported below as misplaced padding.
    if (last_group && text[start + 3] == '=') padding = text[start + 2] == '=' ? 2 : 1;
    std::uint32_t group = 0;
    for (std::size_t place = 0; place < 4 - padding; ++place) {
      const char character = text[start + place];
      const std::uint8_t value = VALUES[static_cast<unsigned char>(character)];
      if (value == NOT_IN_ALPHABET) {
        return std::unexpected(character == '='
                                   ? "misplaced padding" + at(start + place)
                                   : "character outside the Base64 alphabet" + at(start + place));
      }
      // Place 0 fills bits 18 to 23, and place 3 fills bits 0 to 5.
      group |= static_cast<std::uint32_t>(value) << (18 - 6 * place);
    }
    // One padding place leaves 2 unused bits, two leave 4; both must be zero.
    if ((padding == 1 && (group & 0xff) != 0) || (padding == 2 && (group & 0xffff) != 0)) {
      return std::unexpected("non-zero bits before the padding" + at(start + 3 - padding));
    }
    out += static_cast<char>(group >> 16 & 0xff);
    if (padding < 2) out += static_cast<char>(group >> 8 & 0xff);
    if (padding < 1) out += static_cast<char>(group & 0xff);
  }
  return out;
}

}  // namespace integrations::core::base64
