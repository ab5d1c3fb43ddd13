// The GraphQL service: cost waits on a simulated point bucket, retries and the
// token's one destination against hand-made answers, then whole returns and
// trackings read from the fake shop in fake_services.py.
#include "integrations/shopify/graphql_service.hpp"

#include <doctest/doctest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <sstream>

#include "integrations/core/json_access.hpp"
#include "integrations/testing/fake_clock.hpp"
#include "integrations/testing/fake_services.hpp"
#include "integrations/testing/fake_shop_calls.hpp"
#include "integrations/testing/fake_transport.hpp"
#include "integrations/testing/graphql_shape.hpp"
#include "integrations/testing/test_support.hpp"

namespace integrations::shopify::graphql_service::tests {
namespace {

using std::chrono::milliseconds;
namespace json = core::json_access;
namespace gc = graphql_client;
using testing::FakeClock;
using testing::FakeTransport;

// The tests search renderings and error texts for this exact string, so finding it anywhere there
// means the token leaked.
constexpr std::string_view TOKEN = "shpat_secret_0123";
// The endpoint that Shop("mystore", ...) gets when admin_url is not overridden; the base test
// compares both endpoint() and each request's URL with it, and may_carry_token must refuse it once
// the base points elsewhere.
const std::string ENDPOINT = "https://mystore.myshopify.com/admin/api/2026-01/graphql.json";

// Only the jitter is pinned, to 0.5, so that each backoff wait is one fixed number the tables can
// compare exactly; every other option keeps its default, including the four attempts of the retry
// policy.
Options quick_options() {
  Options options;
  options.random = [] { return 0.5; };
  return options;
}

// A response with a status and a body and nothing else, so no case depends on headers.
net::Response answer(int status, std::string body) { return {.status = status, .body = std::move(body)}; }

// An order whose returns come in `pages` pages of 20 (one line each), from a
// shop whose point bucket refills `rate` per second of the fake clock up to
// `maximum`. Every page costs `cost` points, requested and actual alike; a
// page the bucket cannot pay for is answered as throttled, with HTTP
// `throttled_status`.
struct BucketShop {
  // The bucket refills by how far this clock moved since the last answer, so the service's own
  // sleeps on it are the only thing that refills it.
  FakeClock& clock;
  double maximum = 1000;
  double rate = 50;
  // Starts full; cases that lower it make the first page meet a nearly empty bucket.
  double available = 1000;
  double cost = 575;
  int pages = 10;
  int throttled_status = 200;
  // Declared after clock, so this initializer reads a clock that is already bound; it marks when
  // points were last counted.
  std::chrono::system_clock::time_point at = clock.now();
  int answers = 0;
  int throttled_answers = 0;

  // The extensions.cost member of every answer; actualQueryCost is null on a throttled answer,
  // because nothing was spent.
  Json cost_member(std::optional<double> actual) const {
    return {{"requestedQueryCost", cost},
            {"actualQueryCost", actual ? Json(*actual) : Json(nullptr)},
            {"throttleStatus",
             {{"maximumAvailable", maximum}, {"currentlyAvailable", available}, {"restoreRate", rate}}}};
  }

  net::Response respond(const net::Request& request) {
    ++answers;
    // Refill is elapsed seconds times rate, capped at maximum: with 425 left and a 3 s sleep at 50
    // per second, 425 + 150 = 575, exactly one page.
    available = std::min(maximum, available + std::chrono::duration<double>(clock.now() - at).count() * rate);
    at = clock.now();
    // A page is refused only when it costs more than is available; an equal amount pays, which is
    // why a wait that fills the bucket to exactly 575 is enough.
    if (cost > available) {
      ++throttled_answers;
      const Json body{{"errors", Json::array({{{"message", "Throttled"}, {"extensions", {{"code", "THROTTLED"}}}}})},
                      {"extensions", {{"cost", cost_member(std::nullopt)}}}};
      // The same throttled body comes back under 200 or 429, so both statuses are tested against
      // one bucket.
      return answer(throttled_status, body.dump());
    }
    // Only a page that is answered takes its points.
    available -= cost;
    const auto sent = json::parse(request.body);
    const auto after = json::text(json::at_pointer(*sent, "/variables/after"));
    // A cursor "pN" asks for page N, so the first character is dropped before the number is
    // parsed; an absent or null "after" asks for page 0.
    const int page = after ? std::stoi(std::string(after->substr(1))) : 0;
    Json nodes = Json::array();
    for (int index = 0; index < 20; ++index) {
      // Page 0 holds returns 1 to 20 and page 9 returns 181 to 200, so ten pages end at
      // Return/200.
      const int number = page * 20 + index + 1;
      // Each return has one line item and an inner page without a next page, so no line-item
      // follow-up is ever sent and every request is a returns page.
      nodes.push_back({{"id", "gid://shopify/Return/" + std::to_string(number)},
                       {"name", "#1001-R" + std::to_string(number)},
                       {"status", "OPEN"},
                       {"returnLineItems",
                        {{"pageInfo", {{"hasNextPage", false}, {"endCursor", "l"}}},
                         {"nodes", Json::array({{{"quantity", 1}}})}}}});
    }
    // The page numbered pages - 1 is the last; its endCursor is null.
    const bool more = page + 1 < pages;
    const Json body{
        {"data",
         {{"order",
           {{"returns",
             {{"pageInfo", {{"hasNextPage", more}, {"endCursor", more ? Json("p" + std::to_string(page + 1)) : Json(nullptr)}}},
              {"nodes", nodes}}}}}}},
        {"extensions", {{"cost", cost_member(cost)}}}};
    return answer(200, body.dump());
  }

  // The lambda captures this, so the BucketShop must outlive the transport it hands out.
  FakeTransport transport() {
    return FakeTransport([this](const net::Request& request) { return respond(request); });
  }
};

// A wait for points (or after a throttled answer) of a query costing
// `cost`, with `available` points estimated (or reported) then.
Wait points_wait(std::string_view reason, int ms, int cost, int available) {
  // The detail text is "cost C, A available", the form in which the service records the cost it
  // waits for and the points it counted.
  return Wait{milliseconds(ms), std::string(reason),
              "cost " + std::to_string(cost) + ", " + std::to_string(available) + " available"};
}

}  // namespace

TEST_CASE("shopify::graphql_service::tests::a_run_several_times_the_bucket_waits_by_the_restore_rate") {
  SUBCASE("a warm estimate waits before each page instead of being throttled") {
    // Ten pages of 575 points: 5750 points through a bucket of 1000 that
    // refills 50 per second.
    FakeClock clock;
    // The defaults: a bucket of 1000 refilling 50 per second, ten pages of 575 points each.
    BucketShop shop{.clock = clock};
    auto transport = shop.transport();
    GraphqlService service(Shop("mystore", std::string(TOKEN)), transport, clock, quick_options());
    const auto returns = service.returns_for_order("1001");
    REQUIRE_VALUE(returns, "every page should be read");
    CHECK(returns->size() == 200);
    CHECK(returns->back().id == "gid://shopify/Return/200");
    CHECK(shop.answers == 10);
    CHECK(shop.throttled_answers == 0);
    // The first page fits the full bucket and leaves 425; the second waits
    // (575 - 425) / 50 s; every later one 575 / 50 s.
    const auto waits = service.waits();
    // After the first page 425 points remain; the missing 150 at 50 per second take 3000 ms.
    std::vector<Wait> expected{points_wait("not_enough_points", 3000, 575, 425)};
    // Each waited page fills the bucket to exactly 575 and spends it, leaving 0, so pages 3 to 10
    // wait 11500 ms each: eight waits, nine in all, one sleep per wait.
    expected.insert(expected.end(), 8, points_wait("not_enough_points", 11500, 575, 0));
    CHECK(waits == expected);
    CHECK(clock.sleeps().size() == 9);
    // The status of the last answer: maximum 1000, nothing left after the last page, refilling 50
    // per second.
    CHECK((service.last_throttle_status() == ThrottleStatus{1000, 0, 50}));
    std::ostringstream table;
    for (const auto& wait : waits) table << wait << '\n';
    // Informational output only; it asserts nothing.
    MESSAGE("waits of ten 575-point pages, bucket 1000 at 50/s:\n" << table.str());
  }
  SUBCASE("a cold estimate meets a nearly empty bucket once, then waits ahead") {
    // The throttled answer must be handled the same whether it comes as 200 with THROTTLED or as
    // 429.
    for (const int status : {200, 429}) {
      CAPTURE(status);
      FakeClock clock;
      // With no cost known yet, the first page is sent into a bucket of 75 and refused; three
      // pages give 60 returns.
      BucketShop shop{.clock = clock, .available = 75, .pages = 3, .throttled_status = status};
      auto transport = shop.transport();
      GraphqlService service(Shop("mystore", std::string(TOKEN)), transport, clock, quick_options());
      const auto returns = service.returns_for_order("1001");
      REQUIRE_VALUE(returns, "every page should be read");
      CHECK(returns->size() == 60);
      // Only the first page is throttled: its answer makes the cost known, and later pages wait
      // ahead instead. The resend finds 75 + 10.1 s × 50 = 580 points and leaves 5.
      CHECK(shop.throttled_answers == 1);
      // (575 - 75) / 50 s plus the 100 ms margin; the resend leaves 5 points,
      // so the next page waits (575 - 5) / 50 s, and the last 575 / 50 s.
      CHECK(service.waits() ==
            std::vector<Wait>{
                points_wait("throttled", 10100, 575, 75),
                points_wait("not_enough_points", 11400, 575, 5),
                points_wait("not_enough_points", 11500, 575, 0),
            });
    }
  }
  SUBCASE("a throttle that outlasts the attempts is Throttled, with its attempts") {
    FakeClock clock;
    // A bucket that never refills: the throttle falls back to its fixed wait.
    BucketShop shop{.clock = clock, .rate = 0, .available = 0};
    auto transport = shop.transport();
    Options options = quick_options();
    // Three attempts are the first send and two resends, hence the two throttled waits of 1000 ms
    // each expected below.
    options.throttle.max_attempts = 3;
    GraphqlService service(Shop("mystore", std::string(TOKEN)), transport, clock, options);
    const auto returns = service.returns_for_order("1001");
    REQUIRE_ERROR(returns, "a throttle that never ends is an error");
    CHECK(returns.error().code == ErrorCode::Throttled);
    CHECK(graphql_error(returns.error()) == GraphqlError::throttled("Throttled"));
    CHECK(returns.error().status == 200);
    // attempts counts the sends of the last request, not the pages.
    CHECK(returns.error().attempts == 3);
    // No page was accepted before the throttle won.
    CHECK(returns.error().pages_read == 0);
    CHECK(service.waits() == std::vector<Wait>(2, points_wait("throttled", 1000, 575, 0)));
  }
}

TEST_CASE("shopify::graphql_service::tests::failures_and_5xx_are_retried_then_reported_typed") {
  // An empty returns page with no extensions.cost, so no cost wait is involved and only the retry
  // waits appear.
  const std::string page = R"({"data": {"order": {"returns": {"pageInfo": {"hasNextPage": false, "endCursor": null},
      "nodes": []}}}})";
  // Recorded in the retry waits as "connect_failed" and kept in the error's failure kind.
  const net::TransportFailure refused{net::FailureKind::ConnectFailed, "connection refused"};
  struct Case {
    std::string name;
    std::vector<std::expected<net::Response, net::TransportFailure>> answers;
    std::optional<Error> expected;  // absent: the read succeeds
    std::vector<Wait> waits;
  };
  // Status 0 stands for a transport failure in the wait's detail.
  const auto retry = [](int status, int ms) {
    return Wait{milliseconds(ms), "retry", status == 0 ? "connect_failed" : "HTTP " + std::to_string(status)};
  };
  // Builds the expected error field by field, because the check compares code, message, status,
  // reason, attempts and failure together.
  const auto error = [](ErrorCode code, std::string_view reason, std::string message, int status,
                        int attempts, std::optional<net::FailureKind> failure = std::nullopt) {
    Error made = Error::make(code, std::move(message), status);
    made.reason = reason;
    made.attempts = attempts;
    made.failure = failure;
    return made;
  };
  // Backoff with jitter 0.5: 500 ms * 2^(n-1) * 3/4.
  const std::vector<Case> cases{
      {"a 503 and a failure, then the page",
       {answer(503, "busy"), std::unexpected(refused), answer(200, page)},
       std::nullopt,
       {retry(503, 375), retry(0, 750)}},
      {"503 to the end",
       {answer(503, "busy")},
       error(ErrorCode::Unavailable, reasons::HTTP, "HTTP status 503", 503, 4),
       {retry(503, 375), retry(503, 750), retry(503, 1500)}},
      {"no connection to the end",
       {std::unexpected(refused)},
       error(ErrorCode::Transport, reasons::HTTP, "connection refused", 0, 4,
             net::FailureKind::ConnectFailed),
       {retry(0, 375), retry(0, 750), retry(0, 1500)}},
      {"401 is not retried",
       {answer(401, R"({"errors": "[API] Invalid API key or access token"})")},
       error(ErrorCode::Unauthorized, reasons::HTTP, "HTTP status 401", 401, 1),
       {}},
      {"a query error is the shop's answer, not retried",
       {answer(200, R"({"errors": [{"message": "Invalid global id"}]})")},
       error(ErrorCode::Rejected, reasons::QUERY, "Invalid global id", 200, 1),
       {}},
      {"an answer without its page information",
       {answer(200, R"({"data": {"order": {"returns": {"nodes": []}}}})")},
       error(ErrorCode::BadAnswer, reasons::PARSE, "Connection 'returns' has no pageInfo.hasNextPage",
             200, 1),
       {}},
  };
  // Cases listing a single answer expect four attempts, which relies on the sequence giving its
  // last answer again once it runs out.
  for (const auto& item : cases) {
    CAPTURE(item.name);
    FakeClock clock;
    // A fresh clock, transport and service per case, so waits and attempts never carry over from
    // an earlier case.
    auto transport = FakeTransport::sequence(item.answers);
    GraphqlService service(Shop("mystore", std::string(TOKEN)), transport, clock, quick_options());
    const auto returns = service.returns_for_order("1001");
    if (item.expected) {
      REQUIRE_ERROR(returns, "the read should fail");
      CHECK(returns.error() == *item.expected);
    } else {
      REQUIRE_VALUE(returns, "the read should ride out the failures");
      CHECK(returns->empty());
    }
    // Waits are compared on success too: the first case must show exactly one 503 wait and one
    // connect-failure wait.
    CHECK(service.waits() == item.waits);
  }
}

TEST_CASE("shopify::graphql_service::tests::a_wait_for_points_that_never_ends_is_throttled") {
  // A clock that does not move: each wait for points leaves the estimate
  // where it was, until the loop stops asking and refuses to send. That
  // refusal is the loop's Throttled, as for every other service.
  struct StillClock final : net::Clock {
    // Time is fixed when the clock is made and sleep_for returns at once, so no wait ever changes
    // the points estimate.
    std::chrono::system_clock::time_point at = std::chrono::system_clock::now();
    [[nodiscard]] std::chrono::system_clock::time_point now() const override { return at; }
    void sleep_for(milliseconds, std::stop_token) override {}
  } clock;
  // The first page reports a cost of 575 with 0 available and a next page, so the second page
  // needs points that a clock that never moves can never supply.
  const Json first{
      {"data",
       {{"order",
         {{"returns",
           {{"pageInfo", {{"hasNextPage", true}, {"endCursor", "p1"}}},
            {"nodes", Json::array()}}}}}}},
      {"extensions",
       {{"cost",
         {{"requestedQueryCost", 575},
          {"actualQueryCost", 575},
          {"throttleStatus",
           {{"maximumAvailable", 1000}, {"currentlyAvailable", 0}, {"restoreRate", 50}}}}}}}};
  auto transport = FakeTransport::sequence({answer(200, first.dump())});
  GraphqlService service(Shop("mystore", std::string(TOKEN)), transport, clock, quick_options());
  const auto returns = service.returns_for_order("1001");
  REQUIRE_ERROR(returns, "a page the points never cover should not be read");
  CHECK(returns.error().code == ErrorCode::Throttled);
  // The second page is refused before sending: no attempt was made (attempts 0), one page was read
  // and the transport saw one request.
  CHECK(returns.error().message == "not sent: the rate limit's waits did not end");
  CHECK(returns.error().pages_read == 1);
  CHECK(returns.error().attempts == 0);
  CHECK(transport.requests().size() == 1);
  CHECK_FALSE(service.waits().empty());
}

TEST_CASE("shopify::graphql_service::tests::the_token_goes_only_to_the_endpoint_under_the_base") {
  // No endCursor, no cost and no "node": the same answer serves as an empty returns page and as a
  // tracking answer with a null node.
  const std::string empty_page = R"({"data": {"order": {"returns": {"pageInfo": {"hasNextPage": false},
      "nodes": []}}}})";
  SUBCASE("the shop's own endpoint, with the order id as a variable") {
    FakeClock clock;
    auto transport = FakeTransport::sequence({answer(200, empty_page)});
    GraphqlService service(Shop("mystore", std::string(TOKEN)), transport, clock, quick_options());
    CHECK(service.endpoint() == ENDPOINT);
    // The id carries quotes and braces; it must reach the shop untouched inside orderId, with the
    // query text equal to the constant, showing that ids are never spliced into the document.
    const auto returns = service.returns_for_order("1001\"}) { shop { name } }");
    REQUIRE_VALUE(returns, "an empty order");
    const auto sent = transport.requests();
    REQUIRE(sent.size() == 1);
    CHECK(sent[0].url == ENDPOINT);
    // The token header goes with the request to the endpoint.
    CHECK(sent[0].headers.get("X-Shopify-Access-Token") == std::optional<std::string_view>(TOKEN));
    const auto body = json::parse(sent[0].body);
    REQUIRE(body.has_value());
    CHECK(json::text(json::member(*body, "query")) == std::optional(gc::ORDER_RETURNS_PAGE_QUERY));
    CHECK(json::text(json::at_pointer(*body, "/variables/orderId")) ==
          std::optional<std::string_view>("gid://shopify/Order/1001\"}) { shop { name } }"));
    // The first page of a connection is asked for with after null.
    CHECK(json::is_null(json::at_pointer(*body, "/variables/after")));
  }
  SUBCASE("an overridden base takes every request, and nothing else carries the token") {
    FakeClock clock;
    auto transport = FakeTransport::sequence({answer(200, empty_page)});
    Options options = quick_options();
    // A loopback base on port 9; the fake transport answers, so nothing is actually sent there.
    options.admin_url = "http://127.0.0.1:9/proxy/admin";
    GraphqlService service(Shop("mystore", std::string(TOKEN)), transport, clock, options);
    CHECK(service.api_base() == "http://127.0.0.1:9/proxy/admin/api/2026-01");
    const auto returns = service.returns_for_order("1001");
    REQUIRE_VALUE(returns, "an empty order");
    const auto tracking = service.reverse_fulfillment_tracking("gid://shopify/Return/1");
    // The same empty page, repeated, answers the tracking document, whose null node reads as no
    // deliveries.
    REQUIRE_VALUE(tracking, "a null node has no deliveries");  // the empty page has no "node"
    for (const auto& request : transport.requests()) {
      CHECK(request.url == "http://127.0.0.1:9/proxy/admin/api/2026-01/graphql.json");
    }
    const std::vector<std::pair<std::string, bool>> urls{
        {"http://127.0.0.1:9/proxy/admin/api/2026-01/graphql.json", true},
        {"http://127.0.0.1:9/proxy/admin/api/2026-01", false},
        {"http://127.0.0.1:9/proxy/admin/api/2026-010/graphql.json", false},
        {"http://127.0.0.1:90/proxy/admin/api/2026-01/graphql.json", false},
        {ENDPOINT, false},
    };
    for (const auto& [url, allowed] : urls) {
      CAPTURE(url);
      CHECK(service.may_carry_token(url) == allowed);
    }
    std::ostringstream rendering;
    rendering << service;
    // The stream rendering must not contain the token, even though the service holds it.
    CHECK(rendering.str().find(TOKEN) == std::string::npos);
  }
  SUBCASE("a transport message that echoes the token does not pass it on") {
    FakeClock clock;
    // A failure message that contains the token; the error must carry it only as <redacted>, with
    // the failure kind kept.
    auto transport = FakeTransport::sequence({std::unexpected(net::TransportFailure{
        net::FailureKind::TlsRefused, "peer refused " + std::string(TOKEN)})});
    GraphqlService service(Shop("mystore", std::string(TOKEN)), transport, clock, quick_options());
    const auto returns = service.returns_for_order("1001");
    REQUIRE_ERROR(returns, "a refused handshake is an error");
    CHECK(graphql_error(returns.error()) == GraphqlError::http("peer refused <redacted>"));
    CHECK(returns.error().failure == net::FailureKind::TlsRefused);
  }
}

TEST_CASE("shopify::graphql_service::tests::a_connection_that_repeats_its_cursor_is_an_error") {
  FakeClock clock;
  // The single answer repeats, so the second request gets the same cursor "again" back and the
  // read stops after two pages.
  auto transport = FakeTransport::sequence({answer(200, R"({"data": {"order": {"returns": {
      "pageInfo": {"hasNextPage": true, "endCursor": "again"},
      "nodes": [{"id": "gid://shopify/Return/1", "name": "#1", "status": "OPEN",
                 "returnLineItems": {"pageInfo": {"hasNextPage": false}, "nodes": []}}]}}}})")});
  GraphqlService service(Shop("mystore", std::string(TOKEN)), transport, clock, quick_options());
  const auto returns = service.returns_for_order("1001");
  REQUIRE_ERROR(returns, "a loop must end the read");
  CHECK(graphql_error(returns.error()) == GraphqlError::parse("Connection 'returns' repeats a cursor"));
  CHECK(returns.error().pages_read == 2);
  CHECK(transport.requests().size() == 2);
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
  // Every call of the helper, setup, clock advances and stats, goes through this transport without
  // the token.
  net::Transport& transport;
  // A unique key gives each case its own shop state, counters and request log on the shared fake
  // service.
  std::string key = testing::unique_key("gql");
  std::string root = services().http + "/shop/" + key;
  // Each sleep posts its duration to _advance, so the shop's simulated bucket refills by exactly
  // what the service waited; the first test checks this against simulated_seconds.
  testing::AdvancingClock clock{[this](milliseconds duration) {
    call(transport, root + "/_advance?ms=" + std::to_string(duration.count()));
  }};

  // root is built from key, both declared before clock, so the setup call goes to this case's own
  // shop.
  FakeShop(net::Transport& transport_, const std::string& setup) : transport(transport_) {
    call(transport, root + "/_setup?" + setup);
  }

  // The admin URL points into this shop's root, so the service's api_base and endpoint lie under
  // it.
  Options options() const {
    Options result = quick_options();
    result.admin_url = root + "/admin";
    return result;
  }
  Json stats() { return call(transport, root + "/_stats"); }
  Json log() { return call(transport, services().http + "/log?key=" + key); }
  milliseconds slept() const { return clock.slept(); }
};

// Gives -1 when the pointer is missing or not an integer, so a missing counter fails an equality
// check instead of passing as 0.
std::int64_t number_at(const Json& document, std::string_view pointer) {
  return json::integer<std::int64_t>(json::at_pointer(document, pointer)).value_or(-1);
}

}  // namespace

TEST_CASE("shopify::graphql_service::tests::the_fake_shops_order_and_return_read_in_full") {
  auto transport = loopback_transport();
  // A small, slow bucket, so that the read has to wait for points.
  FakeShop shop(*transport, "points=1000&restore=50");
  GraphqlService service(Shop("fake", "shpat_fake"), *transport, shop.clock, shop.options());

  const auto returns = service.returns_for_order("1000001");
  REQUIRE_VALUE(returns, "every return and line should be read");
  REQUIRE(returns->size() == 45);
  bool in_order = true;
  // Ids must run 1 to 45 and each return's quantities 1 to 30, which shows that follow-up pages
  // were joined in order.
  for (std::size_t index = 0; index < returns->size(); ++index) {
    const auto& item = (*returns)[index];
    in_order = in_order && item.id == "gid://shopify/Return/" + std::to_string(index + 1) &&
               item.line_items.size() == 30;
    for (std::size_t line = 0; in_order && line < item.line_items.size(); ++line) {
      in_order = item.line_items[line].quantity == static_cast<std::int32_t>(line + 1);
    }
  }
  CHECK(in_order);
  CHECK((*returns)[0].status == gc::ReturnStatus::Requested);
  CHECK((*returns)[1].status == gc::ReturnStatus::Canceled);
  CHECK_FALSE((*returns)[1].status.is_active());
  CHECK((*returns)[2].status == gc::ReturnStatus::Closed);
  CHECK((*returns)[3].status == gc::ReturnStatus::Open);

  const auto tracking = service.reverse_fulfillment_tracking("gid://shopify/Return/1");
  REQUIRE_VALUE(tracking, "every reverse delivery should be read");
  REQUIRE(tracking->size() == 144);
  bool statuses_right = true;
  for (std::size_t index = 0; index < tracking->size(); ++index) {
    // Index 13 is reverse fulfilment order 2, delivery 2, id (1000 + 2) × 1000 + 2 = 1002002;
    // deliveries numbered by multiples of 5 have no tracking number, order 2's others are
    // delivered, the rest are in transit.
    const std::size_t order = index / 12 + 1;
    const std::size_t delivery = index % 12 + 1;
    const auto& item = (*tracking)[index];
    const auto expected = delivery % 5 == 0 ? gc::ReverseTrackingStatus::unknown("no_tracking_number")
                          : order == 2      ? gc::ReverseTrackingStatus::delivered()
                                            : gc::ReverseTrackingStatus::in_transit();
    statuses_right = statuses_right &&
                     item.reverse_delivery_id == "gid://shopify/ReverseDelivery/" +
                                                     std::to_string((1000 + order) * 1000 + delivery) &&
                     item.status == expected;
  }
  CHECK(statuses_right);

  auto stats = shop.stats();
  const auto first_throttled = number_at(stats, "/graphql_throttled");
  MESSAGE("fake shop, 45x30 and 12x12 with a bucket of 1000 at 50/s: requests "
          << number_at(stats, "/graphql_requests") << ", THROTTLED " << first_throttled << ", waits "
          << service.waits().size() << ", simulated wait " << shop.slept().count() << " ms");
  // 3 pages of returns and 45 follow-ups; 2 pages of reverse fulfilment
  // orders and 12 follow-ups; a throttled answer is sent again. Only a
  // document's first query, whose cost is not known yet, can be throttled.
  CHECK(number_at(stats, "/graphql_operations/OrderReturnsPage") +
            number_at(stats, "/graphql_operations/ReturnLineItemsPage") +
            number_at(stats, "/graphql_operations/ReverseFulfillmentOrdersPage") +
            number_at(stats, "/graphql_operations/ReverseDeliveriesPage") ==
        3 + 45 + 2 + 12 + first_throttled);
  CHECK(number_at(stats, "/graphql_operations/OrderReturnsPage") >= 3);
  CHECK(number_at(stats, "/graphql_operations/ReturnLineItemsPage") >= 45);
  // Four document kinds, each throttled at most on its first query, before its cost is known.
  CHECK(first_throttled <= 4);
  CHECK(service.waits().size() > 0);
  // The shop's simulated time moved on exactly by the service's waits.
  CHECK(milliseconds(std::llround(json::at_pointer(&stats, "/simulated_seconds")->get<double>() * 1000)) ==
        shop.slept());

  // Now that the cost of every document is known, no answer is throttled.
  const auto again = service.returns_for_order("1000001");
  REQUIRE_VALUE(again, "the second read");
  CHECK(*again == *returns);
  stats = shop.stats();
  CHECK(number_at(stats, "/graphql_throttled") == first_throttled);

  // Every request carried the token to the endpoint on loopback, and only there.
  const auto log = shop.log();
  const std::string endpoint_path = "/shop/" + shop.key + "/admin/api/2026-01/graphql.json";
  std::size_t with_token = 0;
  std::size_t requests = 0;
  // Each log entry's headers are [name, value] pairs; only entries carrying the token header are
  // checked for path and host.
  for (const auto& entry : *json::array(&log)) {
    ++requests;
    for (const auto& header : *json::array(json::member(entry, "headers"))) {
      if (json::text(json::at_pointer(header, "/0")) != "X-Shopify-Access-Token") continue;
      ++with_token;
      CHECK(json::text(json::member(entry, "path")) == std::optional<std::string_view>(endpoint_path));
      CHECK(json::text(json::member(entry, "host")).value_or("").starts_with("127.0.0.1:"));
    }
  }
  // Every GraphQL request carried the token, and no other request did.
  CHECK(with_token == static_cast<std::size_t>(number_at(stats, "/graphql_requests")));
  CHECK(with_token < requests);  // the setup, clock and stats calls went without it
}

TEST_CASE("shopify::graphql_service::tests::an_overridden_base_on_another_host_takes_every_request") {
  auto transport = loopback_transport();
  FakeShop shop(*transport, "returns=2&return_lines=40");
  Options options = shop.options();
  // The same shop reached under a localhost host name; every POST must go there, not to the
  // default host.
  options.admin_url = testing::with_localhost(shop.root) + "/admin";
  GraphqlService service(Shop("fake", "shpat_fake"), *transport, shop.clock, options);
  const auto returns = service.returns_for_order("1000001");
  REQUIRE_VALUE(returns, "both returns with every line");
  REQUIRE(returns->size() == 2);
  CHECK(returns->at(1).line_items.size() == 40);
  // One page of returns and a follow-up for each return's last 15 lines.
  const auto log = shop.log();
  std::size_t sent = 0;
  for (const auto& entry : *json::array(&log)) {
    // Only POST entries are counted as the GraphQL requests; the log's other entries are not.
    if (json::text(json::member(entry, "method")) != "POST") continue;
    ++sent;
    CHECK(json::text(json::member(entry, "host")).value_or("").starts_with("localhost:"));
  }
  // One page of returns plus one line-item follow-up for each of the two returns.
  CHECK(sent == 3);
}

TEST_CASE("shopify::graphql_service::tests::the_fake_shops_failures_come_back_typed") {
  auto transport = loopback_transport();
  SUBCASE("an unknown status on the third page of returns fails the whole read") {
    // Return 44 falls on the third page of returns, so two pages were accepted before the unknown
    // status failed the read.
    FakeShop shop(*transport, "bad_status=44&return_lines=3");
    GraphqlService service(Shop("fake", "shpat_fake"), *transport, shop.clock, shop.options());
    const auto returns = service.returns_for_order("1000001");
    REQUIRE_ERROR(returns, "the returns cannot be read");
    CHECK(graphql_error(returns.error()) == GraphqlError::parse("Unknown return status: ON_HOLD"));
    CHECK(returns.error().pages_read == 2);
  }
  SUBCASE("503s are retried, and past the budget reported") {
    // Two 503s, then answers: two retry waits and a full read.
    FakeShop brief(*transport, "unavailable=2&returns=1&return_lines=1");
    GraphqlService service(Shop("fake", "shpat_fake"), *transport, brief.clock, brief.options());
    const auto returns = service.returns_for_order("1000001");
    REQUIRE_VALUE(returns, "two 503s are ridden out");
    CHECK(returns->size() == 1);
    CHECK(service.waits().size() == 2);

    // A shop that stays down exhausts the default four attempts and reports the last 503.
    FakeShop down(*transport, "unavailable=10");
    GraphqlService failing(Shop("fake", "shpat_fake"), *transport, down.clock, down.options());
    const auto failed = failing.returns_for_order("1000001");
    REQUIRE_ERROR(failed, "a shop that stays down is an error");
    CHECK(failed.error().code == ErrorCode::Unavailable);
    CHECK(graphql_error(failed.error()) == GraphqlError::http("HTTP status 503"));
    CHECK(failed.error().status == 503);
    CHECK(failed.error().attempts == 4);
  }
  SUBCASE("429s carrying the bucket's state are waited out by it") {
    // An empty bucket answering throttled pages with 429 while still reporting the bucket's state.
    FakeShop shop(*transport, "points=1000&restore=50&available=0&throttled_http=429&rfos=3&deliveries=2");
    GraphqlService service(Shop("fake", "shpat_fake"), *transport, shop.clock, shop.options());
    const auto tracking = service.reverse_fulfillment_tracking("gid://shopify/Return/3");
    REQUIRE_VALUE(tracking, "the 429 is waited out");
    CHECK(tracking->size() == 6);
    // The requested cost of the page: 1 + 2 + 10 * (1 + 2 + 3 * 10) = 333
    // points, from an empty bucket at 50 per second, plus the margin.
    REQUIRE(!service.waits().empty());
    // 333 points at 50 per second take 6.66 s; with the 100 ms margin the wait is 6760 ms.
    CHECK(service.waits().front() ==
          points_wait("throttled", 6760, 333, 0));
  }
  SUBCASE("a wrong token is refused once") {
    FakeShop shop(*transport, "returns=1");
    // A wrong token gets 401, which is not retried: one attempt.
    GraphqlService service(Shop("fake", "shpat_wrong"), *transport, shop.clock, shop.options());
    const auto returns = service.returns_for_order("1000001");
    REQUIRE_ERROR(returns, "a wrong token is refused");
    CHECK(returns.error().code == ErrorCode::Unauthorized);
    CHECK(graphql_error(returns.error()) == GraphqlError::http("HTTP status 401"));
    CHECK(returns.error().attempts == 1);
  }
  SUBCASE("an unknown order has no returns; an unknown return's deliveries are empty") {
    // No setup: order 42 and return 999 are unknown, so a null order and a null node read as empty
    // lists rather than errors.
    FakeShop shop(*transport, "");
    GraphqlService service(Shop("fake", "shpat_fake"), *transport, shop.clock, shop.options());
    const auto returns = service.returns_for_order("42");
    REQUIRE_VALUE(returns, "a null order");
    CHECK(returns->empty());
    const auto tracking = service.reverse_fulfillment_tracking("gid://shopify/Return/999");
    REQUIRE_VALUE(tracking, "a null node");
    CHECK(tracking->empty());
  }
}

TEST_CASE("shopify::graphql_service::tests::the_fake_shop_answers_only_what_the_documents_select") {
  auto transport = loopback_transport();
  FakeShop shop(*transport, "returns=2&return_lines=2&rfos=2&deliveries=2");
  GraphqlService service(Shop("fake", "shpat_fake"), *transport, shop.clock, shop.options());
  // Every page and whole document the client knows, each with its id variable and after null where
  // the document pages.
  const std::vector<std::pair<std::string_view, Json>> documents{
      {gc::ORDER_RETURNS_PAGE_QUERY, {{"orderId", "gid://shopify/Order/1000001"}, {"after", nullptr}}},
      {gc::RETURN_LINE_ITEMS_PAGE_QUERY, {{"returnId", "gid://shopify/Return/1"}, {"after", nullptr}}},
      {gc::REVERSE_FULFILLMENT_ORDERS_PAGE_QUERY, {{"returnId", "gid://shopify/Return/1"}, {"after", nullptr}}},
      {gc::REVERSE_DELIVERIES_PAGE_QUERY,
       {{"reverseFulfillmentOrderId", "gid://shopify/ReverseFulfillmentOrder/1001"}, {"after", nullptr}}},
      {gc::RETURNS_FOR_ORDER_QUERY, {{"orderId", "gid://shopify/Order/1000001"}}},
      {gc::REVERSE_TRACKING_QUERY, {{"returnId", "gid://shopify/Return/1"}}},
  };
  for (const auto& [document, variables] : documents) {
    CAPTURE(document);
    const auto data = service.execute(document, variables);
    REQUIRE_VALUE(data, "the fake shop should answer the document");
    // The data must hold nothing the document did not select, and it must parse as the document's
    // selection.
    const auto unselected = integrations::tests::unselected_members(document, *data);
    REQUIRE_VALUE(unselected, "the document should read");
    CHECK(unselected->empty());
    // No null anywhere: each id names something the shop holds.
    CHECK(data->dump().find("null") == std::string::npos);  // no null order or node
  }
}

// A stop ends a 30 s wait the shop's points ask for, and an exchange it
// stalls, within 200 ms of real time, with Cancelled.
TEST_CASE("shopify::graphql_service::tests::a_stop_ends_a_long_wait_or_a_stalled_exchange_promptly") {
  auto transport = loopback_transport();
  // Each route is a fake admin that either asks for a 30 s wait or stalls the exchange.
  for (const std::string_view route : integrations::tests::LONG_WAITS) {
    CAPTURE(route);
    Options options = quick_options();
    options.admin_url = services().http + "/" + std::string(route) + "/admin";
    const auto stopped =
        integrations::tests::call_stopped_after(milliseconds(300), [&](std::stop_token stop) {
          // The stop token goes into the options before the service is built, because the service
          // takes its options when constructed.
          options.stop = std::move(stop);
          // The real clock, so the waits and the stall are real time that only the stop can cut
          // short.
          GraphqlService service(Shop("mystore", std::string(TOKEN)), *transport,
                                 net::system_clock(), options);
          return service.returns_for_order("1001");
        });
    REQUIRE_ERROR(stopped.result, "a stopped read is no list");
    CHECK(stopped.result.error().code == ErrorCode::Cancelled);
    // Measured from the moment the stop is requested to the moment the call returns.
    CHECK(stopped.after_stop < milliseconds(200));
  }
}

}  // namespace integrations::shopify::graphql_service::tests

namespace integrations::shopify::graphql_service::tests {

TEST_CASE("shopify::graphql_service::tests::an_order_listing_that_never_ends_is_stopped_by_its_guards") {
  auto transport = loopback_transport();
  struct Case {
    std::string setup;
    std::size_t max_pages;
    std::string_view reason;
    std::string message_part;
    std::int64_t requests;
  };
  // 600 orders come in pages of 250: three pages, then (endless_pages) the
  // shop keeps offering a next page with nothing on it.
  for (const auto& [setup, max_pages, reason, part, requests] : std::initializer_list<Case>{
           {"orders=600&endless_pages=1", std::numeric_limits<std::size_t>::max(), reasons::STALLED,
            "gave 5 pages in a row without an order", 8},
           {"orders=600&endless_pages=1", 6, reasons::PARSE, "has more than 6 pages", 6},
           {"orders=0&endless_pages=1", std::numeric_limits<std::size_t>::max(), reasons::STALLED,
            "gave 5 pages in a row without an order", 5},
       }) {
    CAPTURE(setup);
    CAPTURE(max_pages);
    // A bucket this large keeps cost waits out of the request counts.
    FakeShop shop(*transport, setup + "&points=100000");
    Options options = shop.options();
    // Five empty pages in a row end the listing.
    options.max_empty_pages = 5;
    options.max_pages = max_pages;
    GraphqlService service(Shop("fake", "shpat_fake"), *transport, shop.clock, options);
    std::size_t handed = 0;
    // Counts the orders as they are handed over, since the result is an error and carries no
    // count.
    const auto read = service.each_order_page([&handed](std::vector<ShopifyOrder>&& page) {
      handed += page.size();
    });
    REQUIRE_ERROR(read, "a listing that never ends");
    // Both guards end with BadAnswer and tell themselves apart only by reason.
    CHECK(read.error().code == ErrorCode::BadAnswer);
    CHECK(read.error().reason == reason);
    CHECK(read.error().message.find(part) != std::string::npos);
    // The orders were handed over as their pages came, before the failure.
    CHECK(handed == (setup.starts_with("orders=600") ? 600U : 0U));
    CHECK(number_at(shop.stats(), "/graphql_operations/OrdersPage") == requests);
  }
}

}  // namespace integrations::shopify::graphql_service::tests
