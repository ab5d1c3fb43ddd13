#include "integrations/core/json_access.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "integrations/core/internal/fast_json.hpp"
#include "integrations/core/internal/json_pointer.hpp"
#include "integrations/core/text.hpp"

namespace integrations::core::json_access {
namespace {

// Depth of the deepest container in `text`, counting only brackets outside
// strings. Stops early once the bound is passed.
//
// A string is skipped with memchr to its closing quotation mark, the first
// one not escaped by an odd run of backslashes, rather than byte by byte: the
// byte loop cost about a tenth of the parse that follows on answers carrying
// long texts and on the small indented issue bodies.
bool nested_deeper_than(std::string_view text, std::size_t bound) noexcept {
  std::size_t depth = 0;
  const char* at = text.data();
  const char* const end = at + text.size();
  while (at < end) {
    const char character = *at++;
    if (character == '"') {
      while (true) {
        const auto* quote =
            static_cast<const char*>(std::memchr(at, '"', static_cast<std::size_t>(end - at)));
        if (quote == nullptr) return false;  // the rest is inside an unclosed string
        const char* backslashes = quote;
        while (backslashes > at && backslashes[-1] == '\\') --backslashes;
        at = quote + 1;
        if ((quote - backslashes) % 2 == 0) break;
      }
    } else if (character == '[' || character == '{') {
      if (++depth > bound) return true;
    } else if ((character == ']' || character == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// The reader's messages start with an internal id such as
// "[json.exception.parse_error.101] "; the rest is the description.
std::string describe(const nlohmann::json::exception& error) {
  std::string_view message = error.what();
  if (message.starts_with("[json.exception.")) {
    if (const auto end = message.find("] "); end != std::string_view::npos) {
      message.remove_prefix(end + 2);
    }
  }
  // The reader quotes the offending bytes, which may be ill-formed UTF-8.
  return text::valid_utf8(message);
}

using json_pointer::array_index;
using json_pointer::unescape_token;

// The reader stops at a NUL byte as if the text ended there, so a complete
// value followed by a NUL and anything at all would be taken for the whole
// text. A NUL cannot stand inside a value the reader accepted (not even in a
// string, where control characters must be escaped), so after a successful
// read the first NUL, if any, is after the value: it is refused the way the
// reader refuses any other byte after the value.
std::optional<std::string> nul_after_value(std::string_view text) {
  const auto nul = text.find('\0');
  if (nul == std::string_view::npos) return std::nullopt;
  const std::string_view before = text.substr(0, nul);
  const auto line_start = before.rfind('\n');
  const std::size_t line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  const std::size_t column = nul - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
  return "parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
         ": syntax error while parsing value - invalid literal; last read: '<U+0000>'; expected "
         "end of input";
}

}  // namespace

std::expected<Json, std::string> parse(std::string_view text) {
  if (nested_deeper_than(text, MAX_DEPTH)) {
    return std::unexpected("document nested deeper than " + std::to_string(MAX_DEPTH) + " levels");
  }
  try {
    Json document = Json::parse(text.begin(), text.end());
    if (auto refused = nul_after_value(text)) return std::unexpected(std::move(*refused));
    return document;
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(describe(error));
  } catch (const std::exception& error) {
    return std::unexpected(text::valid_utf8(error.what()));
  }
}

bool is_json(ReceivedText text) {
  // Read in order, without a tape: the text is only checked.
  return fast_json::read_in_order(text, [](auto) { return true; }, [](std::string) { return false; });
}

const Json* member(const Json* value, std::string_view key) noexcept {
  if (value == nullptr || !value->is_object()) return nullptr;
  const auto& members = value->get_ref<const Json::object_t&>();
  const auto found = members.find(key);
  return found == members.end() ? nullptr : &found->second;
}

const Json* at_pointer(const Json* value, std::string_view pointer) noexcept {
  if (value == nullptr) return nullptr;
  if (pointer.empty()) return value;
  if (pointer.front() != '/') return nullptr;
  pointer.remove_prefix(1);
  try {
    std::string token;
    while (value != nullptr) {
      const auto slash = pointer.find('/');
      const std::string_view raw = pointer.substr(0, slash);
      if (!unescape_token(raw, token)) return nullptr;
      if (value->is_object()) {
        value = member(value, token);
      } else if (value->is_array()) {
        const auto index = array_index(token);
        const auto& elements = value->get_ref<const Json::array_t&>();
        if (!index || *index >= elements.size()) return nullptr;
        value = &elements[*index];
      } else {
        return nullptr;
      }
      if (slash == std::string_view::npos) return value;
      pointer.remove_prefix(slash + 1);
    }
  } catch (...) {
    // Only allocation can throw here; an unreadable path reads as absent.
  }
  return nullptr;
}

std::optional<std::string_view> text(const Json* value) noexcept {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_ref<const Json::string_t&>());
}

const Json::array_t* array(const Json* value) noexcept {
  if (value == nullptr || !value->is_array()) return nullptr;
  return &value->get_ref<const Json::array_t&>();
}

const Json::object_t* object(const Json* value) noexcept {
  if (value == nullptr || !value->is_object()) return nullptr;
  return &value->get_ref<const Json::object_t&>();
}

std::optional<bool> boolean(const Json* value) noexcept {
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

bool is_null(const Json* value) noexcept { return value != nullptr && value->is_null(); }

std::string_view kind_name(const Json& value) noexcept {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::binary:
      return "binary";
    case Json::value_t::discarded:
      break;
  }
  return "discarded";
}

}  // namespace integrations::core::json_access
