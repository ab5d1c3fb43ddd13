/*
 * Tests for pager.hpp, driven by an in-memory service that maps each token to a page or an error.
 * They check the order of tokens asked for, each stop reason with its partial list and page count,
 * and what the streaming form hands over and counts. Through a fake transport and clock, they also
 * check that send_with_retries retries a failing page without refetching the pages before it.
 */
#include "integrations/net/pager.hpp"

#include <doctest/doctest.h>

#include <map>

#include "integrations/net/retry.hpp"
#include "integrations/testing/fake_clock.hpp"
#include "integrations/testing/fake_transport.hpp"

namespace integrations::net::pager::tests {
namespace {

using Token = std::optional<std::string>;
using Result = std::expected<Page<int>, std::string>;

// A service whose pages are keyed by the token that asks for them ("" for
// the first); a missing key is an error.
auto service(std::map<std::string, Result> pages, std::vector<Token>* asked = nullptr) {
  // The token is recorded before the lookup, so a request that then fails still shows in `asked`.
  // A missing key fails with "no page " and the token, or "<first>" when there was none.
  return [pages = std::move(pages), asked](const Token& token) -> Result {
    if (asked) asked->push_back(token);
    // The first call's absent token is looked up as "". The pager never sends "" itself, since an
    // empty next token ends the list.
    const auto found = pages.find(token.value_or(""));
    if (found == pages.end()) return std::unexpected("no page " + token.value_or("<first>"));
    return found->second;
  };
}

}  // namespace

// Three pages, including an empty middle one that still points onward. The last page's "" token
// ends the read, so the service is asked exactly three times.
TEST_CASE("net::pager::tests::follows_tokens_to_the_end") {
  std::vector<Token> asked;
  const auto items = collect_pages<int, std::string>(
      service({{"", Page<int>{{1, 2}, "b"}}, {"b", Page<int>{{}, "c"}}, {"c", Page<int>{{3}, ""}}},
              &asked));
  REQUIRE(items.has_value());
  CHECK(*items == std::vector<int>{1, 2, 3});
  CHECK(asked == std::vector<Token>{std::nullopt, "b", "c"});
}

TEST_CASE("net::pager::tests::stops_are_errors_with_the_partial_list_marked") {
  SUBCASE("a failed page") {
    const auto items = collect_pages<int, std::string>(
        service({{"", Page<int>{{1, 2}, "b"}}, {"b", Page<int>{{3}, "c"}}}));
    REQUIRE_FALSE(items.has_value());
    // Pages "" and "b" were read, giving items 1, 2 and 3. The fetch for "c" then fails, so
    // pages_read is 2 and the page's error is kept.
    CHECK(items.error() ==
          PagerError<int, std::string>{PagerStop::PageFailed, "no page c", {1, 2, 3}, 2});
  }
  SUBCASE("a page bound") {
    // Two pages fill max_pages, so the third pass stops before fetching "c". pages_read is 2 and
    // item 3 is never read.
    const auto items = collect_pages<int, std::string>(
        service({{"", Page<int>{{1}, "b"}}, {"b", Page<int>{{2}, "c"}}, {"c", Page<int>{{3}, {}}}}),
        {.max_pages = 2});
    REQUIRE_FALSE(items.has_value());
    CHECK(items.error() == PagerError<int, std::string>{PagerStop::TooManyPages, {}, {1, 2}, 2});
  }
  SUBCASE("exactly the page bound is complete") {
    // The second page has no next token, so the read returns before the bound is checked a third
    // time.
    const auto items = collect_pages<int, std::string>(
        service({{"", Page<int>{{1}, "b"}}, {"b", Page<int>{{2}, {}}}}), {.max_pages = 2});
    CHECK(items ==
          std::expected<std::vector<int>, PagerError<int, std::string>>(std::vector<int>{1, 2}));
  }
  SUBCASE("a loop of tokens") {
    // Tokens b and c are followed, then c's next token is b again. The repeat is caught after page
    // c was consumed, so item 3 is in the partial list and pages_read counts 3.
    const auto items = collect_pages<int, std::string>(service(
        {{"", Page<int>{{1}, "b"}}, {"b", Page<int>{{2}, "c"}}, {"c", Page<int>{{3}, "b"}}}));
    REQUIRE_FALSE(items.has_value());
    CHECK(items.error() ==
          PagerError<int, std::string>{PagerStop::RepeatedToken, {}, {1, 2, 3}, 3});
  }
}

TEST_CASE("net::pager::tests::the_streaming_form_hands_over_each_page_and_keeps_nothing") {
  std::vector<std::vector<int>> handed;
  const auto consume = [&handed](std::vector<int>&& page) { handed.push_back(std::move(page)); };
  const auto read = for_each_page<int, std::string>(
      service({{"", Page<int>{{1, 2}, "b"}}, {"b", Page<int>{{}, "c"}}, {"c", Page<int>{{3}, ""}}}),
      consume);
  // PagerSummary{3, 3} means three pages and three items; the empty middle page is handed over as
  // an empty vector.
  CHECK(read == std::expected<PagerSummary, PagerError<int, std::string>>(PagerSummary{3, 3}));
  CHECK(handed == std::vector<std::vector<int>>{{1, 2}, {}, {3}});

  handed.clear();
  const auto failed = for_each_page<int, std::string>(
      service({{"", Page<int>{{1, 2}, "b"}}, {"b", Page<int>{{3}, "c"}}}), consume);
  REQUIRE_FALSE(failed.has_value());
  // What was handed over is the caller's; the error says it is not the whole.
  CHECK(failed.error() == PagerError<int, std::string>{PagerStop::PageFailed, "no page c", {}, 2});
  CHECK(handed == std::vector<std::vector<int>>{{1, 2}, {3}});
}

TEST_CASE("net::pager::tests::each_page_is_retried_on_its_own") {
  // Page "2" fails twice with 503 before it is served; the list is whole and
  // page "1" was fetched once.
  int page_two_failures = 2;
  testing::FakeTransport transport(
      [&](const Request& request) -> std::expected<Response, TransportFailure> {
        if (request.url.ends_with("page=2") && page_two_failures-- > 0)
          return Response{.status = 503};
        if (request.url.ends_with("page=1")) return Response{.status = 200, .body = "1,2|2"};
        return Response{.status = 200, .body = "3|"};
      });
  testing::FakeClock clock;
  using Fetched = std::expected<Page<std::string>, Outcome>;
  // Each fetch goes through send_with_retries with default options and a jitter source fixed at
  // 0.0. An exchange that still fails becomes the page's error.
  const auto items = collect_pages<std::string, Outcome>([&](const Token& token) -> Fetched {
    const auto exchange =
        send_with_retries(transport, {.url = "http://127.0.0.1/items?page=" + token.value_or("1")},
                          {}, clock, [] { return 0.0; });
    if (!exchange.succeeded()) return std::unexpected(exchange.outcome);
    const std::string& body = exchange.result->body;
    // A body has the form "items|next". "1,2|2" gives items 1 and 2 with token "2"; "3|" gives
    // item 3 with an empty token, which ends the list.
    const auto bar = body.find('|');
    Page<std::string> page{.next = body.substr(bar + 1)};
    for (std::size_t start = 0; start < bar;) {
      // A missing comma gives npos, which min clamps to the bar, so the last item ends there. For
      // "1,2|2" the cuts fall at 1 and 3.
      const auto comma = std::min(body.find(',', start), bar);
      page.items.push_back(body.substr(start, comma - start));
      start = comma + 1;
    }
    return page;
  });
  REQUIRE(items.has_value());
  CHECK(*items == std::vector<std::string>{"1", "2", "3"});
  // One request for page 1 plus three for page 2: two 503s and the served one. There is one sleep
  // before each of the two retries.
  CHECK(transport.requests().size() == 4);
  CHECK(clock.sleeps().size() == 2);
}

}  // namespace integrations::net::pager::tests
