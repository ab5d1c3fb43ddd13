/*
 * Encodes and decodes Base64 with the standard alphabet and "=" padding, decoding strictly. encode
 * packs each three bytes into a 24-bit group and writes four 6-bit indices into ALPHABET; decode
 * maps each character back through VALUES, a reverse table computed at compile time. decode
 * refuses a length that is not a multiple of 4, any character outside the alphabet, padding
 * outside the end of the last group, and set bits in the unused low bits, so each byte string has
 * exactly one accepted text. Each decoding error names the offset of the faulty character.
 */
#include "core/base64.hpp"

#include <array>
#include <cstdint>

namespace integrations::core::base64 {
namespace {

constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Indices run from 0 to 63, so 0xff can never be a real value.
constexpr std::uint8_t NOT_IN_ALPHABET = 0xff;

// Every byte not in ALPHABET, "=" included, keeps NOT_IN_ALPHABET, which is how decode tells
// padding and foreign characters from digits.
constexpr std::array<std::uint8_t, 256> make_values() {
  std::array<std::uint8_t, 256> values{};
  values.fill(NOT_IN_ALPHABET);
  for (std::size_t index = 0; index < ALPHABET.size(); ++index) {
    // The cast keeps the table index within 0 to 255 whatever the signedness of char.
    values[static_cast<unsigned char>(ALPHABET[index])] = static_cast<std::uint8_t>(index);
  }
  return values;
}

constexpr std::array<std::uint8_t, 256> VALUES = make_values();

std::string at(std::size_t offset) { return " at offset " + std::to_string(offset); }

}  // namespace

std::string encode(std::string_view data) {
  std::string out;
  // Four characters for each started group of three bytes: for example 4 bytes reserve (4 + 2) / 3
  // * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t index = 0;
  // Written as index + 3 <= size rather than index <= size - 3, which would wrap for inputs
  // shorter than 3 bytes.
  for (; index + 3 <= data.size(); index += 3) {
    // Each byte passes through unsigned char first, so bytes of 0x80 and above are not
    // sign-extended into the upper bits.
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
  // Worked example: "f" (0x66) gives the group 0x660000, whose top indices are 25 and 32, "Z" and
  // "g", followed by "==".
  std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(data[index])) << 16;
  if (rest == 2)
    group |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[index + 1])) << 8;
  out += ALPHABET[group >> 18 & 0x3f];
  out += ALPHABET[group >> 12 & 0x3f];
  // One leftover byte fills only two characters, so the third place is padding too.
  out += rest == 2 ? ALPHABET[group >> 6 & 0x3f] : '=';
  out += '=';
  return out;
}

std::expected<std::string, std::string> decode(std::string_view text) {
  // Line breaks and spaces are not skipped, so "Zg==\n" is refused here for its length.
  if (text.size() % 4 != 0) {
    return std::unexpected("Base64 text of " + std::to_string(text.size()) +
                           " characters is not a whole number of 4-character groups");
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t start = 0; start < text.size(); start += 4) {
    // Padding is looked for only in the last group; an "=" anywhere else hits NOT_IN_ALPHABET
    // below and is reported as misplaced.
    const bool last_group = start + 4 == text.size();
    // Padding: "=" in the last place, or in the last two places, of the last group.
    std::size_t padding = 0;
    // Place 2 counts as padding only when place 3 is: "Zg=a" has no padding and fails at offset 2,
    // and "Z===" takes two places of padding, then fails at offset 1.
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
      // Place 0 fills bits 18 to 23, place 3 bits 0 to 5, the reverse of the shifts in encode.
      group |= static_cast<std::uint32_t>(value) << (18 - 6 * place);
    }
    // One padding place leaves 2 unused bits, two leave 4; both must be zero.
    if ((padding == 1 && (group & 0xff) != 0) || (padding == 2 && (group & 0xffff) != 0)) {
      // start + 3 - padding is the last character that carries data: offset 1 for two places of
      // padding, offset 2 for one.
      return std::unexpected("non-zero bits before the padding" + at(start + 3 - padding));
    }
    // Each group yields 3 - padding bytes, taken from the top of the 24 bits down.
    out += static_cast<char>(group >> 16 & 0xff);
    if (padding < 2) out += static_cast<char>(group >> 8 & 0xff);
    if (padding < 1) out += static_cast<char>(group & 0xff);
  }
  return out;
}

}  // namespace integrations::core::base64

// The cases below are compiled only into the test executable.
#ifndef DOCTEST_CONFIG_DISABLE

#include "test_support.hpp"

namespace integrations::core::base64::tests {

TEST_CASE("core::base64::tests::rfc_4648_vectors_encode_and_decode") {
  struct Case {
    std::string_view bytes, encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  // Each vector is checked in both directions, the empty text included.
  for (const auto& [bytes, encoded] : cases) {
    CAPTURE(encoded);
    CHECK(encode(bytes) == encoded);
    const auto decoded = decode(encoded);
    REQUIRE_VALUE(decoded, "should decode");
    CHECK(*decoded == bytes);
  }
}

TEST_CASE("core::base64::tests::every_byte_value_round_trips") {
  std::string all_bytes;
  for (int value = 0; value < 256; ++value) all_bytes += static_cast<char>(value);
  // Three lengths so that each padding form meets every byte.
  for (std::size_t trim = 0; trim < 3; ++trim) {
    const std::string bytes = all_bytes.substr(trim);
    const std::string encoded = encode(bytes);
    CAPTURE(encoded);
    CHECK(encoded.find_first_not_of(
              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
          std::string::npos);
    const auto decoded = decode(encoded);
    REQUIRE_VALUE(decoded, "should decode");
    CHECK(*decoded == bytes);
  }
  // 0xfb 0xff yields the indices 62, 63 and 60, so the last two alphabet characters both appear in
  // the output.
  CHECK(encode("\xfb\xff") == "+/8=");
}

TEST_CASE("core::base64::tests::malformed_text_is_refused_with_the_fault") {
  struct Case {
    std::string_view input, error;
  };
  const Case cases[] = {
      {"Zg", "Base64 text of 2 characters is not a whole number of 4-character groups"},
      {"Zm9vY", "Base64 text of 5 characters is not a whole number of 4-character groups"},
      {"Zg==\n", "Base64 text of 5 characters is not a whole number of 4-character groups"},
      {"Zm9v\nYmFy", "Base64 text of 9 characters is not a whole number of 4-character groups"},
      {"Zm 9", "character outside the Base64 alphabet at offset 2"},
      {"Zm9-", "character outside the Base64 alphabet at offset 3"},  // URL-safe alphabet
      {"Zm9_", "character outside the Base64 alphabet at offset 3"},
      {"Zm\xc3\xa9", "character outside the Base64 alphabet at offset 2"},
      {std::string_view("Zm\0v", 4), "character outside the Base64 alphabet at offset 2"},
      {"Zg==Zm9v", "misplaced padding at offset 2"},  // padding before the last group
      {"Z===", "misplaced padding at offset 1"},
      {"====", "misplaced padding at offset 0"},
      {"Zg=a", "misplaced padding at offset 2"},
      {"Zm=v", "misplaced padding at offset 2"},
      {"Zh==", "non-zero bits before the padding at offset 1"},  // "Zg==" is canonical
      {"Zm9=", "non-zero bits before the padding at offset 2"},  // "Zm8=" is canonical
  };
  for (const auto& [input, error] : cases) {
    CAPTURE(text::quoted(input));
    const auto decoded = decode(input);
    REQUIRE_ERROR(decoded, "expected error");
    CHECK(decoded.error() == error);
  }
}

}  // namespace integrations::core::base64::tests

#endif  // DOCTEST_CONFIG_DISABLE
