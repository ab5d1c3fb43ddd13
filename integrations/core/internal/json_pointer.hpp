// The reference tokens of a JSON Pointer (RFC 6901), shared by the document
// reader (core::json_access) and the tape reader (core::fast_json), so that
// both follow a pointer by exactly the same rules.
#pragma once

#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace integrations::core::json_pointer {

// Decodes one reference token ("~1" is "/", "~0" is "~") into `out`.
// Returns false for a "~" followed by anything else.
inline bool unescape_token(std::string_view token, std::string& out) {
  out.clear();
  for (std::size_t index = 0; index < token.size(); ++index) {
    if (token[index] != '~') {
      out.push_back(token[index]);
      continue;
    }
    if (index + 1 >= token.size()) return false;
    const char next = token[++index];
    if (next == '0') {
      out.push_back('~');
    } else if (next == '1') {
      out.push_back('/');
    } else {
      return false;
    }
  }
  return true;
}

// The array index a token names: decimal digits without a leading zero
// (except "0" itself) that fit a size; absent for anything else.
inline std::optional<std::size_t> array_index(std::string_view token) noexcept {
  if (token.empty() || (token.size() > 1 && token.front() == '0')) return std::nullopt;
  std::size_t index = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), index);
  if (error != std::errc{} || end != token.data() + token.size()) return std::nullopt;
  return index;
}

}  // namespace integrations::core::json_pointer
