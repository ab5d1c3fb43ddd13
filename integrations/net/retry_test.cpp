#include "integrations/net/retry.hpp"

#include <doctest/doctest.h>

#include <atomic>
#include <semaphore>
#include <sstream>
#include <thread>

#include "integrations/testing/fake_clock.hpp"
#include "integrations/testing/fake_transport.hpp"

namespace integrations::net::retry::tests {
namespace {

using std::chrono::milliseconds;
constexpr auto IDEMPOTENT = Idempotency::Idempotent;
constexpr auto NOT_IDEMPOTENT = Idempotency::NotIdempotent;

Outcome status(OutcomeKind kind, int code, std::optional<milliseconds> wait = std::nullopt) {
  return {kind, code, wait, std::nullopt};
}
Outcome failed(FailureKind kind) { return {OutcomeKind::TransportFailure, 0, std::nullopt, kind}; }

RetryDecision retry(int millis) { return RetryDecision::retry(milliseconds(millis)); }
RetryDecision stop(GiveUpReason reason) { return RetryDecision::stop(reason); }

std::expected<Response, TransportFailure> answer(int code, Headers headers = {}) {
  return Response{.status = code, .headers = std::move(headers), .body = "{}"};
}

std::string rendering_of(const RetryDecision& decision) {
  std::ostringstream out;
  out << decision;
  return out.str();
}

}  // namespace

// Policy: 4 attempts, backoff 500 ms doubling up to 20 s, 60 s of waiting in
// all. Jitter 0 gives the lower half of the backoff, jitter near 1 the top.
TEST_CASE("net::retry::tests::decision_table") {
  const RetryPolicy policy;
  const auto throttled_2s = status(OutcomeKind::Throttled, 429, milliseconds(2'000));
  const auto unavailable_503_wait = status(OutcomeKind::Unavailable, 503, milliseconds(1'500));
  struct Case {
    const char* what;
    Outcome outcome;
    Idempotency idempotency;
    RetryState state;
    double jitter;
    RetryDecision expected;
  };
  const Case cases[] = {
      // Outcomes that are final whatever the request.
      {"success",
       status(OutcomeKind::Success, 200),
       IDEMPOTENT,
       {1},
       0,
       stop(GiveUpReason::NotRetryable)},
      {"401",
       status(OutcomeKind::Unauthorized, 401),
       IDEMPOTENT,
       {1},
       0,
       stop(GiveUpReason::NotRetryable)},
      {"403",
       status(OutcomeKind::Forbidden, 403),
       IDEMPOTENT,
       {1},
       0,
       stop(GiveUpReason::NotRetryable)},
      {"404",
       status(OutcomeKind::NotFound, 404),
       IDEMPOTENT,
       {1},
       0,
       stop(GiveUpReason::NotRetryable)},
      {"bad answer",
       status(OutcomeKind::BadAnswer, 422),
       IDEMPOTENT,
       {1},
       0,
       stop(GiveUpReason::NotRetryable)},
      {"tls",
       failed(FailureKind::TlsRefused),
       IDEMPOTENT,
       {1},
       0,
       stop(GiveUpReason::NotRetryable)},
      {"too large",
       failed(FailureKind::BodyTooLarge),
       IDEMPOTENT,
       {1},
       0,
       stop(GiveUpReason::NotRetryable)},
      {"cancelled",
       failed(FailureKind::Cancelled),
       IDEMPOTENT,
       {1},
       0,
       stop(GiveUpReason::NotRetryable)},
      // Exponential backoff with jitter, capped at 20 s.
      {"500 first", status(OutcomeKind::Unavailable, 500), IDEMPOTENT, {1}, 0, retry(250)},
      {"500 first, top jitter",
       status(OutcomeKind::Unavailable, 500),
       IDEMPOTENT,
       {1},
       0.999,
       retry(499)},
      {"500 second", status(OutcomeKind::Unavailable, 500), IDEMPOTENT, {2}, 0.5, retry(750)},
      {"500 third",
       status(OutcomeKind::Unavailable, 500),
       IDEMPOTENT,
       {3, milliseconds(1'000)},
       0,
       retry(1'000)},
      {"timeout", failed(FailureKind::TimedOut), IDEMPOTENT, {1}, 0, retry(250)},
      {"reset", failed(FailureKind::ProtocolError), IDEMPOTENT, {1}, 0, retry(250)},
      {"capped",
       status(OutcomeKind::Unavailable, 502),
       IDEMPOTENT,
       {9},
       0,
       stop(GiveUpReason::AttemptsExhausted)},
      // The server's wait wins over the backoff, in seconds, fractional or from a date.
      {"429 with wait", throttled_2s, IDEMPOTENT, {1}, 0.9, retry(2'000)},
      {"429 without wait", status(OutcomeKind::Throttled, 429), IDEMPOTENT, {2}, 0, retry(500)},
      {"503 with wait", unavailable_503_wait, IDEMPOTENT, {1}, 0, retry(1'500)},
      {"long server wait kept",
       status(OutcomeKind::Throttled, 429, milliseconds(45'000)),
       IDEMPOTENT,
       {1},
       0,
       retry(45'000)},
      // Not idempotent: repeated only when the server said it did not process it.
      {"post 429", throttled_2s, NOT_IDEMPOTENT, {1}, 0, retry(2'000)},
      {"post 429 no wait", status(OutcomeKind::Throttled, 429), NOT_IDEMPOTENT, {1}, 0, retry(250)},
      {"post 503 with wait", unavailable_503_wait, NOT_IDEMPOTENT, {1}, 0, retry(1'500)},
      {"post 503 no wait",
       status(OutcomeKind::Unavailable, 503),
       NOT_IDEMPOTENT,
       {1},
       0,
       stop(GiveUpReason::NotSafeToRepeat)},
      {"post 502 with wait",
       status(OutcomeKind::Unavailable, 502, milliseconds(1'000)),
       NOT_IDEMPOTENT,
       {1},
       0,
       stop(GiveUpReason::NotSafeToRepeat)},
      {"post timeout",
       failed(FailureKind::TimedOut),
       NOT_IDEMPOTENT,
       {1},
       0,
       stop(GiveUpReason::NotSafeToRepeat)},
      {"post reset",
       failed(FailureKind::ProtocolError),
       NOT_IDEMPOTENT,
       {1},
       0,
       stop(GiveUpReason::NotSafeToRepeat)},
      {"post connect failed",
       failed(FailureKind::ConnectFailed),
       NOT_IDEMPOTENT,
       {1},
       0,
       retry(250)},
      // Budgets.
      {"last attempt", throttled_2s, IDEMPOTENT, {4}, 0, stop(GiveUpReason::AttemptsExhausted)},
      {"server wait past budget",
       throttled_2s,
       IDEMPOTENT,
       {2, milliseconds(59'000)},
       0,
       stop(GiveUpReason::WaitBudgetExhausted)},
      {"server wait fills budget",
       throttled_2s,
       IDEMPOTENT,
       {2, milliseconds(58'000)},
       0,
       retry(2'000)},
      {"backoff shortened to budget",
       status(OutcomeKind::Unavailable, 500),
       IDEMPOTENT,
       {2, milliseconds(59'900)},
       0.5,
       retry(100)},
      {"budget spent",
       status(OutcomeKind::Unavailable, 500),
       IDEMPOTENT,
       {2, milliseconds(60'000)},
       0.5,
       stop(GiveUpReason::WaitBudgetExhausted)},
  };
  for (const auto& test : cases) {
    CAPTURE(test.what);
    CHECK(rendering_of(decide_retry(policy, test.state, test.outcome, test.idempotency,
                                    test.jitter)) == rendering_of(test.expected));
  }

  RetryPolicy small{
      .max_attempts = 10, .initial_backoff = milliseconds(100), .max_backoff = milliseconds(1'000)};
  CHECK(decide_retry(small, {8}, status(OutcomeKind::Unavailable, 500), IDEMPOTENT, 0.0) ==
        retry(500));
  CHECK(decide_retry(small, {8}, status(OutcomeKind::Unavailable, 500), IDEMPOTENT, 7.0) ==
        retry(1'000));
}

// The policy's switches for senders with rules of their own: no jitter,
// throttled answers counted apart with a longest single wait, and failed
// exchanges never repeated.
TEST_CASE("net::retry::tests::policy_switches_for_the_services_own_rules") {
  const RetryPolicy exact{
      .max_attempts = 5, .initial_backoff = milliseconds(1'000), .jitter = false};
  CHECK(decide_retry(exact, {3}, status(OutcomeKind::Unavailable, 502), IDEMPOTENT, 0.9) ==
        retry(4'000));

  RetryPolicy apart{.max_attempts = 2, .max_total_wait = milliseconds(1'000)};
  apart.max_throttled_attempts = 3;
  apart.max_throttled_wait = milliseconds(10'000);
  const auto throttled_5s = status(OutcomeKind::Throttled, 200, milliseconds(5'000));
  // A throttled wait is judged alone: past max_total_wait, within max_throttled_wait.
  CHECK(decide_retry(apart, {.attempts_made = 2, .waited = milliseconds(1'000), .throttled = 2},
                     throttled_5s, IDEMPOTENT, 0) == retry(5'000));
  CHECK(decide_retry(apart, {.attempts_made = 3, .throttled = 3}, throttled_5s, IDEMPOTENT, 0) ==
        stop(GiveUpReason::AttemptsExhausted));
  CHECK(decide_retry(apart, {.attempts_made = 1, .throttled = 1},
                     status(OutcomeKind::Throttled, 429, milliseconds(11'000)), IDEMPOTENT,
                     0) == stop(GiveUpReason::WaitBudgetExhausted));
  // Other attempts count without the throttled ones: three throttled and one 503 leave one more.
  CHECK(decide_retry(apart, {.attempts_made = 4, .throttled = 3},
                     status(OutcomeKind::Unavailable, 503), IDEMPOTENT, 0) == retry(250));
  CHECK(decide_retry(apart, {.attempts_made = 5, .throttled = 3},
                     status(OutcomeKind::Unavailable, 503), IDEMPOTENT,
                     0) == stop(GiveUpReason::AttemptsExhausted));

  const RetryPolicy no_failures{.retry_failures = false};
  CHECK(decide_retry(no_failures, {1}, failed(FailureKind::ConnectFailed), IDEMPOTENT, 0) ==
        stop(GiveUpReason::NotRetryable));
}

TEST_CASE("net::retry::tests::loop_waits_as_the_server_says_then_succeeds") {
  testing::FakeClock clock;
  auto transport = testing::FakeTransport::sequence({
      answer(503, {{"Retry-After", "2.5"}}),
      answer(429, {{"Retry-After", "Thu, 01 Jan 2026 00:00:10 GMT"}}),
      std::unexpected(TransportFailure{FailureKind::ConnectFailed, "refused"}),
      answer(200),
  });
  const Request request{.method = Method::Get, .url = "http://127.0.0.1/x"};
  const auto exchange = send_with_retries(transport, request, {}, clock, [] { return 0.0; });

  CHECK(exchange.succeeded());
  CHECK(exchange.attempts == 4);
  CHECK_FALSE(exchange.gave_up.has_value());
  // 2.5 s from the header; the date is 10 s after the start, 2.5 s of which
  // had passed; then the backoff after a third attempt (jitter 0: 1 s of 2 s).
  CHECK(clock.sleeps() ==
        std::vector<milliseconds>{milliseconds(2'500), milliseconds(7'500), milliseconds(1'000)});
  CHECK(exchange.waited == milliseconds(11'000));
  CHECK(transport.requests() == std::vector<Request>(4, request));
}

TEST_CASE("net::retry::tests::loop_never_repeats_a_post_after_a_reset") {
  testing::FakeClock clock;
  auto transport = testing::FakeTransport::sequence({
      answer(429, {{"Retry-After", "1"}}),
      std::unexpected(TransportFailure{FailureKind::ProtocolError, "connection reset"}),
      answer(200),
  });
  const Request request{.method = Method::Post, .url = "http://127.0.0.1/x", .body = "{}"};
  const auto exchange = send_with_retries(transport, request, {}, clock, {});

  CHECK(exchange.attempts == 2);
  CHECK(exchange.gave_up == GiveUpReason::NotSafeToRepeat);
  CHECK(exchange.outcome.failure == FailureKind::ProtocolError);
  CHECK(clock.sleeps() == std::vector<milliseconds>{milliseconds(1'000)});
}

TEST_CASE("net::retry::tests::loop_stops_at_the_attempt_budget_with_the_last_answer") {
  testing::FakeClock clock;
  auto transport = testing::FakeTransport::sequence({answer(502)});
  RetryOptions options{.policy = {.max_attempts = 3}};
  const auto exchange = send_with_retries(transport, {.url = "http://127.0.0.1/"}, options, clock,
                                          [] { return 0.999; });
  CHECK(exchange.attempts == 3);
  CHECK(exchange.gave_up == GiveUpReason::AttemptsExhausted);
  CHECK(exchange.outcome == Outcome{OutcomeKind::Unavailable, 502});
  REQUIRE(exchange.result.has_value());
  CHECK(exchange.result->status == 502);
  CHECK(clock.sleeps() == std::vector<milliseconds>{milliseconds(499), milliseconds(999)});
}

// A limiter that admits after a wait of its own, reads a body's wait into
// the outcome, and refuses once its budget of requests is spent.
class CountingLimiter final : public Limiter {
 public:
  int budget = 10;
  int admitted = 0;
  int recorded = 0;
  std::vector<std::string> details{};

  [[nodiscard]] Admission admit(const Request&) override {
    if (admitted >= budget) return Admission::refuse(Error::make(ErrorCode::Throttled, "spent"));
    if (!paced_) {
      paced_ = true;
      return Admission::after(milliseconds(300), "pace", "the first request waits");
    }
    paced_ = false;
    ++admitted;
    return Admission::go();
  }
  std::string record(const Request&, const std::expected<Response, TransportFailure>& result,
                     Outcome& outcome) override {
    ++recorded;
    if (result && result->body.find("0.75") != std::string::npos) {
      outcome.kind = OutcomeKind::Throttled;
      outcome.server_wait = milliseconds(750);
      return "from the body";
    }
    return {};
  }

 private:
  bool paced_ = false;
};

TEST_CASE("net::retry::tests::loop_asks_the_limiter_and_lets_it_read_the_answer") {
  testing::FakeClock clock;
  auto transport = testing::FakeTransport::sequence({
      Response{.status = 200, .body = R"({"retry_after": 0.75})"},
      Response{.status = 200, .body = "not json"},
  });
  CountingLimiter limiter;
  std::vector<Wait> waits;
  RetryOptions options{.expects_json = true,
                       .limiter = &limiter,
                       .on_wait = [&waits](const Wait& wait) { waits.push_back(wait); }};
  const auto exchange =
      send_with_retries(transport, {.url = "http://127.0.0.1/"}, options, clock, {});
  // Each attempt paced first; the 200 the limiter read as throttled waited out as it said.
  CHECK(waits == std::vector<Wait>{{milliseconds(300), "pace", "the first request waits"},
                                   {milliseconds(750), "throttled", "from the body"},
                                   {milliseconds(300), "pace", "the first request waits"}});
  CHECK(clock.sleeps() ==
        std::vector<milliseconds>{milliseconds(300), milliseconds(750), milliseconds(300)});
  CHECK(exchange.outcome.kind == OutcomeKind::BadAnswer);
  CHECK(exchange.gave_up == GiveUpReason::NotRetryable);
  CHECK(limiter.recorded == limiter.admitted);
  // Only the budget of waits spent on backoff and server waits counts; the limiter's own do not.
  CHECK(exchange.waited == milliseconds(750));

  // A refusal ends the call before anything is sent.
  CountingLimiter spent;
  spent.budget = 0;
  auto untouched = testing::FakeTransport::sequence({Response{.status = 200, .body = "{}"}});
  const auto refused =
      send_with_retries(untouched, {.url = "http://127.0.0.1/"}, {.limiter = &spent}, clock, {});
  REQUIRE(refused.refusal.has_value());
  CHECK(refused.refusal->code == ErrorCode::Throttled);
  CHECK(untouched.requests().empty());
  CHECK(refused.attempts == 0);
}

TEST_CASE("net::retry::tests::a_stop_request_ends_the_loop_while_waiting") {
  std::stop_source stop;
  testing::FakeClock clock;
  auto transport =
      testing::FakeTransport([&](const Request&) -> std::expected<Response, TransportFailure> {
        stop.request_stop();  // the caller gives up while the first answer is read
        return Response{.status = 503, .headers = {{"Retry-After", "30"}}};
      });
  const auto exchange = send_with_retries(
      transport, {.url = "http://127.0.0.1/", .cancel = stop.get_token()}, {}, clock, {});
  CHECK(exchange.attempts == 1);
  CHECK(exchange.outcome.failure == FailureKind::Cancelled);
}

// A stop during a long server-asked wait ends the call at once on the real
// clock, and a stop already requested sends nothing; the limiter hears of an
// attempt it admitted that was then not sent.
TEST_CASE("net::retry::tests::a_stop_ends_a_real_wait_promptly_and_sends_nothing_new") {
  // The stop comes once the first answer asked for a 30 s wait, however slow
  // the machine is to get there; what is timed is the stop's effect.
  std::stop_source stop;
  std::atomic<int> sent = 0;
  std::binary_semaphore first_sent(0);
  testing::FakeTransport transport(
      [&](const Request&) -> std::expected<Response, TransportFailure> {
        if (sent.fetch_add(1) == 0) first_sent.release();
        return Response{.status = 429, .headers = {{"Retry-After", "30"}}};
      });
  std::atomic<std::chrono::steady_clock::time_point> stopped_at{};
  std::jthread stopper([&] {
    first_sent.acquire();
    std::this_thread::sleep_for(milliseconds(50));
    stopped_at = std::chrono::steady_clock::now();
    stop.request_stop();
  });
  const auto exchange = send_with_retries(transport, {.url = "http://127.0.0.1/"},
                                          {.stop = stop.get_token()}, system_clock(), {});
  const auto took = std::chrono::steady_clock::now() - stopped_at.load();
  CHECK(exchange.cancelled());
  CHECK(code_of(exchange.outcome) == ErrorCode::Cancelled);
  CHECK(sent.load() == 1);
  CHECK(took < milliseconds(200));

  CountingLimiter limiter;
  std::stop_source already;
  already.request_stop();
  const auto none =
      send_with_retries(transport, {.url = "http://127.0.0.1/"},
                        {.limiter = &limiter, .stop = already.get_token()}, system_clock(), {});
  CHECK(none.cancelled());
  CHECK(sent.load() == 1);
  CHECK(limiter.recorded == limiter.admitted);
}

TEST_CASE("net::retry::tests::loop_waits_the_retry_after_of_every_5xx") {
  // A gateway or a server in trouble may ask for a wait with any 5xx, not
  // only 503: a resend before it is a request the server asked not to get.
  testing::FakeClock clock;
  auto transport = testing::FakeTransport::sequence({
      answer(500, {{"Retry-After", "3"}}),
      answer(502, {{"Retry-After", "4"}}),
      answer(504, {{"Retry-After", "Thu, 01 Jan 2026 00:00:12 GMT"}}),
      answer(200),
  });
  const auto exchange =
      send_with_retries(transport, {.url = "http://127.0.0.1/"}, {}, clock, [] { return 0.0; });
  CHECK(exchange.succeeded());
  CHECK(exchange.attempts == 4);
  // 3 s, 4 s, then the date 12 s after the start, 7 s of which had passed;
  // backoff alone would have waited 250 ms, 500 ms and 1 s.
  CHECK(clock.sleeps() ==
        std::vector<milliseconds>{milliseconds(3'000), milliseconds(4'000), milliseconds(5'000)});
}

}  // namespace integrations::net::retry::tests
