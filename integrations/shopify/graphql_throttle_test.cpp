// The cost-aware throttle against a simulated point bucket on a fake clock.
#include "integrations/shopify/graphql_throttle.hpp"

#include <doctest/doctest.h>

#include <chrono>
#include <map>

#include "integrations/testing/fake_clock.hpp"
#include "integrations/testing/test_support.hpp"

namespace integrations::shopify::graphql_throttle::tests {
namespace {

using std::chrono::milliseconds;
namespace json = core::json_access;
using graphql_client::GraphqlRequest;
using graphql_client::HttpResponse;
using testing::FakeClock;

// A shop's point bucket: refilled at `rate` per second of the fake clock,
// capped at `maximum`; a query costs what `cost_of` says for its text.
struct PointBucket {
  // The bucket has no timer of its own. Each answer refills it from the fake clock's time since
  // `at`, so only something that advances the fake clock restores points.
  FakeClock& clock;
  double maximum = 2000;
  double rate = 100;
  double available = 2000;
  std::map<std::string, double> cost_of{};
  // Initialised from `clock`, which works only because `clock` is declared first; moving this
  // member above it would read an unbound reference.
  std::chrono::system_clock::time_point at = clock.now();
  int answers = 0;
  int throttled_answers = 0;

  // Builds extensions.cost in the shape parse_query_cost reads. currentlyAvailable is the level at
  // the moment of the call, which answer() makes after refilling and, on success, after charging.
  Json cost_member(double requested, std::optional<double> actual) const {
    return Json{{"requestedQueryCost", requested},
                {"actualQueryCost", actual ? Json(*actual) : Json(nullptr)},
                {"throttleStatus",
                 {{"maximumAvailable", maximum},
                  {"currentlyAvailable", available},
                  {"restoreRate", rate}}}};
  }

  // Refills, then charges or refuses. Example: with 100 points left, 4 s later at 100 per second
  // the level is 500, so a 500-point query fits and leaves 0.
  HttpResponse answer(const GraphqlRequest& request) {
    ++answers;
    const double elapsed = std::chrono::duration<double>(clock.now() - at).count();
    // The refill is capped, so a long idle spell never lifts the level above `maximum`.
    available = std::min(maximum, available + elapsed * rate);
    at = clock.now();
    const auto body = json::parse(request.body);
    // The query text selects the cost. A text missing from `cost_of` makes at() throw
    // std::out_of_range, and a request without a text query looks up the empty key.
    const double cost = cost_of.at(json::owned_text(json::member(*body, "query")).value_or(""));
    // A refused query keeps its points and still gets status 200; throttling shows only as the
    // THROTTLED code and a report with no actual cost.
    if (cost > available) {
      ++throttled_answers;
      const Json answer{
          {"errors",
           Json::array({{{"message", "Throttled"}, {"extensions", {{"code", "THROTTLED"}}}}})},
          {"extensions", {{"cost", cost_member(cost, std::nullopt)}}}};
      return {.status = 200, .body = answer.dump()};
    }
    available -= cost;
    const Json answer{{"data", {{"ok", true}}},
                      {"extensions", {{"cost", cost_member(cost, cost)}}}};
    return {.status = 200, .body = answer.dump()};
  }

  // The lambda captures `this`, so the bucket must outlive every sender wrapped around it; it
  // never yields a TransportFailure.
  GraphqlTransport transport() {
    return [this](const GraphqlRequest& request)
               -> std::expected<HttpResponse, net::TransportFailure> { return answer(request); };
  }
};

const graphql_client::ShopifyGraphqlClient CLIENT("teststore", "shpat_secret");

}  // namespace

TEST_CASE("shopify::graphql_throttle::tests::cost_report_forms") {
  struct Case {
    std::string_view answer;
    std::optional<QueryCost> expected;
  };
  // In order: no extensions gives no report, and a cost that is not an object gives none. A full
  // report is read whole. A missing currentlyAvailable drops the whole throttle status but keeps
  // the costs. A requested cost written as text gives a report with every member empty.
  const std::vector<Case> cases{
      {R"({"data": {}})", std::nullopt},
      {R"({"data": {}, "extensions": {"cost": 5}})", std::nullopt},
      {R"({"extensions": {"cost": {"requestedQueryCost": 52, "actualQueryCost": 12,
           "throttleStatus": {"maximumAvailable": 2000.0, "currentlyAvailable": 1988, "restoreRate": 100.0}}}})",
       QueryCost{52, 12, ThrottleStatus{2000, 1988, 100}}},
      {R"({"extensions": {"cost": {"requestedQueryCost": 52, "actualQueryCost": null,
           "throttleStatus": {"maximumAvailable": 2000, "restoreRate": 100}}}})",
       QueryCost{52, std::nullopt, std::nullopt}},
      {R"({"extensions": {"cost": {"requestedQueryCost": "52"}}})", QueryCost{}},
  };
  for (const auto& item : cases) {
    CAPTURE(item.answer);
    CHECK(parse_query_cost(integrations::tests::parsed(item.answer)) == item.expected);
  }
  // The THROTTLED code sits on the second error here, so is_throttled must look beyond the first
  // one; any other code does not count.
  const Json throttled = integrations::tests::parsed(
      R"({"errors": [{"message": "x"}, {"extensions": {"code": "THROTTLED"}}]})");
  const Json other = integrations::tests::parsed(
      R"({"errors": [{"message": "x", "extensions": {"code": "ACCESS_DENIED"}}]})");
  CHECK(is_throttled(200, &throttled));
  CHECK_FALSE(is_throttled(200, &other));
  // The status is checked before the body: 429 counts as throttling even with no body, while 500
  // does not count even with the THROTTLED code.
  CHECK(is_throttled(429, nullptr));
  CHECK_FALSE(is_throttled(500, &throttled));
}

TEST_CASE("shopify::graphql_throttle::tests::a_warm_estimate_waits_instead_of_being_throttled") {
  // Twenty queries of 500 points, five times the 2000-point bucket that
  // refills 100 per second.
  FakeClock clock;
  PointBucket bucket{.clock = clock, .cost_of = {{"{ orders }", 500}}};
  CostThrottle throttle(clock);
  const auto send = throttle.wrap(bucket.transport());
  for (int index = 0; index < 20; ++index) {
    const auto data = graphql_client::execute_query(CLIENT, send, "{ orders }", Json::object());
    // No answer is throttled although no real time passes. Each recorded sleep must therefore move
    // the fake clock, letting the bucket refill 5 s × 100 = 500 points.
    REQUIRE_VALUE(data, "every query should complete");
  }
  CHECK(bucket.answers == 20);
  CHECK(bucket.throttled_answers == 0);
  // The first four fit the full bucket; each later one waits 500 / 100 s.
  CHECK(throttle.waits() ==
        std::vector<net::Wait>(
            16, net::Wait{milliseconds(5000), "not_enough_points", "cost 500, 0 available"}));
  CHECK(clock.sleeps() == std::vector<milliseconds>(16, milliseconds(5000)));
  CHECK((throttle.last_status() == ThrottleStatus{2000, 0, 100}));
  CHECK(throttle.available_now() == 0.0);
  clock.advance(milliseconds(2500));
  // The throttle's estimate refills by the clock as well: 2.5 s × 100 per second = 250.
  CHECK(throttle.available_now() == 250.0);
  // A planned wait carries no margin: (500 − 250) / 100 = 2.5 s.
  CHECK(throttle.wait_before(500) == milliseconds(2500));
  // A cost above the 2000-point maximum is waited for only until the bucket is full: (2000 − 250)
  // / 100 = 17.5 s.
  CHECK(throttle.wait_before(5000) == milliseconds(17500));  // capped at the maximum
}

TEST_CASE(
    "shopify::graphql_throttle::tests::throttled_answers_are_waited_out_by_the_restore_rate") {
  SUBCASE("a cold throttle meets a nearly empty bucket") {
    FakeClock clock;
    PointBucket bucket{.clock = clock, .available = 100, .cost_of = {{"{ returns }", 500}}};
    CostThrottle throttle(clock);
    const auto data = graphql_client::execute_query(CLIENT, throttle.wrap(bucket.transport()),
                                                    "{ returns }", Json::object());
    // With no earlier report, the throttle sends at once and learns the level from the refusal.
    // During the 4.1 s sleep the bucket refills to 100 + 410 = 510, enough for the retry.
    REQUIRE_VALUE(data, "the query should complete after one wait");
    CHECK(bucket.throttled_answers == 1);
    // (500 - 100) / 100 s, plus the 100 ms margin.
    CHECK(throttle.waits() ==
          std::vector<net::Wait>{{milliseconds(4100), "throttled", "cost 500, 100 available"}});
  }
  SUBCASE("429s without a cost report use the fallback and stop at the attempt budget") {
    FakeClock clock;
    int sent = 0;
    CostThrottle throttle(clock, {.max_attempts = 3});
    const auto send = throttle.wrap(
        [&](const GraphqlRequest&) -> std::expected<HttpResponse, net::TransportFailure> {
          ++sent;
          // The body has no cost report, so the throttle cannot compute a wait and uses its
          // fallback delay.
          return HttpResponse{.status = 429, .body = R"({"errors": "Throttled"})"};
        });
    const auto data = graphql_client::execute_query(CLIENT, send, "{ orders }", Json::object());
    REQUIRE_ERROR(data, "a throttle that never ends is an error");
    // A 429 is reported as throttling, not as a plain HTTP failure.
    CHECK(data.error().is_throttled());
    CHECK(sent == 3);
    // Three sends need only two sleeps between them; none follows the last refusal.
    CHECK(clock.sleeps() == std::vector<milliseconds>(2, milliseconds(1000)));
  }
  SUBCASE("a wait beyond the limit is not taken") {
    FakeClock clock;
    // At 1 point per second, 1000 points would take about 1000 s, beyond the throttle's wait
    // limit.
    PointBucket bucket{.clock = clock, .rate = 1, .available = 0, .cost_of = {{"{ big }", 1000}}};
    CostThrottle throttle(clock);
    const auto data = graphql_client::execute_query(CLIENT, throttle.wrap(bucket.transport()),
                                                    "{ big }", Json::object());
    REQUIRE_ERROR(data, "the throttled answer is returned");
    CHECK(data.error().is_throttled());
    // The throttled answer is handed back after one send, with no sleep taken.
    CHECK(bucket.answers == 1);
    CHECK(clock.sleeps().empty());
  }
}

}  // namespace integrations::shopify::graphql_throttle::tests
