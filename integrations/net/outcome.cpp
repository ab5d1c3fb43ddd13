/*
 * Classifies a transport result into an Outcome for the retry loop and parses Retry-After values
 * given as delta seconds or as HTTP dates. classify reads Retry-After only for 403, 429 and 5xx,
 * then picks the kind by status; a 403 that carried a readable wait becomes Throttled instead of
 * Forbidden. Waits are capped at MAX_SERVER_WAIT, a date already past gives a wait of zero, and
 * dates outside system_clock's range are clamped instead of overflowing.
 */
#include "integrations/net/outcome.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "integrations/core/json_access.hpp"
#include "integrations/core/text.hpp"

namespace integrations::net {
namespace {

using std::chrono::milliseconds;

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Only spaces and tabs are stripped, from both ends; any other byte stays in the text.
std::string_view trimmed(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// "120", "2.0", "0.25", at most MAX_SERVER_WAIT.
std::optional<milliseconds> read_seconds(std::string_view text) noexcept {
  return core::text::read_seconds(text, MAX_SERVER_WAIT);
}

// Accepts ASCII digits only, with no sign or spaces, and an empty text is absent; its callers pass
// fixed fields of two or four digits, so the int stays small.
std::optional<int> number(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool is_retry_after_status(int status) noexcept {
  return status == 403 || status == 429 || (status >= 500 && status <= 599);
}

}  // namespace

std::string_view outcome_kind_name(OutcomeKind kind) noexcept {
  switch (kind) {
    case OutcomeKind::Success: return "success";
    case OutcomeKind::Unauthorized: return "unauthorized";
    case OutcomeKind::Forbidden: return "forbidden";
    case OutcomeKind::NotFound: return "not_found";
    case OutcomeKind::Throttled: return "throttled";
    case OutcomeKind::Unavailable: return "unavailable";
    case OutcomeKind::BadAnswer: return "bad_answer";
    case OutcomeKind::TransportFailure: return "transport_failure";
  }
  return "bad_answer";
}

std::ostream& operator<<(std::ostream& out, OutcomeKind kind) { return out << outcome_kind_name(kind); }

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  out << "Outcome{" << outcome.kind << ", status: " << outcome.status;
  if (outcome.server_wait) out << ", server_wait: " << outcome.server_wait->count() << "ms";
  if (outcome.failure) out << ", failure: " << *outcome.failure;
  return out << '}';
}

std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": fixed width, 29 characters.
  static constexpr std::array<std::string_view, 7> DAYS = {"Mon", "Tue", "Wed", "Thu",
                                                           "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> MONTHS = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Checks the fixed punctuation: ", " at 3, spaces at 7, 11 and 16, colons at 19 and 22, and "
  // GMT" from 25. In "Sun, 06 Nov 1994 08:49:37 GMT", the day "06" is at 5, "Nov" at 8 and "1994"
  // at 12.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  bool known_day = false;
  // The weekday must be a known name but is never checked against the date, so a wrong weekday
  // still parses.
  for (auto day : DAYS) known_day = known_day || text.substr(0, 3) == day;
  unsigned month = 0;
  for (unsigned index = 0; index < MONTHS.size(); ++index) {
    // Months count from 1, so 0 is left only when no name matched.
    if (text.substr(8, 3) == MONTHS[index]) month = index + 1;
  }
  const auto day = number(text.substr(5, 2));
  const auto year = number(text.substr(12, 4));
  const auto hours = number(text.substr(17, 2));
  const auto minutes = number(text.substr(20, 2));
  const auto seconds = number(text.substr(23, 2));
  if (!known_day || month == 0 || !day || !year || !hours || !minutes || !seconds) return std::nullopt;
  // A seconds value of 60 is allowed and rolls into the next minute; impossible days such as 31
  // Feb fail date.ok() below.
  if (*hours > 23 || *minutes > 59 || *seconds > 60) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(month),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  const std::chrono::sys_seconds at = std::chrono::sys_days(date) + std::chrono::hours(*hours) +
                                      std::chrono::minutes(*minutes) +
                                      std::chrono::seconds(*seconds);
  // The clock's own unit holds a few centuries around 1970 (nanoseconds here);
  // a date outside them reads as the clock's first or last whole second
  // instead of overflowing in the conversion.
  using Clock = std::chrono::system_clock;
  // Rounding the range limits inward to whole seconds keeps the clamped value convertible to the
  // clock's unit without overflow.
  constexpr auto earliest = std::chrono::ceil<std::chrono::seconds>(Clock::time_point::min());
  constexpr auto latest = std::chrono::floor<std::chrono::seconds>(Clock::time_point::max());
  return std::chrono::time_point_cast<Clock::duration>(std::clamp(at, earliest, latest));
}

std::optional<milliseconds> parse_seconds(std::string_view text) noexcept {
  return read_seconds(trimmed(text));
}

std::optional<milliseconds> parse_retry_after(std::string_view value,
                                              std::chrono::system_clock::time_point now) {
  const auto text = trimmed(value);
  // A leading digit means delta seconds, so "120" gives 120000 ms; anything else is tried as an
  // HTTP date.
  if (!text.empty() && is_digit(text.front())) return read_seconds(text);
  const auto date = parse_http_date(text);
  if (!date) return std::nullopt;
  // A date at or before now yields a zero wait, not an absent one.
  if (*date <= now) return milliseconds::zero();
  // Rounding up means that a date 1.5 ms ahead waits 2 ms, never less than asked.
  const auto wait = std::chrono::ceil<milliseconds>(*date - now);
  return std::min(wait, MAX_SERVER_WAIT);
}

Outcome classify(const std::expected<Response, TransportFailure>& result,
                 std::chrono::system_clock::time_point now, bool expects_json) {
  if (!result) {
    // Only the failure kind is kept; the status stays 0 and there is no server wait.
    return {.kind = OutcomeKind::TransportFailure, .failure = result.error().kind};
  }
  const int status = result->status;
  // BadAnswer remains for every status not matched below: 1xx, 3xx, and 4xx such as 400 or 409.
  Outcome outcome{.kind = OutcomeKind::BadAnswer, .status = status};
  if (is_retry_after_status(status)) {
    if (const auto header = result->headers.get("Retry-After")) {
      // A value that does not parse leaves server_wait empty, so a 403 carrying it stays
      // Forbidden.
      outcome.server_wait = parse_retry_after(*header, now);
    }
  }
  if (status >= 200 && status <= 299) {
    // Without expects_json any 2xx is a success; with it, a 200 whose body is not JSON, such as an
    // HTML page, is BadAnswer.
    const bool readable = !expects_json || core::json_access::is_json(result->body);
    outcome.kind = readable ? OutcomeKind::Success : OutcomeKind::BadAnswer;
  } else if (status == 401) {
    outcome.kind = OutcomeKind::Unauthorized;
  } else if (status == 403) {
    // A 403 with "Retry-After: 30" becomes Throttled with a 30000 ms wait; without a readable wait
    // it is Forbidden.
    outcome.kind = outcome.server_wait ? OutcomeKind::Throttled : OutcomeKind::Forbidden;
  } else if (status == 404) {
    outcome.kind = OutcomeKind::NotFound;
  } else if (status == 429) {
    // A 429 is Throttled whether or not it gave a wait.
    outcome.kind = OutcomeKind::Throttled;
  } else if (status >= 500 && status <= 599) {
    outcome.kind = OutcomeKind::Unavailable;
  }
  return outcome;
}

}  // namespace integrations::net
