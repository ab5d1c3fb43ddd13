// Helpers for the test cases that live beside each module.
//
//   auto rows = parse_gh_response(text);
//   REQUIRE_VALUE(rows, "parse should succeed");   // fails with "parse should succeed: <error>"
//   REQUIRE_ERROR(result, "expected error");        // fails with "expected error: <value>"
//
// The StringMaker specialisations let CHECK(a == b) print optionals, lists and
// maps of the library's records instead of "{?}".
#pragma once

#include <doctest/doctest.h>

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "integrations/core/json_access.hpp"
#include "integrations/core/text.hpp"
#include "integrations/testing/stop_after.hpp"

namespace integrations::tests {

using core::json_access::Json;

template <typename T>
std::string render(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return core::text::quoted(std::string_view(value));
  } else {
    return doctest::toString(value).c_str();
  }
}

// The document of a sample text; the case fails when the sample does not parse.
Json parsed(std::string_view text);

// `levels` arrays nested inside each other around the number 1, built without
// the recursion that copying or writing such a document would need.
Json nested_arrays(std::size_t levels);

// The document of `text` with arrays nested 200000 levels deep put at each of
// `pointers` (which must name existing values). Such documents can only be
// built in code; readers have to look at them without recursing.
Json with_deep_values(std::string_view text, std::initializer_list<std::string_view> pointers);

// `valid` (one JSON value) followed by bytes that make it not one JSON value:
// a NUL alone, a NUL and text, a NUL and a second value, a second value.
std::vector<std::string> with_bytes_after_the_value(std::string_view valid);

}  // namespace integrations::tests

namespace doctest {

template <typename T>
struct StringMaker<std::optional<T>> {
  static String convert(const std::optional<T>& value) {
    if (!value) return "None";
    return ("Some(" + integrations::tests::render(*value) + ")").c_str();
  }
};

template <typename T>
struct StringMaker<std::vector<T>> {
  static String convert(const std::vector<T>& values) {
    std::string out = "[";
    for (std::size_t index = 0; index < values.size(); ++index) {
      if (index > 0) out += ", ";
      out += integrations::tests::render(values[index]);
    }
    return (out + "]").c_str();
  }
};

template <typename Map>
String render_map(const Map& values) {
  // Sorted, so that an unordered map prints the same way every time.
  std::map<std::string, std::string> sorted;
  for (const auto& [key, value] : values) {
    sorted.emplace(integrations::tests::render(key), integrations::tests::render(value));
  }
  std::string out = "{";
  for (const auto& [key, value] : sorted) {
    if (out.size() > 1) out += ", ";
    out += key + ": " + value;
  }
  return (out + "}").c_str();
}

template <typename K, typename V>
struct StringMaker<std::map<K, V>> {
  static String convert(const std::map<K, V>& values) { return render_map(values); }
};

template <typename K, typename V>
struct StringMaker<std::unordered_map<K, V>> {
  static String convert(const std::unordered_map<K, V>& values) { return render_map(values); }
};

template <typename T, typename E>
struct StringMaker<std::expected<T, E>> {
  static String convert(const std::expected<T, E>& value) {
    if (value) {
      if constexpr (std::is_void_v<T>)
        return "Ok(())";
      else
        return ("Ok(" + integrations::tests::render(*value) + ")").c_str();
    }
    return ("Err(" + integrations::tests::render(value.error()) + ")").c_str();
  }
};

}  // namespace doctest

namespace integrations::tests {

// The fake services' routes that make a call wait: "throttle" asks for a
// 30 s wait, "stall" holds the exchange for 30 s. Wine's WinHTTP ends a
// stalled exchange only at its deadline, not when it is cancelled from
// another thread (see the net::transport cases), so the stall is left out
// there rather than reported as passing.
#ifdef _WIN32
inline constexpr std::string_view LONG_WAITS[] = {"throttle"};
#else
inline constexpr std::string_view LONG_WAITS[] = {"throttle", "stall"};
#endif

// How a call ended that was asked to stop part-way: its result, and the real
// time from the stop request to its end.
template <typename Result>
struct Stopped {
  Result result;
  std::chrono::steady_clock::duration after_stop;
};

// Runs `call(token)` and asks `token` to stop after `delay` of real time, on
// a thread of its own; the thread ends with the call.
template <typename Call>
auto call_stopped_after(std::chrono::milliseconds delay, Call&& call)
    -> Stopped<std::invoke_result_t<Call, std::stop_token>> {
  std::stop_source source;
  testing::StopAfter stopper(source, delay);
  auto result = call(source.get_token());
  const auto ended = std::chrono::steady_clock::now();
  const auto asked = stopper.finish();
  return {std::move(result),
          asked ? ended - *asked : std::chrono::steady_clock::duration::max()};
}

}  // namespace integrations::tests

// Requires `result` (a std::expected) to hold a value; otherwise the case ends
// with `message`, a colon and the rendering of the error.
#define REQUIRE_VALUE(result, message)                                          \
  do {                                                                          \
    if (!(result).has_value()) {                                                \
      FAIL(message << ": " << ::integrations::tests::render((result).error())); \
    }                                                                           \
  } while (false)

// Requires `result` to hold an error; otherwise the case ends with `message`.
#define REQUIRE_ERROR(result, message)       \
  do {                                       \
    if ((result).has_value()) FAIL(message); \
  } while (false)
