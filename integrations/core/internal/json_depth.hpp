// Depth and compact writing of JSON documents of any nesting, without
// recursion.
//
// A document parsed by json_access::parse is never nested deeper than
// json_access::MAX_DEPTH, but a document built by a caller can be nested
// arbitrarily deep. The JSON library's own copy, comparison and writing
// recurse once per level, so on such a document they can exhaust the stack.
// The functions here keep their own stack on the heap instead; operations
// that take a document from a caller use them to refuse it, or to write it
// without recursion.
//
//   nested_deeper_than(Json::parse("[[1]]"), 1)      -> true
//   write_compact(Json{{"b", 1}, {"a", "x"}})        -> {"a":"x","b":1}
//
// Edge cases:
//   - Depth counts containers: a scalar is at depth 0, "[]" and {"a": 1} at
//     depth 1, [[]] at depth 2; an empty container counts like a full one.
//     This is the depth json_access::parse bounds.
//   - write_compact gives exactly what the JSON library's compact dump gives
//     with ill-formed UTF-8 replaced: members in ascending byte order of
//     keys, no white space, ill-formed UTF-8 in texts and keys written as
//     U+FFFD. It never throws except for lack of memory.
#pragma once

#include <cstddef>
#include <string>

#include "integrations/core/json_access.hpp"

namespace integrations::core::json_depth {

using Json = json_access::Json;

// True when `document` holds a container nested more than `bound` levels
// deep. Stops at the first container beyond the bound; the memory it uses
// grows with the bound, not with the document.
[[nodiscard]] bool nested_deeper_than(const Json& document, std::size_t bound);

// `document` in the compact form (see above), at any depth.
[[nodiscard]] std::string write_compact(const Json& document);

}  // namespace integrations::core::json_depth
