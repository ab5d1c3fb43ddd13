/*
 * Builds sample JSON documents for the tests. It provides a parsed sample that ends the case when
 * it fails to parse, copies of a valid text with trailing bytes, and arrays nested to a chosen
 * depth. with_deep_values grafts those arrays into a parsed sample.
 */
#include "integrations/testing/test_support.hpp"

#include <string>
#include <utility>

namespace integrations::tests {

Json parsed(std::string_view text) {
  auto document = core::json_access::parse(text);
  REQUIRE_VALUE(document, "sample document should parse");
  return std::move(*document);
}

std::vector<std::string> with_bytes_after_the_value(std::string_view valid) {
  using namespace std::string_literals;
  std::vector<std::string> texts;
  // Each suffix is appended to its own copy of valid, so the result holds five texts in this
  // order.
  for (const std::string& after : {"\0"s, "\0garbage"s, "\0{\"b\":2}"s, "\n\0 "s, " {}"s}) {
    texts.push_back(std::string(valid) + after);
  }
  return texts;
}

Json nested_arrays(std::size_t levels) {
  Json document = 1;
  // Each pass moves the document built so far into a new one-element array rather than copying it,
  // so levels 3 gives [[[1]]] and levels 0 gives the bare 1.
  for (std::size_t level = 0; level < levels; ++level) {
    Json outer = Json::array();
    outer.push_back(std::move(document));
    document = std::move(outer);
  }
  return document;
}

Json with_deep_values(std::string_view text, std::initializer_list<std::string_view> pointers) {
  Json document = parsed(text);
  for (const std::string_view pointer : pointers) {
    document.at(Json::json_pointer(std::string(pointer))) = nested_arrays(200'000);
  }
  return document;
}

}  // namespace integrations::tests
