#include "integrations/net/pager.hpp"

#include <doctest/doctest.h>

#include <map>

namespace integrations::net::pager::tests {
namespace {

using Token = std::optional<std::string>;
using Result = std::expected<Page<int>, std::string>;

// A service whose pages are keyed by the token that asks for them ("" for
// the first); a missing key is an error.
auto service(std::map<std::string, Result> pages, std::vector<Token>* asked = nullptr) {
  return [pages = std::move(pages), asked](const Token& token) -> Result {
    if (asked) asked->push_back(token);
    const auto found = pages.find(token.value_or(""));
    if (found == pages.end()) return std::unexpected("no page " + token.value_or("<first>"));
    return found->second;
  };
}

}  // namespace

TEST_CASE("net::pager::tests::follows_tokens_to_the_end") {
  std::vector<Token> asked;
  const auto items = collect_pages<int, std::string>(
      service({{"", Page<int>{{1, 2}, "b"}}, {"b", Page<int>{{}, "c"}}, {"c", Page<int>{{3}, ""}}}, &asked));
  REQUIRE(items.has_value());
  CHECK(*items == std::vector<int>{1, 2, 3});
  CHECK(asked == std::vector<Token>{std::nullopt, "b", "c"});
}

TEST_CASE("net::pager::tests::stops_are_errors_with_the_partial_list_marked") {
  SUBCASE("a failed page") {
    const auto items = collect_pages<int, std::string>(
        service({{"", Page<int>{{1, 2}, "b"}}, {"b", Page<int>{{3}, "c"}}}));
    REQUIRE_FALSE(items.has_value());
    CHECK(items.error() == PagerError<int, std::string>{PagerStop::PageFailed, "no page c", {1, 2, 3}, 2});
  }
  SUBCASE("a page bound") {
    const auto items = collect_pages<int, std::string>(
        service({{"", Page<int>{{1}, "b"}}, {"b", Page<int>{{2}, "c"}}, {"c", Page<int>{{3}, {}}}}),
        {.max_pages = 2});
    REQUIRE_FALSE(items.has_value());
    CHECK(items.error() == PagerError<int, std::string>{PagerStop::TooManyPages, {}, {1, 2}, 2});
  }
  SUBCASE("exactly the page bound is complete") {
    const auto items = collect_pages<int, std::string>(
        service({{"", Page<int>{{1}, "b"}}, {"b", Page<int>{{2}, {}}}}), {.max_pages = 2});
    CHECK(items == std::expected<std::vector<int>, PagerError<int, std::string>>(std::vector<int>{1, 2}));
  }
  SUBCASE("a loop of tokens") {
    const auto items = collect_pages<int, std::string>(
        service({{"", Page<int>{{1}, "b"}}, {"b", Page<int>{{2}, "c"}}, {"c", Page<int>{{3}, "b"}}}));
    REQUIRE_FALSE(items.has_value());
    CHECK(items.error() == PagerError<int, std::string>{PagerStop::RepeatedToken, {}, {1, 2, 3}, 3});
  }
}

}  // namespace integrations::net::pager::tests
