// Rules by which every parser of the library reads JSON documents.
//
// All lookups answer with a pointer into the document, or nullptr when the
// value is absent; none of them throws, and none of them treats a value of the
// wrong kind differently from a missing one unless the caller asks.
//
//   auto document = json_access::parse(text);            // expected<Json, string>
//   const Json* items = json_access::at_pointer(*document, "/data/node/items");
//   std::optional<std::string_view> id = json_access::text(json_access::member(items, "id"));
//
// Edge cases:
//   - member() of a key in an array, a string, null or nullptr gives nullptr;
//     a member whose value is null gives a pointer to that null.
//   - at_pointer() gives nullptr when any step is missing or meets a value of
//     the wrong kind; an array index must be "0" or digits without a leading
//     zero, anything else (including "-") gives nullptr.
//   - text(), array(), object(), boolean() give a value only for that exact kind.
//   - integer<T>() gives a value only for a JSON integer written without fraction
//     or exponent that fits T; 1.0, 1e0, "1" and 1.5 all give nullopt.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace integrations::core::json_access {

using Json = nlohmann::json;

// Documents nested deeper than this are refused by parse(), so that no later
// copy, comparison or write of a parsed document can exhaust the stack. No
// answer of the services this library reads comes near it.
inline constexpr std::size_t MAX_DEPTH = 256;

// A received JSON text, borrowed for the length of one call: what the readers
// of received bodies take. It is made implicitly from a std::string, a
// std::string_view or a C string.
//
// The fast reader loads its input in whole blocks and may look at up to
// READ_AHEAD bytes past the text's end (they never change what is read). A
// std::string whose spare capacity holds that many bytes after the text is
// therefore read where it is; any other text is first copied into the
// reader's own buffer, which for a large body is a second copy of it in
// memory. Bodies that the library's transports and gh runner receive grow
// geometrically and nearly always have the room.
class ReceivedText {
 public:
  static constexpr std::size_t READ_AHEAD = 64;

  // NOLINTBEGIN(google-explicit-constructor): any text may be passed as it is.
  ReceivedText(const std::string& text) noexcept
      : bytes_(text), room_after_(text.capacity() - text.size() >= READ_AHEAD) {}
  ReceivedText(std::string_view text) noexcept : bytes_(text) {}
  ReceivedText(const char* text) noexcept : bytes_(text) {}
  // NOLINTEND(google-explicit-constructor)

  [[nodiscard]] std::string_view bytes() const noexcept { return bytes_; }
  // Whether READ_AHEAD bytes after the text belong to the same buffer.
  [[nodiscard]] bool room_after() const noexcept { return room_after_; }

 private:
  std::string_view bytes_;
  bool room_after_ = false;
};

// Parses one JSON value from `text`. Anything but white space after the value
// is refused, a NUL byte included. The error is the reader's description of
// the fault (line, column and what was expected), always valid UTF-8.
[[nodiscard]] std::expected<Json, std::string> parse(std::string_view text);

// Whether parse() accepts `text`, found without building its document (on the
// fast reader where the build has it).
[[nodiscard]] bool is_json(ReceivedText text);

[[nodiscard]] const Json* member(const Json* value, std::string_view key) noexcept;
[[nodiscard]] inline const Json* member(const Json& value, std::string_view key) noexcept {
  return member(&value, key);
}

// RFC 6901 JSON Pointer lookup ("" is the whole document).
[[nodiscard]] const Json* at_pointer(const Json* value, std::string_view pointer) noexcept;
[[nodiscard]] inline const Json* at_pointer(const Json& value, std::string_view pointer) noexcept {
  return at_pointer(&value, pointer);
}

[[nodiscard]] std::optional<std::string_view> text(const Json* value) noexcept;
[[nodiscard]] const Json::array_t* array(const Json* value) noexcept;
[[nodiscard]] const Json::object_t* object(const Json* value) noexcept;
[[nodiscard]] std::optional<bool> boolean(const Json* value) noexcept;
[[nodiscard]] bool is_null(const Json* value) noexcept;

// Owned copy of a text member, for records that keep it.
[[nodiscard]] inline std::optional<std::string> owned_text(const Json* value) {
  auto borrowed = text(value);
  if (!borrowed) return std::nullopt;
  return std::string(*borrowed);
}

template <std::integral T>
[[nodiscard]] std::optional<T> integer(const Json* value) noexcept {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto number = value->get_ref<const Json::number_unsigned_t&>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(number);
  }
  if (value->is_number_integer()) {
    const auto number = value->get_ref<const Json::number_integer_t&>();
    if constexpr (std::is_unsigned_v<T>) {
      // A signed value is only stored for negative numbers, which no unsigned
      // type holds.
      if (number < 0) return std::nullopt;
      if (static_cast<std::uint64_t>(number) > std::numeric_limits<T>::max()) return std::nullopt;
    } else {
      if (number < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          number > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        return std::nullopt;
      }
    }
    return static_cast<T>(number);
  }
  return std::nullopt;
}

// Integer read that keeps out-of-range values at the nearest bound of T
// instead of refusing them; non-integers still give nullopt.
template <std::integral T>
[[nodiscard]] std::optional<T> clamped_integer(const Json* value) noexcept {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto number = value->get_ref<const Json::number_unsigned_t&>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return std::numeric_limits<T>::max();
    }
    return static_cast<T>(number);
  }
  if (value->is_number_integer()) {
    if (auto exact = integer<T>(value)) return exact;
    return value->get_ref<const Json::number_integer_t&>() < 0 ? std::numeric_limits<T>::min()
                                                               : std::numeric_limits<T>::max();
  }
  return std::nullopt;
}

// Name of a value's JSON kind as a reader's message uses it: "null",
// "boolean", "number", "string", "array", "object".
[[nodiscard]] std::string_view kind_name(const Json& value) noexcept;

}  // namespace integrations::core::json_access
