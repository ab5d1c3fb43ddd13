// The check that a service's list of GraphQL documents leaves none out: the
// names of the documents a header declares ("extern const std::string_view
// NAME_QUERY;" or "..._MUTATION;", and "inline constexpr std::string_view
// ..." of those names) that the list does not hold. The schema check runs it
// over the Shopify headers and fails on any name it returns.
#pragma once

#include <algorithm>
#include <cctype>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace integrations::testing {

[[nodiscard]] inline std::vector<std::string> unlisted_documents(
    std::string_view header_text, std::span<const std::string_view> listed) {
  std::vector<std::string> unlisted;
  constexpr std::string_view TYPE = "std::string_view ";
  for (auto at = header_text.find(TYPE); at != std::string_view::npos;
       at = header_text.find(TYPE, at + 1)) {
    const auto start = at + TYPE.size();
    auto end = start;
    while (end < header_text.size() &&
           (std::isupper(static_cast<unsigned char>(header_text[end])) != 0 ||
            std::isdigit(static_cast<unsigned char>(header_text[end])) != 0 ||
            header_text[end] == '_')) {
      ++end;
    }
    const std::string_view name = header_text.substr(start, end - start);
    if (!(name.ends_with("_QUERY") || name.ends_with("_MUTATION"))) continue;
    // A declaration or a definition, not a mention in a comment or a use.
    const auto line_start = header_text.rfind('\n', at) + 1;
    const auto before = header_text.substr(line_start, at - line_start);
    if (before.find("//") != std::string_view::npos) continue;
    if (std::find(listed.begin(), listed.end(), name) == listed.end() &&
        std::find(unlisted.begin(), unlisted.end(), name) == unlisted.end()) {
      unlisted.emplace_back(name);
    }
  }
  return unlisted;
}

}  // namespace integrations::testing
