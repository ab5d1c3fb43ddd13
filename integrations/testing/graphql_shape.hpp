// Checks that a sample answer has a shape a GraphQL document can produce: every
// member of every object in the answer is selected at that place by the
// document. Type conditions are not known here, so the fields of all inline
// fragments on a level count as selected there.
//
//   auto unselected = unselected_members(PROJECT_ITEMS_QUERY, answer.at("data"));
//   REQUIRE_VALUE(unselected, "the document should read");
//   CHECK(unselected->empty());   // else the JSON pointers of members nobody asked for
//
// Understood: one operation with variables, fields with aliases, arguments
// and directives, nested selection sets and inline fragments. Named fragments
// are refused with an error.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/core/json_access.hpp"

namespace integrations::tests {

[[nodiscard]] std::expected<std::vector<std::string>, std::string> unselected_members(
    std::string_view document, const core::json_access::Json& data);

}  // namespace integrations::tests
