// Shared helpers of the fuzz targets: the input as text, the input as a
// parsed document, and a property check that stops the run.
//
// A property that fails prints what failed and where, then traps, so that
// libFuzzer reports it as a crash and keeps the input that caused it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

#include "integrations/core/json_access.hpp"

#define FUZZ_CHECK(condition)                                                                 \
  do {                                                                                        \
    if (!(condition)) {                                                                       \
      std::fprintf(stderr, "property failed: %s at %s:%d\n", #condition, __FILE__, __LINE__); \
      __builtin_trap();                                                                       \
    }                                                                                         \
  } while (false)

namespace integrations::fuzz {

using core::json_access::Json;

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input read as JSON the way the library reads answers, or absent.
inline std::optional<Json> document_of(std::string_view text) {
  auto document = core::json_access::parse(text);
  if (!document) return std::nullopt;
  return std::move(*document);
}

// The input cut in two at its first NUL byte: for operations that take two
// texts. Without a NUL the second part is empty.
struct TwoTexts {
  std::string_view first, second;
};

inline TwoTexts split_at_nul(std::string_view text) {
  const auto nul = text.find('\0');
  if (nul == std::string_view::npos) return {text, {}};
  return {text.substr(0, nul), text.substr(nul + 1)};
}

}  // namespace integrations::fuzz
