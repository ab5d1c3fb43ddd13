/*
 * Table-driven checks of outcome.hpp against a fixed NOW. They cover how parse_retry_after reads
 * seconds and HTTP dates, how classify maps statuses, headers and transport failures onto whole
 * Outcome values, and how expects_json demotes only a success whose body is not JSON. Each row is
 * checked under CAPTURE, so a failure names the row that broke.
 */
#include "integrations/net/outcome.hpp"

#include <doctest/doctest.h>

#include "integrations/testing/fake_clock.hpp"

namespace integrations::net::outcome::tests {
namespace {

using std::chrono::milliseconds;
// Every HTTP date in the tables is read against this instant. "00:00:30 GMT" on that day is a
// 30'000 ms wait, and any earlier date is 0 ms.
constexpr auto NOW = testing::FakeClock::START;  // Thu, 01 Jan 2026 00:00:00 GMT

// The default body "{}" is a JSON document, so a 2xx built without a body stays Success even when
// JSON is expected.
Response answer(int status, Headers headers = {}, std::string body = "{}") {
  return {.status = status, .headers = std::move(headers), .body = std::move(body)};
}

}  // namespace

TEST_CASE("net::outcome::tests::retry_after_values") {
  struct Case {
    std::string_view value;
    std::optional<milliseconds> wait;
  };
  // Worked rows: "1.2345" is 1234.5 ms, rounded up to 1235. The 23-digit number and the 2028 date,
  // two years past NOW, both exceed the 24-hour cap. A past date gives 0 ms rather than absent. A
  // UTC zone, 31 February and the dashed two-digit-year form are rejected.
  const Case cases[] = {
      {"120", milliseconds(120'000)},
      {"0", milliseconds(0)},
      {"2.0", milliseconds(2'000)},
      {" 2.5 ", milliseconds(2'500)},
      {"0.25", milliseconds(250)},
      {"0.0001", milliseconds(1)},  // rounded up, never shorter than asked
      {"1.2345", milliseconds(1'235)},
      {"99999999999999999999999", MAX_SERVER_WAIT},
      {"Thu, 01 Jan 2026 00:00:30 GMT", milliseconds(30'000)},
      {"Thu, 01 Jan 2026 01:00:00 GMT", milliseconds(3'600'000)},
      {"Wed, 31 Dec 2025 23:59:00 GMT", milliseconds(0)},  // already past
      {"Sat, 01 Jan 2028 00:00:00 GMT", MAX_SERVER_WAIT},
      // Beyond what the clock holds: the wait is still read, not overflowed.
      {"Wed, 21 Oct 2588 03:28:00 GMT", MAX_SERVER_WAIT},
      {"Fri, 31 Dec 9999 23:59:59 GMT", MAX_SERVER_WAIT},
      {"Mon, 01 Jan 0001 00:00:00 GMT", milliseconds(0)},
      {"-1", std::nullopt},
      {"1e3", std::nullopt},
      {"2.", std::nullopt},
      {".5", std::nullopt},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"Thu, 01 Jan 2026 00:00:30 UTC", std::nullopt},
      {"Thu, 31 Feb 2026 00:00:30 GMT", std::nullopt},
      {"Thursday, 01-Jan-26 00:00:30 GMT", std::nullopt},
  };
  for (const auto& test : cases) {
    CAPTURE(test.value);
    // The wait is an optional, so 0 ms for a past date and nullopt for an unreadable value compare
    // unequal.
    CHECK(parse_retry_after(test.value, NOW) == test.wait);
  }
}

// Expected Outcomes are built in field order: kind, status, server_wait, failure. A 403 carrying
// Retry-After turns Throttled with its wait. A 400 carrying one stays BadAnswer with none. An
// unreadable "later" on a 429 keeps Throttled without a wait. The lowercase "retry-after" row is
// still read.
TEST_CASE("net::outcome::tests::statuses_and_failures_classify") {
  struct Case {
    std::expected<Response, TransportFailure> result;
    Outcome outcome;
  };
  const Case cases[] = {
      {answer(200), {OutcomeKind::Success, 200}},
      {answer(204), {OutcomeKind::Success, 204}},
      {answer(401), {OutcomeKind::Unauthorized, 401}},
      {answer(403), {OutcomeKind::Forbidden, 403}},
      {answer(403, {{"Retry-After", "60"}}), {OutcomeKind::Throttled, 403, milliseconds(60'000)}},
      {answer(404), {OutcomeKind::NotFound, 404}},
      {answer(429), {OutcomeKind::Throttled, 429}},
      {answer(429, {{"retry-after", "2.0"}}), {OutcomeKind::Throttled, 429, milliseconds(2'000)}},
      {answer(429, {{"Retry-After", "later"}}), {OutcomeKind::Throttled, 429}},
      {answer(500), {OutcomeKind::Unavailable, 500}},
      {answer(503, {{"Retry-After", "Thu, 01 Jan 2026 00:00:05 GMT"}}),
       {OutcomeKind::Unavailable, 503, milliseconds(5'000)}},
      {answer(599), {OutcomeKind::Unavailable, 599}},
      {answer(302, {{"Location", "http://elsewhere/"}}), {OutcomeKind::BadAnswer, 302}},
      {answer(400, {{"Retry-After", "5"}}), {OutcomeKind::BadAnswer, 400}},
      {answer(422), {OutcomeKind::BadAnswer, 422}},
      {std::unexpected(TransportFailure{FailureKind::TimedOut, "t"}),
       {OutcomeKind::TransportFailure, 0, std::nullopt, FailureKind::TimedOut}},
      {std::unexpected(TransportFailure{FailureKind::TlsRefused, "t"}),
       {OutcomeKind::TransportFailure, 0, std::nullopt, FailureKind::TlsRefused}},
  };
  for (const auto& test : cases) {
    CAPTURE(test.outcome);
    CHECK(classify(test.result, NOW) == test.outcome);
  }
}

// An empty body counts as not JSON, just as "<html>" does. The same "<html>" body passes untouched
// when no JSON is expected.
TEST_CASE("net::outcome::tests::expecting_json_turns_unreadable_success_into_bad_answer") {
  CHECK(classify(answer(200, {}, "<html>"), NOW, true).kind == OutcomeKind::BadAnswer);
  CHECK(classify(answer(200, {}, ""), NOW, true).kind == OutcomeKind::BadAnswer);
  CHECK(classify(answer(200, {}, R"({"a": [1]})"), NOW, true).kind == OutcomeKind::Success);
  CHECK(classify(answer(200, {}, "<html>"), NOW, false).kind == OutcomeKind::Success);
  // Only a success's body is judged.
  CHECK(classify(answer(503, {}, "<html>"), NOW, true).kind == OutcomeKind::Unavailable);
}

}  // namespace integrations::net::outcome::tests
