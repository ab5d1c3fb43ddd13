// Base64 with the standard alphabet (A-Z, a-z, 0-9, "+", "/") and "=" padding.
//
//   base64::encode("Hello")        -> "SGVsbG8="
//   base64::decode("SGVsbG8=")     -> "Hello"
//   base64::decode("SGVsbG8")      -> error: the length is not a multiple of 4
//
// decode() is strict: the text must be whole groups of four characters, "="
// may only fill the last one or two places of the last group, and the bits
// that padding leaves over must be zero, so that every byte string has exactly
// one accepted encoding. It accepts no white space at all: a caller holding
// text broken into lines removes the line feeds first. The empty text decodes
// to no bytes. The error names the fault and its offset; it quotes no input.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace integrations::core::base64 {

// The bytes of `data` in Base64, padded, without line breaks.
[[nodiscard]] std::string encode(std::string_view data);

// The bytes that `text` encodes, or a description of why it is not Base64.
[[nodiscard]] std::expected<std::string, std::string> decode(std::string_view text);

}  // namespace integrations::core::base64
