// What an exchange came to, in the terms that callers and the retry logic
// share: success, unauthorized, forbidden, not found, throttled (with the
// server's wait when it gave one), unavailable, a bad answer, or a transport
// failure.
//
//   net::Outcome outcome = net::classify(transport.send(request), clock.now());
//   if (outcome.kind == net::OutcomeKind::Throttled && outcome.server_wait) {
//     // the server asked for *outcome.server_wait before the next request
//   }
//
// Classification of a response by status:
//   200-299 Success; 401 Unauthorized; 403 Forbidden, or Throttled when it
//   carries a Retry-After (a secondary rate limit); 404 NotFound; 429
//   Throttled; 500-599 Unavailable; every other status (1xx, 3xx, other 4xx)
//   BadAnswer. With `expects_json`, a Success whose body is not a JSON
//   document becomes BadAnswer. A failure is TransportFailure with its kind.
//   The server's wait is read from Retry-After on 403, 429 and 5xx answers.
//
// Retry-After (parse_retry_after) is either a number of seconds, whole or
// with a fraction ("120", "2.0", "0.25"; rounded up to whole milliseconds,
// capped at MAX_SERVER_WAIT), or an HTTP date ("Sun, 06 Nov 1994 08:49:37
// GMT"), read against `now` (a date in the past means no wait). Anything else
// (negative numbers, exponents, other date forms, trailing text) is absent.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <ostream>
#include <string_view>

#include "integrations/net/http.hpp"

namespace integrations::net {

enum class OutcomeKind {
  Success,
  Unauthorized,
  Forbidden,
  NotFound,
  Throttled,
  Unavailable,
  BadAnswer,
  TransportFailure,
};

// "success", "unauthorized", "forbidden", "not_found", "throttled",
// "unavailable", "bad_answer", "transport_failure".
[[nodiscard]] std::string_view outcome_kind_name(OutcomeKind kind) noexcept;
std::ostream& operator<<(std::ostream& out, OutcomeKind kind);

// The longest wait taken from a server's answer; longer ones are cut to this.
inline constexpr std::chrono::milliseconds MAX_SERVER_WAIT{std::chrono::hours(24)};

struct Outcome {
  OutcomeKind kind = OutcomeKind::Success;
  // The response's status; 0 for a transport failure.
  int status = 0;
  // The wait the server asked for (Retry-After), when it gave one.
  std::optional<std::chrono::milliseconds> server_wait{};
  // The failure's kind, for OutcomeKind::TransportFailure only.
  std::optional<FailureKind> failure{};

  friend bool operator==(const Outcome&, const Outcome&) = default;
  // Outcome{throttled, status: 429, server_wait: 2000ms}
  friend std::ostream& operator<<(std::ostream& out, const Outcome& outcome);
};

[[nodiscard]] Outcome classify(const std::expected<Response, TransportFailure>& result,
                               std::chrono::system_clock::time_point now,
                               bool expects_json = false);

// A number of seconds as rate-limit headers and Retry-After write it, whole
// or with a fraction ("120", "2.0", "0.25", " 64.57 "; spaces and tabs
// around it ignored), rounded up to whole milliseconds and capped at
// MAX_SERVER_WAIT; absent for anything else (a sign, an exponent, "inf",
// "1.2.3", "2s", "."). The one reader of such numbers in the library.
[[nodiscard]] std::optional<std::chrono::milliseconds> parse_seconds(std::string_view text) noexcept;

[[nodiscard]] std::optional<std::chrono::milliseconds> parse_retry_after(
    std::string_view value, std::chrono::system_clock::time_point now);

// The time of an IMF-fixdate HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT");
// absent when `text` is not exactly one (the weekday is not checked against
// the date). A date beyond what system_clock holds (before 1678 or after 2261
// with nanosecond ticks) reads as the clock's first or last whole second.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> parse_http_date(
    std::string_view text);

}  // namespace integrations::net
