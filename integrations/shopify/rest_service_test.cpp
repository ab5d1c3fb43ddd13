// The REST service: error forms and pacing decisions against hand-made
// answers, then whole listings read from the fake shop in fake_services.py.
#include "integrations/shopify/rest_service.hpp"

#include <doctest/doctest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "integrations/core/json_access.hpp"
#include "integrations/testing/fake_clock.hpp"
#include "integrations/testing/fake_services.hpp"
#include "integrations/testing/fake_shop_calls.hpp"
#include "integrations/testing/fake_transport.hpp"
#include "integrations/testing/test_support.hpp"

namespace integrations::shopify::rest_service::tests {
namespace {

using std::chrono::milliseconds;
namespace json = core::json_access;
using testing::FakeClock;
using testing::FakeTransport;

// Tests the REST client in two halves. The first half uses scripted answers from a fake transport
// and a fake clock to check how error bodies are rendered, how statuses map to codes and retries,
// how waits are chosen and recorded, and how next links are followed. The second half reads whole
// listings from a separate fake shop over loopback, whose simulated time moves only when the
// client sleeps. Each case builds a fresh service from a shop, a transport, a clock and options,
// and calls a listing. It then inspects the result, the requests sent, the clock's sleeps and the
// service's recorded waits and warnings.
constexpr std::string_view TOKEN = "shpat_secret_0123";
const std::string BASE = "https://mystore.myshopify.com/admin/api/2024-01";

// Pins the jitter source to 0.5, so backoff waits come out as exact numbers the cases can assert.
Options quick_options() {
  Options options;
  options.random = [] { return 0.5; };
  return options;
}

// Builds a response from a status, a body and headers. Headers default to none, so the client sees
// neither a call limit nor a next link.
net::Response answer(int status, std::string body, net::Headers headers = {}) {
  return {.status = status, .headers = std::move(headers), .body = std::move(body)};
}

// Renders an orders listing whose entries carry only an id. For example, {1, 2} gives {"orders":
// [{"id": 1}, {"id": 2}]}, and no ids give an empty array.
std::string orders_body(std::initializer_list<int> ids) {
  std::string body = R"({"orders": [)";
  bool first = true;
  for (const int id : ids) {
    if (!first) body += ", ";
    first = false;
    body += R"({"id": )" + std::to_string(id) + "}";
  }
  return body + "]}";
}

// Keeps ids in the order they were read, so comparing whole sequences also checks page order.
std::vector<std::string> ids_of(const std::vector<ShopifyOrder>& orders) {
  std::vector<std::string> ids;
  for (const auto& order : orders) ids.push_back(order.id);
  return ids;
}

}  // namespace

TEST_CASE("shopify::rest_service::tests::errors_bodies_become_readable_messages") {
  struct Case {
    std::string_view body;
    std::optional<std::string> expected;
  };
  // A string stays as it is. An object's fields come out sorted by key as key: items, with items
  // joined by commas and fields by semicolons. A list is joined by semicolons and a scalar is
  // printed. Null, a body without errors, non-JSON and an empty body give no message.
  const std::vector<Case> cases{
      {R"({"errors": "Not Found"})", "Not Found"},
      {R"({"errors": {"page_info": ["Invalid value."], "limit": ["too big", "not a number"]}})",
       "limit: too big, not a number; page_info: Invalid value."},
      {R"({"errors": ["first", "second"]})", "first; second"},
      {R"({"errors": {"base": "text, not a list"}})", "base: text, not a list"},
      {R"({"errors": 42})", "42"},
      {R"({"errors": null})", std::nullopt},
      {R"({"orders": []})", std::nullopt},
      {"<html>Bad gateway</html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& item : cases) {
    CAPTURE(item.body);
    CHECK(errors_message(item.body) == item.expected);
  }
}

TEST_CASE("shopify::rest_service::tests::call_limit_header_forms") {
  // Accepted forms are used/size with non-negative integers, and spaces around either part are
  // allowed. A zero size, a missing half, a sign, a fraction or letters give no limit.
  const std::vector<std::pair<std::string_view, std::optional<CallLimit>>> cases{
      {"1/40", CallLimit{1, 40}}, {"40/40", CallLimit{40, 40}}, {" 39 / 80 ", CallLimit{39, 80}},
      {"3/0", std::nullopt},      {"40", std::nullopt},         {"-1/40", std::nullopt},
      {"1.5/40", std::nullopt},   {"/40", std::nullopt},        {"a/b", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    CAPTURE(value);
    const auto parsed = parse_call_limit(value);
    // Presence must agree before values are compared, because dereferencing an empty expected
    // value would be undefined.
    REQUIRE(parsed.has_value() == expected.has_value());
    if (parsed) CHECK((*parsed == *expected));
  }
}

TEST_CASE(
    "shopify::rest_service::tests::statuses_are_told_apart_and_only_gets_on_5xx_are_retried") {
  struct Case {
    int status;
    std::string body;
    ErrorCode code;
    std::string_view reason;
    std::string message;
    int attempts;
  };
  // Each status maps to a code, and shop-level refusals also get a reason. Only the 503 is sent
  // again, four attempts in all. Its message names the attempts instead of a body text, because
  // that body is not JSON. A 200 whose body is not JSON or lacks the orders list is a bad answer,
  // never an empty listing.
  const std::vector<Case> cases{
      {401, R"({"errors": "[API] Invalid API key or access token"})", ErrorCode::Unauthorized, "",
       "GET " + BASE + "/orders.json: HTTP 401: [API] Invalid API key or access token", 1},
      {402, R"({"errors": "Unavailable Shop"})", ErrorCode::Rejected, reasons::SHOP_FROZEN,
       "GET " + BASE + "/orders.json: HTTP 402: Unavailable Shop", 1},
      {403, R"({"errors": "This action requires merchant approval for read_orders scope."})",
       ErrorCode::Forbidden, reasons::MISSING_SCOPE,
       "GET " + BASE +
           "/orders.json: HTTP 403: This action requires merchant approval for read_orders scope.",
       1},
      {404, R"({"errors": "Not Found"})", ErrorCode::NotFound, "",
       "GET " + BASE + "/orders.json: HTTP 404: Not Found", 1},
      {423, R"({"errors": "This shop is unavailable"})", ErrorCode::Rejected, reasons::LOCKED,
       "GET " + BASE + "/orders.json: HTTP 423: This shop is unavailable", 1},
      {400, R"({"errors": {"page_info": ["Invalid value."]}})", ErrorCode::Rejected, "",
       "GET " + BASE + "/orders.json: HTTP 400: page_info: Invalid value.", 1},
      {422, R"({"errors": {"status": ["is invalid"]}})", ErrorCode::Rejected, "",
       "GET " + BASE + "/orders.json: HTTP 422: status: is invalid", 1},
      {503, "<html>down</html>", ErrorCode::Unavailable, "",
       "GET " + BASE + "/orders.json: HTTP 503 (after 4 attempts)", 4},
      {302, "", ErrorCode::BadAnswer, "", "GET " + BASE + "/orders.json: HTTP 302", 1},
      {200, "<html>maintenance</html>", ErrorCode::BadAnswer, "",
       "GET " + BASE + "/orders.json: the answer is not JSON", 1},
      {200, R"({"order": []})", ErrorCode::BadAnswer, "",
       "GET " + BASE + "/orders.json: the answer has no \"orders\" list", 1},
  };
  for (const auto& item : cases) {
    CAPTURE(item.status);
    CAPTURE(item.body);
    auto transport = FakeTransport::sequence({answer(item.status, item.body)});
    FakeClock clock;
    RestService service(Shop("mystore", std::string(TOKEN)), transport, clock, quick_options());
    const auto orders = service.orders();
    REQUIRE_ERROR(orders, "a failed read must not be a list");
    CHECK(orders.error().code == item.code);
    CHECK(orders.error().reason == item.reason);
    CHECK(orders.error().status == item.status);
    CHECK(orders.error().message == item.message);
    // The request count shows retries: one request for every status except 503.
    CHECK(transport.requests().size() == static_cast<std::size_t>(item.attempts));
  }
}

TEST_CASE("shopify::rest_service::tests::throttled_and_unavailable_answers_are_waited_out") {
  FakeClock clock;
  // The script is a 429 with a Retry-After, then a 502, then a success that reports 3 of 40 calls
  // used.
  auto transport = FakeTransport::sequence({
      answer(429, R"({"errors": "Exceeded 2 calls per second for api client."})",
             {{"Retry-After", "2.0"}}),
      answer(502, "bad gateway"),
      answer(200, orders_body({1, 2}), {{"X-Shopify-Shop-Api-Call-Limit", "3/40"}}),
  });
  RestService service(Shop("mystore", std::string(TOKEN)), transport, clock, quick_options());
  const auto orders = service.orders();
  REQUIRE_VALUE(orders, "the read should ride out a 429 and a 502");
  CHECK(ids_of(*orders) == std::vector<std::string>{"1", "2"});
  // Retry-After "2.0" as asked, then backoff for the 502: 1000 ms * (1/2 + 0.5/2).
  CHECK(clock.sleeps() == std::vector<milliseconds>{milliseconds(2000), milliseconds(750)});
  CHECK(service.waits() == std::vector<Wait>{{milliseconds(2000), "throttled", "HTTP 429"},
                                            {milliseconds(750), "retry", "HTTP 502"}});
  // The call limit is kept from the last successful answer.
  CHECK((service.last_call_limit() == CallLimit{3, 40}));

  // A throttle that outlasts the attempts is reported with the server's wait.
  auto stormy =
      FakeTransport::sequence({answer(429, R"({"errors": "Exceeded"})", {{"Retry-After", "2.0"}})});
  RestService throttled(Shop("mystore", std::string(TOKEN)), stormy, clock, quick_options());
  const auto failed = throttled.orders();
  REQUIRE_ERROR(failed, "a throttle that never ends is an error");
  CHECK(failed.error().code == ErrorCode::Throttled);
  CHECK(failed.error().server_wait == milliseconds(2000));
  CHECK(failed.error().message ==
        "GET " + BASE + "/orders.json: HTTP 429: Exceeded (after 4 attempts)");
}

TEST_CASE("shopify::rest_service::tests::next_links_are_followed_verbatim_and_only_on_the_shop") {
  // The cursor carries an escaped slash, which must reach the shop unchanged rather than decoded
  // or encoded again.
  const std::string next = BASE + "/orders.json?limit=250&page_info=abc%2Fdef";
  SUBCASE("followed as written") {
    // The next URL is answered with a third order, and any other URL with the first page. That
    // page's Link header lists a previous link before the next one, so the parser must choose by
    // rel, not by position.
    FakeTransport transport([&](const net::Request& request) {
      if (request.url == next) return answer(200, orders_body({3}));
      return answer(200, orders_body({1, 2}),
                    {{"Link", "<" + BASE + "/orders.json?page_info=prev>; rel=\"previous\", <" +
                                  next + ">; rel=\"next\""}});
    });
    FakeClock clock;
    RestService service(Shop("mystore", std::string(TOKEN)), transport, clock, quick_options());
    const auto orders = service.orders();
    REQUIRE_VALUE(orders, "two pages");
    CHECK(ids_of(*orders) == std::vector<std::string>{"1", "2", "3"});
    const auto sent = transport.requests();
    REQUIRE(sent.size() == 2);
    // The first request gets status=any and limit=250 added by the service. The followed link
    // keeps its own parameters and gets nothing added.
    CHECK(sent[0].url == BASE + "/orders.json?status=any&limit=250");
    CHECK(sent[1].url == next);
    // The token still goes with the second request because the link lies under the shop's API
    // base.
    CHECK(sent[1].headers.get("X-Shopify-Access-Token") == std::optional<std::string_view>(TOKEN));
  }
  SUBCASE("handed over a page at a time, complete or marked as cut short") {
    int asked_for_next = 0;
    // The next page succeeds only the first time it is asked for, so the second listing gets a
    // non-JSON body there.
    FakeTransport transport([&](const net::Request& request) {
      if (request.url == next) {
        ++asked_for_next;
        return asked_for_next == 1 ? answer(200, orders_body({3})) : answer(200, "<html>");
      }
      return answer(200, orders_body({1, 2}), {{"Link", "<" + next + ">; rel=\"next\""}});
    });
    FakeClock clock;
    RestService service(Shop("mystore", std::string(TOKEN)), transport, clock, quick_options());
    std::vector<std::vector<std::string>> handed;
    // Pages arrive one at a time through this callback, moved in as each one is read.
    const auto consume = [&handed](std::vector<ShopifyOrder>&& page) {
      handed.push_back(ids_of(page));
    };
    const auto read = service.each_order_page(consume);
    REQUIRE_VALUE(read, "two pages");
    // The returned count is orders handed over, not pages: 2 from the first page plus 1 from the
    // second.
    CHECK(*read == 3);
    CHECK(handed == std::vector<std::vector<std::string>>{{"1", "2"}, {"3"}});

    handed.clear();
    const auto cut = service.each_order_page(consume);
    REQUIRE_ERROR(cut, "the second page is not JSON");
    CHECK(cut.error().code == ErrorCode::BadAnswer);
    // The first page was already handed over before the failure, and pages_read reports it so the
    // caller knows the data is partial.
    CHECK(cut.error().pages_read == 1);
    CHECK(handed == std::vector<std::vector<std::string>>{{"1", "2"}});
  }
  SUBCASE("a next link elsewhere is refused before any request") {
    // Each link fails a different check: a look-alike host with a suffix, another shop, plain
    // http, a version with an extra digit, the bare base with nothing under it, and a relative
    // path.
    const std::vector<std::string> foreign{
        "https://mystore.myshopify.com.evil.example/admin/api/2024-01/orders.json?page_info=x",
        "https://other.myshopify.com/admin/api/2024-01/orders.json?page_info=x",
        "http://mystore.myshopify.com/admin/api/2024-01/orders.json?page_info=x",
        "https://mystore.myshopify.com/admin/api/2024-010/orders.json?page_info=x",
        "https://mystore.myshopify.com/admin/api/2024-01",
        "/admin/api/2024-01/orders.json?page_info=x",
    };
    for (const auto& link : foreign) {
      CAPTURE(link);
      FakeTransport transport([&](const net::Request&) {
        return answer(200, orders_body({1}), {{"Link", "<" + link + ">; rel=\"next\""}});
      });
      FakeClock clock;
      RestService service(Shop("mystore", std::string(TOKEN)), transport, clock, quick_options());
      const auto orders = service.orders();
      REQUIRE_ERROR(orders, "a foreign next link must end the read");
      CHECK(orders.error().reason == reasons::FOREIGN_URL);
      CHECK(orders.error().pages_read == 1);
      // The refusal's message must not carry the token.
      CHECK(orders.error().message.find(TOKEN) == std::string::npos);
      // Only the first page was fetched, so the refusal happens before any request goes to the
      // link.
      CHECK(transport.requests().size() == 1);
    }
  }
  SUBCASE("a next link that loops is an error, not endless reading") {
    // Every answer, including the one at the next URL, points back to that same next link.
    FakeTransport transport([&](const net::Request&) {
      return answer(200, orders_body({1}), {{"Link", "<" + next + ">; rel=\"next\""}});
    });
    FakeClock clock;
    RestService service(Shop("mystore", std::string(TOKEN)), transport, clock, quick_options());
    const auto orders = service.orders();
    REQUIRE_ERROR(orders, "a loop must end the read");
    CHECK(orders.error().reason == reasons::TOO_MANY_PAGES);
    // Two requests mean the first page plus the next link once. The read stops as soon as the same
    // link would be fetched a second time.
    CHECK(transport.requests().size() == 2);
  }
}

TEST_CASE("shopify::rest_service::tests::pacing_waits_before_the_bucket_is_full") {
  struct Case {
    std::string limit;
    milliseconds between;
    std::vector<milliseconds> expected_sleeps;
  };
  // Headroom 2: a call goes out only while fewer than size - 2 calls are
  // estimated in the bucket, which leaks 2 per second.
  const std::vector<Case> cases{
      {"10/40", milliseconds(0), {}},
      {"37/40", milliseconds(0), {}},
      {"38/40", milliseconds(0), {milliseconds(500)}},
      {"40/40", milliseconds(0), {milliseconds(1500)}},
      {"40/40", milliseconds(1000), {milliseconds(500)}},
      {"40/40", milliseconds(1500), {}},
      {"80/80", milliseconds(0), {milliseconds(1500)}},
      {"garbage", milliseconds(0), {}},
      {"1000000/40", milliseconds(0), {milliseconds(1500)}},
  };
  for (const auto& item : cases) {
    CAPTURE(item.limit);
    CAPTURE(item.between.count());
    FakeClock clock;
    auto transport = FakeTransport::sequence(
        {answer(200, orders_body({1}), {{"X-Shopify-Shop-Api-Call-Limit", item.limit}})});
    RestService service(Shop("mystore", std::string(TOKEN)), transport, clock, quick_options());
    const auto first = service.orders();
    REQUIRE_VALUE(first, "one page");
    // Advancing the fake clock stands for time passing without a sleep, so only the service's own
    // pacing sleeps show up in sleeps().
    clock.advance(item.between);
    const auto second = service.orders();
    REQUIRE_VALUE(second, "one page");
    CHECK(clock.sleeps() == item.expected_sleeps);
    std::vector<Wait> expected_waits;
    // Each expected sleep should be recorded as a call_limit wait with the same fixed detail text.
    for (const auto sleep : item.expected_sleeps)
      expected_waits.push_back({sleep, "call_limit", "the shop's call limit is nearly used up"});
    CHECK(service.waits() == expected_waits);
  }
  // With pacing off, a full bucket reported by the first page delays neither the second page nor
  // the second listing.
  SUBCASE("pacing off takes no wait") {
    FakeClock clock;
    FakeTransport transport([&](const net::Request& request) {
      if (request.url.find("page_info") != std::string::npos) return answer(200, orders_body({2}));
      return answer(200, orders_body({1}),
                    {{"X-Shopify-Shop-Api-Call-Limit", "40/40"},
                     {"Link", "<" + BASE + "/orders.json?page_info=n>; rel=\"next\""}});
    });
    Options options = quick_options();
    options.pacing.enabled = false;
    RestService service(Shop("mystore", std::string(TOKEN)), transport, clock, options);
    const auto first = service.orders();
    REQUIRE_VALUE(first, "two pages");
    const auto second = service.orders();
    REQUIRE_VALUE(second, "two pages");
    CHECK(clock.sleeps().empty());
  }
}

TEST_CASE("shopify::rest_service::tests::version_choice_base_override_and_served_version_warning") {
  FakeTransport transport([](const net::Request&) {
    return answer(200, R"({"fulfillments": []})", {{"X-Shopify-API-Version", "2024-04"}});
  });
  FakeClock clock;
  Options options = quick_options();
  // The admin URL override replaces the shop's own host, and the asked version is appended to it
  // to form the API base.
  options.admin_url = "http://127.0.0.1:9/proxy/admin";
  options.api_version = "2023-07";
  RestService service(Shop("mystore", std::string(TOKEN)), transport, clock, options);
  CHECK(service.api_base() == "http://127.0.0.1:9/proxy/admin/api/2023-07");
  CHECK(service.may_carry_token("http://127.0.0.1:9/proxy/admin/api/2023-07/orders.json"));
  // Once the override is set, the shop's default base no longer qualifies for the token.
  CHECK_FALSE(service.may_carry_token(BASE + "/orders.json"));
  const auto first = service.fulfillments_for_order("42");
  REQUIRE_VALUE(first, "an empty listing is a value");
  CHECK(first->empty());
  const auto second = service.fulfillments_for_order("43");
  REQUIRE_VALUE(second, "an empty listing is a value");
  CHECK(transport.requests().at(0).url ==
        "http://127.0.0.1:9/proxy/admin/api/2023-07/orders/42/fulfillments.json");
  // Both reads got the differing served version, but only one warning is kept.
  CHECK(service.warnings() ==
        std::vector<std::string>{"asked for Admin API version 2023-07, the shop served 2024-04"});

  // An id of '..' is refused before any request, so the request count stays at two.
  const auto bad_id = service.orders_for_customer("..");
  REQUIRE_ERROR(bad_id, "'..' names no customer");
  CHECK(bad_id.error().code == ErrorCode::InvalidArgument);
  CHECK(transport.requests().size() == 2);

  std::ostringstream rendering;
  // Printing the service must never show the token.
  rendering << service;
  CHECK(rendering.str().find(TOKEN) == std::string::npos);
}

TEST_CASE("shopify::rest_service::tests::threads_sharing_a_service_each_read_the_whole_listing") {
  // A shop of 40 pages of 5 orders; each page reports a call-limit fill that
  // rises with the requests, so that the threads pace on shared state.
  std::atomic<int> served{0};
  // Reads the page number after page_info=p, 11 characters on from the match, and serves ids
  // page*5+1 to page*5+5. The reported fill is the count of served requests modulo 40, shared by
  // all threads.
  FakeTransport transport([&served](const net::Request& request)
                              -> std::expected<net::Response, net::TransportFailure> {
    const auto at = request.url.find("page_info=p");
    const int page = at == std::string::npos ? 0 : std::stoi(request.url.substr(at + 11));
    std::string body = R"({"orders": [)";
    for (int index = 0; index < 5; ++index) {
      body += (index ? ", " : "") + std::string(R"({"id": )") +
              std::to_string(page * 5 + index + 1) + "}";
    }
    body += "]}";
    net::Headers headers;
    headers.add("X-Shopify-Shop-Api-Call-Limit", std::to_string(served.fetch_add(1) % 40) + "/40");
    // Pages 0 to 38 link onward. Page 39 has none, which ends each read at 200 orders.
    if (page + 1 < 40) {
      headers.add("Link", "<" + BASE + "/orders.json?limit=250&page_info=p" +
                              std::to_string(page + 1) + ">; rel=\"next\"");
    }
    return answer(200, std::move(body), std::move(headers));
  });
  FakeClock clock;
  RestService service(Shop("mystore", std::string(TOKEN)), transport, clock, quick_options());
  constexpr int THREADS = 4;
  std::vector<std::expected<std::vector<ShopifyOrder>, Error>> results(THREADS);
  {
    std::vector<std::jthread> threads;
    for (int index = 0; index < THREADS; ++index) {
      threads.emplace_back(
          [&, index] { results[static_cast<std::size_t>(index)] = service.orders(); });
    }
  }
  std::vector<std::string> expected;
  for (int id = 1; id <= 200; ++id) expected.push_back(std::to_string(id));
  for (const auto& result : results) {
    REQUIRE_VALUE(result, "each thread reads every page");
    CHECK(ids_of(*result) == expected);
  }
  // Each thread fetched all 40 pages itself: 4 times 40 requests.
  CHECK(transport.requests().size() == THREADS * 40);
  // This fake never throttles or fails, so the only waits are for pacing.
  for (const auto& wait : service.waits()) CHECK(wait.reason == "call_limit");
}

// ---------------------------------------------------------------------------
// Against the fake shop.

namespace {

using ::integrations::tests::call;
using ::integrations::tests::loopback_transport;
using ::integrations::tests::services;

// A fake shop of its own for one case, and a clock whose sleeps move the
// shop's simulated time on by the same amount.
struct FakeShop {
  // Members initialise in declaration order, so key and root exist before the clock whose callback
  // uses root.
  net::Transport& transport;
  std::string key = testing::unique_key("shop");
  std::string root = services().http + "/shop/" + key;
  // Forwards each client sleep to the shop's advance endpoint, so the shop's simulated time moves
  // by the same amount.
  testing::AdvancingClock clock{[this](milliseconds duration) {
    call(transport, root + "/_advance?ms=" + std::to_string(duration.count()));
  }};

  // Setup runs once with the given query, after all members are ready and before any service uses
  // the shop.
  FakeShop(net::Transport& transport_, const std::string& setup) : transport(transport_) {
    call(transport, root + "/_setup?" + setup);
  }

  // Points the client at this shop's admin path. Pacing can be turned off for the unpaced case.
  Options options(bool pacing = true) const {
    Options result = quick_options();
    result.admin_url = root + "/admin";
    result.pacing.enabled = pacing;
    return result;
  }
  json::Json stats() { return call(transport, root + "/_stats"); }
  json::Json log() { return call(transport, services().http + "/log?key=" + key); }
  milliseconds slept() const { return clock.slept(); }
};

// Gives -1 when the pointer is missing or its value is not an integer.
std::int64_t number_at(const json::Json& document, std::string_view pointer) {
  return json::integer<std::int64_t>(json::at_pointer(document, pointer)).value_or(-1);
}

// Requires exactly count orders with ids running up from 1000001. The flag is folded into one
// CHECK, so a mismatch is reported once instead of once per order.
void check_all_orders_in_order(const std::vector<ShopifyOrder>& orders, int count) {
  REQUIRE(orders.size() == static_cast<std::size_t>(count));
  bool in_order = true;
  for (int index = 0; index < count; ++index) {
    in_order =
        in_order && orders[static_cast<std::size_t>(index)].id == std::to_string(1000001 + index);
  }
  CHECK(in_order);
}

}  // namespace

TEST_CASE("shopify::rest_service::tests::ten_thousand_orders_paced_without_a_single_429") {
  auto transport = loopback_transport();
  FakeShop shop(*transport, "orders=10000&page_size=50");
  RestService service(Shop("fake", "shpat_fake"), *transport, shop.clock, shop.options());
  const auto orders = service.orders();
  REQUIRE_VALUE(orders, "every page should be read");
  check_all_orders_in_order(*orders, 10000);
  const auto stats = shop.stats();
  MESSAGE("paced: requests " << number_at(stats, "/requests") << ", 429s "
                             << number_at(stats, "/throttled") << ", highest fill "
                             << number_at(stats, "/max_used") << "/40, waits "
                             << shop.clock.sleeps().size() << ", simulated wait "
                             << shop.slept().count() << " ms");
  // 10000 orders at 50 a page make 200 requests. None is refused, and the highest fill stays at
  // least 2 below the size of 40.
  CHECK(number_at(stats, "/requests") == 200);
  CHECK(number_at(stats, "/throttled") == 0);
  CHECK(number_at(stats, "/paged_with_extra_parameter") == 0);
  CHECK(number_at(stats, "/max_used") <= 38);
  // The shop's simulated time moved on exactly by the client's waits.
  const json::Json* simulated = json::at_pointer(&stats, "/simulated_seconds");
  REQUIRE(simulated != nullptr);
  // Simulated seconds are rounded to whole milliseconds before they are compared with the clock's
  // total.
  CHECK(milliseconds(std::llround(simulated->get<double>() * 1000)) == shop.slept());
  CHECK(shop.slept() > milliseconds(0));
  for (const auto& wait : service.waits()) CHECK(wait.reason == "call_limit");
}

TEST_CASE("shopify::rest_service::tests::ten_thousand_orders_through_throttling_and_a_429_storm") {
  auto transport = loopback_transport();
  SUBCASE("without pacing, the shop's 429s are waited out as it asks") {
    FakeShop shop(*transport, "orders=10000&page_size=50");
    RestService service(Shop("fake", "shpat_fake"), *transport, shop.clock, shop.options(false));
    const auto orders = service.orders();
    REQUIRE_VALUE(orders, "every page should be read");
    check_all_orders_in_order(*orders, 10000);
    const auto stats = shop.stats();
    const auto throttled = number_at(stats, "/throttled");
    MESSAGE("unpaced: requests " << number_at(stats, "/requests") << ", 429s " << throttled
                                 << ", simulated wait " << shop.slept().count() << " ms");
    CHECK(throttled > 0);
    // Each 429 from this shop asks for 2000 ms and nothing else sleeps, so the total sleep is 2000
    // ms per refusal.
    CHECK(shop.slept() == milliseconds(2000) * throttled);
  }
  SUBCASE("a storm refusing every page twice") {
    FakeShop shop(*transport, "orders=10000&page_size=50&storm=2");
    RestService service(Shop("fake", "shpat_fake"), *transport, shop.clock, shop.options());
    const auto orders = service.orders();
    REQUIRE_VALUE(orders, "every page should be read");
    check_all_orders_in_order(*orders, 10000);
    const auto stats = shop.stats();
    milliseconds retry_wait{0};
    for (const auto& wait : service.waits()) {
      if (wait.reason != "call_limit") retry_wait += wait.duration;
    }
    MESSAGE("storm: requests " << number_at(stats, "/requests") << ", 429s "
                               << number_at(stats, "/throttled") << ", simulated wait for 429s "
                               << retry_wait.count() << " ms, in all " << shop.slept().count()
                               << " ms");
    // With storm=2, each of the 200 pages is refused twice. That makes 400 refusals plus 200
    // successes, 600 requests in all, and each refusal waits 2000 ms.
    CHECK(number_at(stats, "/throttled") == 400);
    CHECK(number_at(stats, "/requests") == 600);
    CHECK(retry_wait == milliseconds(400 * 2000));
  }
}

TEST_CASE("shopify::rest_service::tests::fake_shop_listings_and_their_failures") {
  auto transport = loopback_transport();
  SUBCASE("customer orders, fulfilments, tracking and tags, each over several pages") {
    FakeShop shop(*transport,
                  "orders=300&customers=7&fulfillments=5&page_size=2&served_version=2024-04");
    RestService service(Shop("fake", "shpat_fake"), *transport, shop.clock, shop.options());
    const auto customer = service.orders_for_customer("503");
    REQUIRE_VALUE(customer, "customer orders");
    REQUIRE(customer->size() == 43);  // orders 3, 10, ..., 297 of 300
    CHECK(customer->front().id == "1000003");
    CHECK(customer->back().id == "1000297");
    for (const auto& order : *customer) CHECK(order.customer_id == "503");

    const auto fulfillments = service.fulfillments_for_order("1000007");
    REQUIRE_VALUE(fulfillments, "fulfilments");
    CHECK(fulfillments->size() == 5);
    const auto tracking = service.tracking_for_order("1000007");
    REQUIRE_VALUE(tracking, "tracking");
    CHECK(*tracking == std::vector<TrackingPayload>(3, TrackingPayload{"1000007", "in_transit"}));

    const auto tagged = service.orders_by_tag("FEN-fold");
    REQUIRE_VALUE(tagged, "tagged orders");
    CHECK(tagged->size() == 30);  // every tenth order

    const auto missing = service.fulfillments_for_order("99");
    REQUIRE_ERROR(missing, "an unknown order is not an empty list");
    CHECK(missing.error().code == ErrorCode::NotFound);
    // The warning compares the default asked version with the one set by served_version.
    CHECK(service.warnings() ==
          std::vector<std::string>{"asked for Admin API version 2024-01, the shop served 2024-04"});
  }
  SUBCASE("a wrong token and a locked shop") {
    FakeShop shop(*transport, "orders=3");
    RestService wrong(Shop("fake", "shpat_wrong"), *transport, shop.clock, shop.options());
    const auto refused = wrong.orders();
    REQUIRE_ERROR(refused, "a wrong token is refused");
    CHECK(refused.error().code == ErrorCode::Unauthorized);
    CHECK(refused.error().message.find("Invalid API key or access token") != std::string::npos);

    // status=423 makes this shop refuse every request. Its error body is rendered as base:
    // message.
    FakeShop locked(*transport, "orders=3&status=423");
    RestService service(Shop("fake", "shpat_fake"), *transport, locked.clock, locked.options());
    const auto locked_read = service.orders();
    REQUIRE_ERROR(locked_read, "a locked shop is an error");
    CHECK(locked_read.error().reason == reasons::LOCKED);
    CHECK(locked_read.error().message.ends_with("HTTP 423: base: refused by the test's setup"));
  }
  SUBCASE("the token never follows a next link to another host") {
    FakeShop probe(*transport, "orders=1");
    // The first page's next link points at the probe shop's listing, which the client must refuse
    // to fetch.
    FakeShop shop(*transport,
                  "orders=10&page_size=5&foreign_next=" + testing::with_localhost(probe.root) +
                      "/admin/api/2024-01/orders.json");
    RestService service(Shop("fake", "shpat_fake"), *transport, shop.clock, shop.options());
    const auto orders = service.orders();
    REQUIRE_ERROR(orders, "the foreign link ends the read");
    CHECK(orders.error().reason == reasons::FOREIGN_URL);
    CHECK(orders.error().pages_read == 1);
    const auto probe_log = probe.log();
    const auto shop_log = shop.log();
    REQUIRE(json::array(&shop_log) != nullptr);
    // Counts token headers in this shop's log. The only one should be the first page's request,
    // sent to the loopback address.
    std::size_t with_token = 0;
    for (const auto& entry : *json::array(&shop_log)) {
      const auto host = json::text(json::member(entry, "host")).value_or("");
      for (const auto& header : *json::array(json::member(entry, "headers"))) {
        if (json::text(json::at_pointer(header, "/0")) == "X-Shopify-Access-Token") {
          ++with_token;
          CHECK(host.starts_with("127.0.0.1:"));
        }
      }
    }
    CHECK(with_token == 1);
    // Only the probe's own setup call reached it.
    REQUIRE(json::array(&probe_log) != nullptr);
    CHECK(json::array(&probe_log)->size() == 1);
  }
}

// A stop ends a 30 s wait the shop asked for, and an exchange it stalls,
// within 200 ms of real time, with Cancelled.
TEST_CASE("shopify::rest_service::tests::a_stop_ends_a_long_wait_or_a_stalled_exchange_promptly") {
  auto transport = loopback_transport();
  // Each route is one of the fake services' long-wait behaviours, and the stop comes after 300 ms.
  for (const std::string_view route : integrations::tests::LONG_WAITS) {
    CAPTURE(route);
    Options options = quick_options();
    options.admin_url = services().http + "/" + std::string(route) + "/admin";
    const auto stopped =
        integrations::tests::call_stopped_after(milliseconds(300), [&](std::stop_token stop) {
          options.stop = std::move(stop);
          // The real system clock is used, so the time measured after the stop is wall time.
          RestService service(Shop("mystore", std::string(TOKEN)), *transport,
                              net::system_clock(), options);
          return service.orders();
        });
    REQUIRE_ERROR(stopped.result, "a stopped read is no list");
    CHECK(stopped.result.error().code == ErrorCode::Cancelled);
    CHECK(stopped.after_stop < milliseconds(200));
  }
}

TEST_CASE("shopify::rest_service::tests::the_served_version_is_compared_with_the_one_asked_for") {
  // A caller who asked for another version than the library's own: the shop
  // serving exactly that one is no news, the shop serving the library's
  // version instead is.
  std::string served = "2023-07";
  FakeTransport transport([&served](const net::Request&) {
    return answer(200, R"({"orders": []})", {{"X-Shopify-API-Version", served}});
  });
  FakeClock clock;
  Options options = quick_options();
  options.api_version = "2023-07";
  RestService service(Shop("mystore", std::string(TOKEN)), transport, clock, options);
  const auto as_asked = service.orders();
  REQUIRE_VALUE(as_asked, "an empty listing is a value");
  CHECK(service.warnings().empty());
  // Serving the library's own version now differs from the asked 2023-07, which adds the warning.
  served = std::string(REST_API_VERSION);
  const auto another = service.orders();
  REQUIRE_VALUE(another, "an empty listing is a value");
  CHECK(service.warnings() ==
        std::vector<std::string>{"asked for Admin API version 2023-07, the shop served " +
                                 std::string(REST_API_VERSION)});
}

}  // namespace integrations::shopify::rest_service::tests
