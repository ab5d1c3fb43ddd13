/*
 * Tests for nested_deeper_than and write_compact. Each depth case is checked at exactly its depth
 * and one level below. Compact output is compared with the library's own dump with replacement.
 * Documents 200,000 levels deep are built by moving each level into a new outer container, so
 * neither building nor checking them recurses.
 */
#include "integrations/core/internal/json_depth.hpp"

#include <vector>

#include "integrations/testing/test_support.hpp"

namespace integrations::core::json_depth::tests {

using integrations::tests::parsed;

// `levels` arrays inside each other around `innermost`, built without any
// recursive copy.
Json nested_arrays(std::size_t levels, Json innermost) {
  // Moving instead of copying avoids the library's recursive copy; each pass wraps the document in
  // one more array, so two levels around 1 give [[1]].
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
    // A document of depth d is not deeper than d but is deeper than d - 1; depth 0 has no smaller
    // bound to test.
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
  // The key holds an ill-formed byte and the text a lone lead byte, so both must come out as
  // U+FFFD; the empty key sorts first.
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
  // Arrays around a scalar have depth exactly LEVELS, so this bound is not exceeded.
  CHECK_FALSE(nested_deeper_than(arrays, LEVELS));
  CHECK(write_compact(arrays) == std::string(LEVELS, '[') + "1" + std::string(LEVELS, ']'));

  Json objects = Json::object();
  for (std::size_t level = 0; level < LEVELS; ++level) {
    Json outer = Json::object();
    outer["k"] = std::move(objects);
    objects = std::move(outer);
  }
  // The innermost empty object adds a level, so the depth is LEVELS + 1 and exceeds LEVELS.
  CHECK(nested_deeper_than(objects, LEVELS));
  std::string expected;
  for (std::size_t level = 0; level < LEVELS; ++level) expected += R"({"k":)";
  expected += "{}" + std::string(LEVELS, '}');
  CHECK(write_compact(objects) == expected);
}

}  // namespace integrations::core::json_depth::tests
