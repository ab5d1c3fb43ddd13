// The reader of received JSON text: reads a whole text without building a
// document of allocated nodes, and hands the caller's reading code a view of
// its values under the same access rules as json_access.
//
// Readers that turn a text into records are written once, as a generic
// callable, and run on whichever view read() gives them:
//
//   auto ids = fast_json::read(
//       text,
//       [](auto root) {
//         std::vector<std::string> found;
//         if (auto list = json_access::array(json_access::member(root, "items"))) {
//           for (auto&& item : *list) {
//             if (auto id = json_access::owned_text(json_access::member(item, "id")))
//               found.push_back(std::move(*id));
//           }
//         }
//         return found;
//       },
//       [](std::string error) -> std::vector<std::string> { ... });
//
// How a text is read:
//   - The text is checked whole (UTF-8, structure, numbers) and laid out on a
//     tape: one pass, a few large buffers that reads reuse, no allocation
//     per value. The reading code then gets a fast_json::Value. A text given
//     as a std::string with room after it (json_access::ReceivedText) is read
//     where it is; any other is copied into the thread's buffer first.
//   - Some texts are refused by the tape reader but are JSON to json_access
//     (integers beyond 64 bits, which json_access keeps as floating point; a
//     byte order mark before the value), and a text that is not JSON needs
//     the error json_access::parse describes, with its line and column. Every
//     text the tape reader refuses is therefore read again with
//     json_access::parse; the reading code then gets a `const Json*`, or
//     on_error gets the description.
//   So every text gives what json_access::parse and the same reading code on
// its document give: the same values, the same refusals, the same messages.
//
// Access rules on a Value, as on a document (see json_access.hpp):
//   - member() of a key that occurs more than once gives its last value.
//   - An object's members come in the order of the text, duplicates
//     included; a reader that keeps the last of several must assign in
//     order (the document's own order is by key, without duplicates).
//   - Integers are exact: 1 is an integer, 1.0 and 1e0 are not.
//   - Nesting beyond json_access::MAX_DEPTH is refused.
//
// A Value and the ranges of its members and elements are valid only while
// the reading code runs: the tape belongs to read().
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "integrations/core/json_access.hpp"

#ifndef INTEGRATIONS_NO_FAST_READER
#include <simdjson.h>
#endif

namespace integrations::core::fast_json {

using Json = json_access::Json;

#ifndef INTEGRATIONS_NO_FAST_READER

// The value of `element` as T, which the caller has checked to be its kind.
template <typename T>
[[nodiscard]] T tape_as(simdjson::dom::element element) noexcept {
  T value{};
  [[maybe_unused]] const auto error = element.get(value);
  return value;
}

// One value on the tape, or absent. Cheap to copy.
class Value {
 public:
  Value() noexcept = default;
  explicit Value(simdjson::dom::element element) noexcept : element_(element), present_(true) {}

  [[nodiscard]] bool present() const noexcept { return present_; }
  [[nodiscard]] simdjson::dom::element element() const noexcept { return element_; }
  [[nodiscard]] simdjson::dom::element_type type() const noexcept { return element_.type(); }

 private:
  simdjson::dom::element element_{};
  bool present_ = false;
};

// The values of an array, in order.
class Elements {
 public:
  class iterator {
   public:
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(simdjson::dom::array::iterator at) : at_(at) {}
    Value operator*() const { return Value(*at_); }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const iterator& other) const { return at_ == other.at_; }

   private:
    simdjson::dom::array::iterator at_{};
  };

  explicit Elements(simdjson::dom::array array) noexcept : array_(array) {}
  [[nodiscard]] iterator begin() const noexcept { return iterator(array_.begin()); }
  [[nodiscard]] iterator end() const noexcept { return iterator(array_.end()); }
  [[nodiscard]] std::size_t size() const noexcept { return array_.size(); }
  [[nodiscard]] bool empty() const noexcept { return begin() == end(); }

 private:
  simdjson::dom::array array_;
};

// One member of an object: its key (unescaped) and its value.
struct Member {
  std::string_view first;
  Value second;
};

// The members of an object, in the order of the text.
class Members {
 public:
  class iterator {
   public:
    using value_type = Member;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(simdjson::dom::object::iterator at) : at_(at) {}
    Member operator*() const { return {at_.key(), Value(at_.value())}; }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const iterator& other) const { return at_ == other.at_; }

   private:
    simdjson::dom::object::iterator at_{};
  };

  explicit Members(simdjson::dom::object object) noexcept : object_(object) {}
  [[nodiscard]] iterator begin() const noexcept { return iterator(object_.begin()); }
  [[nodiscard]] iterator end() const noexcept { return iterator(object_.end()); }

 private:
  simdjson::dom::object object_;
};

// The tape of one text, read by the constructor. Sets of buffers are reused:
// fresh buffers cost a page fault for every page the reader touches, several
// times the reading itself for a large text. A read takes an idle set from
// the process's pool (or makes one) and gives it back when done; the pool
// keeps up to KEPT_SETS of them, each grown to the largest text it has read
// up to REUSED_LIMIT bytes. A text above the limit gets buffers of its own
// that go with it. (A pool rather than a set per thread: the destructors of
// thread-local objects are not run reliably at every thread's end on every
// platform, and a pool bounds what is kept however many threads read.)
class Tape {
 public:
  static constexpr std::size_t REUSED_LIMIT = std::size_t{32} << 20;
  static constexpr std::size_t KEPT_SETS = 4;

  explicit Tape(json_access::ReceivedText text) noexcept;
  ~Tape();
  Tape(const Tape&) = delete;
  Tape& operator=(const Tape&) = delete;

  // The root, or nullopt when the text has to be read by json_access::parse.
  [[nodiscard]] std::optional<Value> root() const noexcept { return root_; }

 private:
  std::unique_ptr<simdjson::dom::parser> parser_;
  bool pooled_ = false;
  std::optional<Value> root_;
};

// Whether read() takes the tape path. Tests and the differential fuzz target
// turn it off, on their own thread, to compare both paths on one input.
[[nodiscard]] bool tape_enabled() noexcept;
class DocumentPathOnly {
 public:
  DocumentPathOnly() noexcept;
  ~DocumentPathOnly();
  DocumentPathOnly(const DocumentPathOnly&) = delete;
  DocumentPathOnly& operator=(const DocumentPathOnly&) = delete;

 private:
  bool was_enabled_;
};

#endif  // INTEGRATIONS_NO_FAST_READER

// Reads `text` and gives what `reader` makes of its root, or what `on_error`
// makes of json_access::parse's description of the fault. `reader` is called
// once, with a Value or with a `const Json*` (see above), and must give the
// same type for both.
template <typename Reader, typename OnError>
auto read(json_access::ReceivedText text, Reader&& reader, OnError&& on_error)
    -> std::invoke_result_t<Reader&, const Json*> {
#ifndef INTEGRATIONS_NO_FAST_READER
  static_assert(std::is_same_v<std::invoke_result_t<Reader&, Value>,
                               std::invoke_result_t<Reader&, const Json*>>,
                "the reader must give the same type for both views");
  if (tape_enabled()) {
    const Tape tape(text);
    if (const auto root = tape.root()) return reader(*root);
  }
#endif
  auto document = json_access::parse(text.bytes());
  if (!document) return on_error(std::move(document.error()));
  return reader(static_cast<const Json*>(&*document));
}

}  // namespace integrations::core::fast_json

// What reading code written for both views needs beside the access rules:
// the view of an element it iterates over, and whether a lookup found a value.
namespace integrations::core::json_access {
[[nodiscard]] inline const Json* view_of(const Json& value) noexcept { return &value; }
[[nodiscard]] inline const Json* view_of(const Json* value) noexcept { return value; }
[[nodiscard]] inline bool is_present(const Json* value) noexcept { return value != nullptr; }
#ifndef INTEGRATIONS_NO_FAST_READER
[[nodiscard]] inline fast_json::Value view_of(fast_json::Value value) noexcept { return value; }
[[nodiscard]] inline bool is_present(fast_json::Value value) noexcept { return value.present(); }
#endif
}  // namespace integrations::core::json_access

#ifndef INTEGRATIONS_NO_FAST_READER

// The access rules of json_access, for values on a tape.
namespace integrations::core::json_access {

[[nodiscard]] fast_json::Value member(fast_json::Value value, std::string_view key) noexcept;
[[nodiscard]] fast_json::Value at_pointer(fast_json::Value value,
                                          std::string_view pointer) noexcept;
[[nodiscard]] std::optional<std::string_view> text(fast_json::Value value) noexcept;
[[nodiscard]] std::optional<fast_json::Elements> array(fast_json::Value value) noexcept;
[[nodiscard]] std::optional<fast_json::Members> object(fast_json::Value value) noexcept;
[[nodiscard]] std::optional<bool> boolean(fast_json::Value value) noexcept;
[[nodiscard]] bool is_null(fast_json::Value value) noexcept;
[[nodiscard]] std::string_view kind_name(fast_json::Value value) noexcept;

[[nodiscard]] inline std::optional<std::string> owned_text(fast_json::Value value) {
  auto borrowed = text(value);
  if (!borrowed) return std::nullopt;
  return std::string(*borrowed);
}

// The document json_access::parse would give for the text of `value`
// (non-negative integers unsigned, negative ones signed, the last of
// duplicate keys). Nesting is bounded by the tape reader, so this recurses
// at most json_access::MAX_DEPTH levels.
[[nodiscard]] Json to_document(fast_json::Value value);

namespace detail {
// The integer on the tape as a signed or an unsigned 64-bit number.
struct TapeInteger {
  bool is_unsigned;
  std::int64_t signed_value;
  std::uint64_t unsigned_value;
};
[[nodiscard]] inline std::optional<TapeInteger> tape_integer(fast_json::Value value) noexcept {
  if (!value.present()) return std::nullopt;
  const auto element = value.element();
  switch (element.type()) {
    case simdjson::dom::element_type::INT64:
      return TapeInteger{false, fast_json::tape_as<std::int64_t>(element), 0};
    case simdjson::dom::element_type::UINT64:
      return TapeInteger{true, 0, fast_json::tape_as<std::uint64_t>(element)};
    default:
      return std::nullopt;
  }
}
}  // namespace detail

template <std::integral T>
[[nodiscard]] std::optional<T> integer(fast_json::Value value) noexcept {
  const auto number = detail::tape_integer(value);
  if (!number) return std::nullopt;
  if (number->is_unsigned) {
    if (number->unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return std::nullopt;
    }
    return static_cast<T>(number->unsigned_value);
  }
  const std::int64_t signed_value = number->signed_value;
  if constexpr (std::is_unsigned_v<T>) {
    if (signed_value < 0) return std::nullopt;
    if (static_cast<std::uint64_t>(signed_value) > std::numeric_limits<T>::max()) return std::nullopt;
  } else {
    if (signed_value < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        signed_value > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
      return std::nullopt;
    }
  }
  return static_cast<T>(signed_value);
}

template <std::integral T>
[[nodiscard]] std::optional<T> clamped_integer(fast_json::Value value) noexcept {
  const auto number = detail::tape_integer(value);
  if (!number) return std::nullopt;
  if (auto exact = integer<T>(value)) return exact;
  if (number->is_unsigned) return std::numeric_limits<T>::max();
  return number->signed_value < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
}

}  // namespace integrations::core::json_access

#endif  // INTEGRATIONS_NO_FAST_READER
