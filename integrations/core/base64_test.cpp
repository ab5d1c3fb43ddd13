/*
 * Tests the Base64 encoder and decoder three ways: a table of known vectors checked in both
 * directions, a round trip of all 256 byte values at three lengths, and a table of malformed
 * inputs whose error text must match exactly. Each table row is checked in a loop under CAPTURE,
 * so a failure names the row.
 */
#include "integrations/core/base64.hpp"

#include <array>
#include <cstdint>

#include "integrations/testing/test_support.hpp"

namespace integrations::core::base64::tests {

TEST_CASE("core::base64::tests::rfc_4648_vectors_encode_and_decode") {
  struct Case {
    std::string_view bytes, encoded;
  };
  // Lengths 0 to 6 cover every remainder modulo 3, so each form of padding ("==", "=", none) is
  // checked in both directions.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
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
  // Byte values 0 to 255 in order, so NUL and bytes above 0x7F are included.
  for (int value = 0; value < 256; ++value) all_bytes += static_cast<char>(value);
  // Three lengths so that each padding form meets every byte.
  for (std::size_t trim = 0; trim < 3; ++trim) {
    // The lengths are 256, 255 and 254, with remainders 1, 0 and 2 modulo 3. They end in "==", no
    // padding and "=" in turn.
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
  // 0xFB 0xFF gives the 6-bit groups 62, 63 and 60, so this checks the two non-alphanumeric
  // letters of the alphabet.
  CHECK(encode("\xfb\xff") == "+/8=");
}

TEST_CASE("core::base64::tests::malformed_text_is_refused_with_the_fault") {
  struct Case {
    std::string_view input, error;
  };
  // Length is checked before the characters are, so "Zg==\n" fails on its length and not on the
  // line feed. Offsets count from 0. In "Zh==", 'h' is 33 (100001), and its low four bits, which
  // padding leaves over, are not zero.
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
    // Quoted because rows hold NUL, line feeds and non-ASCII bytes.
    CAPTURE(text::quoted(input));
    const auto decoded = decode(input);
    REQUIRE_ERROR(decoded, "expected error");
    CHECK(decoded.error() == error);
  }
}

}  // namespace integrations::core::base64::tests
