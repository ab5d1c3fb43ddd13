/*
 * Measures how deeply containers nest in a parsed document and writes it compactly, both without
 * recursion, by keeping an explicit stack of OpenContainer entries on a vector. nested_deeper_than
 * walks children depth-first and stops as soon as pushing another container would pass the bound.
 * write_compact emits brackets, commas and keys itself and hands each scalar and key to the
 * library writer, so its output matches a compact dump with invalid UTF-8 replaced. The tests
 * compare against that dump and run both functions on 200,000 levels.
 */
#include "core/json_depth.hpp"

#include <vector>

namespace integrations::core::json_depth {
namespace {

// A container being walked: the next child to visit and the end.
struct OpenContainer {
  // For an object this iterator yields member values, and key() gives each one's name.
  Json::const_iterator next;
  Json::const_iterator end;
  // is_object and first are read only by write_compact; nested_deeper_than leaves them at their
  // defaults.
  bool is_object = false;
  bool first = true;
};

std::string write_scalar(const Json& value) {
  // Indent -1 means no whitespace; the replace handler substitutes invalid UTF-8 instead of
  // throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

bool nested_deeper_than(const Json& document, std::size_t bound) {
  // A scalar has depth 0, which no bound is below.
  if (!document.is_structured()) return false;
  // Any container has depth at least 1, which passes a bound of 0.
  if (bound == 0) return true;
  // open.size() is the depth of the innermost open container.
  std::vector<OpenContainer> open;
  // With the root pushed, the stack size equals the depth of the innermost container, starting at
  // 1.
  open.push_back({document.cbegin(), document.cend()});
  while (!open.empty()) {
    OpenContainer& top = open.back();
    if (top.next == top.end) {
      open.pop_back();
      continue;
    }
    const Json& child = *top.next;
    // The iterator moves on before any push, since push_back may reallocate and leave `top`
    // dangling.
    ++top.next;
    if (!child.is_structured()) continue;
    // The child would sit at depth open.size() + 1: for "[[]]" with bound 1 the stack holds 1 when
    // the inner array is met, so it returns true.
    if (open.size() >= bound) return true;
    // An empty child is pushed and popped next round, so empty containers still count toward
    // depth.
    open.push_back({child.cbegin(), child.cend()});
  }
  return false;
}

std::string write_compact(const Json& document) {
  std::string out;
  std::vector<OpenContainer> open;
  // Writes a scalar whole, or opens a container for the loop below.
  auto begin_value = [&](const Json& value) {
    if (value.is_object()) {
      out += '{';
      open.push_back({value.cbegin(), value.cend(), true});
    } else if (value.is_array()) {
      out += '[';
      open.push_back({value.cbegin(), value.cend(), false});
    } else {
      out += write_scalar(value);
    }
  };
  begin_value(document);
  while (!open.empty()) {
    // Taken anew each round because begin_value may have grown the vector and moved its elements.
    OpenContainer& top = open.back();
    if (top.next == top.end) {
      out += top.is_object ? '}' : ']';
      open.pop_back();
      continue;
    }
    // first keeps commas between children only, never before the first one.
    if (!top.first) out += ',';
    top.first = false;
    // The postfix copy keeps the current child while the stored iterator moves on before any
    // reallocation.
    const auto current = top.next++;
    if (top.is_object) {
      // Wrapping the key in Json makes the library quote and escape it exactly as a string value,
      // replacing invalid UTF-8 such as in the "a\xff" test key.
      out += write_scalar(Json(current.key()));
      out += ':';
    }
    begin_value(*current);  // may grow `open`; `top` is not used after this
  }
  return out;
}

}  // namespace integrations::core::json_depth

// The cases below are compiled only into the test executable.
#ifndef DOCTEST_CONFIG_DISABLE

#include "test_support.hpp"

namespace integrations::core::json_depth::tests {

using integrations::tests::parsed;

// `levels` arrays inside each other around `innermost`, built without any
// recursive copy.
Json nested_arrays(std::size_t levels, Json innermost) {
  Json document = std::move(innermost);
  for (std::size_t level = 0; level < levels; ++level) {
    Json outer = Json::array();
    outer.push_back(std::move(document));
    document = std::move(outer);
  }
  return document;
}

TEST_CASE("core::json_depth::tests::depth_counts_containers_empty_ones_included") {
  struct Case {
    std::string_view document;
    std::size_t depth;
  };
  const Case cases[] = {
      {"1", 0},
      {"\"[[[\"", 0},
      {"[]", 1},
      {"{}", 1},
      {R"({"a": 1, "b": "x"})", 1},
      {"[[]]", 2},
      {R"([1, {"a": [2, 3]}, []])", 3},
      {R"({"a": [], "b": {"c": {"d": [{}]}}, "e": 1})", 5},
  };
  for (const auto& [text, depth] : cases) {
    CAPTURE(text);
    const Json document = parsed(text);
    CHECK_FALSE(nested_deeper_than(document, depth));
    // The refusal at depth - 1 shows the measured depth is exact, not merely an upper bound.
    if (depth > 0) CHECK(nested_deeper_than(document, depth - 1));
  }
  // The bound of the parser: a parsed document is never deeper.
  const Json at_bound = nested_arrays(json_access::MAX_DEPTH - 1, Json::object());
  CHECK_FALSE(nested_deeper_than(at_bound, json_access::MAX_DEPTH));
  CHECK(nested_deeper_than(nested_arrays(1, at_bound), json_access::MAX_DEPTH));
}

TEST_CASE("core::json_depth::tests::write_compact_matches_the_library_writer") {
  Json built = Json::object();
  built["z"] =
      Json::array({1, -2, 3.5, 1e300, true, false, nullptr, Json::object(), Json::array()});
  built["a\xff"] = "text \"q\" \\ \n\x01 \xc3 é 😀 /";
  built[""] =
      Json::object({{"b", Json::array({Json::array({"x"})})}, {"a", 18446744073709551615u}});
  const Json documents[] = {
      built,
      Json(nullptr),
      Json("\xff"),
      Json::array(),
      Json::object(),
      parsed(R"({"data": {"node": {"items": {"nodes": [{"id": "a", "fieldValues": {}}]}}}})"),
  };
  for (const Json& document : documents) {
    // Built with the same dump settings as write_scalar, so any difference lies in the iterative
    // walk.
    const std::string expected = document.dump(-1, ' ', false, Json::error_handler_t::replace);
    CAPTURE(expected);
    CHECK(write_compact(document) == expected);
  }
}

TEST_CASE(
    "core::json_depth::tests::far_deeper_documents_are_measured_and_written_without_recursion") {
  constexpr std::size_t LEVELS = 200'000;
  const Json arrays = nested_arrays(LEVELS, Json(1));
  CHECK(nested_deeper_than(arrays, json_access::MAX_DEPTH));
  // The innermost 1 is a scalar, so the document is exactly LEVELS deep and does not pass that
  // bound.
  CHECK_FALSE(nested_deeper_than(arrays, LEVELS));
  CHECK(write_compact(arrays) == std::string(LEVELS, '[') + "1" + std::string(LEVELS, ']'));

  Json objects = Json::object();
  for (std::size_t level = 0; level < LEVELS; ++level) {
    Json outer = Json::object();
    outer["k"] = std::move(objects);
    objects = std::move(outer);
  }
  // LEVELS wrappers around an empty object make LEVELS + 1 levels, one more than the bound.
  CHECK(nested_deeper_than(objects, LEVELS));
  std::string expected;
  for (std::size_t level = 0; level < LEVELS; ++level) expected += R"({"k":)";
  expected += "{}" + std::string(LEVELS, '}');
  CHECK(write_compact(objects) == expected);
}

}  // namespace integrations::core::json_depth::tests

#endif  // DOCTEST_CONFIG_DISABLE
