// Retries: a pure decision (decide_retry) and the one loop that applies it
// (send_with_retries), with time and randomness injected.
//
//   net::RetryPolicy policy;                              // 4 attempts, 60 s of waiting
//   std::mt19937_64 engine(std::random_device{}());
//   auto result = net::send_with_retries(transport, request, {.policy = policy},
//                                        net::system_clock(), net::random_source(engine));
//   if (!result.outcome_is(net::OutcomeKind::Success)) report(result.outcome, result.gave_up);
//
// The decision, for the outcome of attempt number `attempts_made` (1 for the
// first):
//   - Success, Unauthorized, Forbidden, NotFound, BadAnswer, and the failures
//     TlsRefused, BodyTooLarge and Cancelled are not retried (NotRetryable).
//   - Throttled is retried, also for a request that is not idempotent: the
//     server said it did not process it.
//   - Unavailable (5xx) is retried when the request is idempotent; a request
//     that is not idempotent only on a 503 that carries a Retry-After.
//   - ConnectFailed is retried in every case (nothing was sent); TimedOut and
//     ProtocolError (a reset, a broken answer) only when idempotent, since the
//     server may have acted on the request. A refusal on these grounds is
//     NotSafeToRepeat.
//   - The wait: the server's wait when it gave one (`body_wait` from the
//     answer's body, else the Retry-After), taken as it is; otherwise
//     exponential backoff: base = min(max_backoff, initial_backoff *
//     2^(attempts_made - 1)), wait = base/2 + jitter * base/2 with jitter in
//     [0, 1) from the injected random source.
//   - Budgets: no retry once attempts_made reaches max_attempts
//     (AttemptsExhausted); a backoff is shortened to what remains of
//     max_total_wait, and a server's wait longer than what remains gives up
//     (WaitBudgetExhausted) rather than asking again too early.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <string_view>

#include "integrations/net/clock.hpp"
#include "integrations/net/http.hpp"
#include "integrations/net/outcome.hpp"
#include "integrations/net/transport.hpp"

namespace integrations::net {

struct RetryPolicy {
  int max_attempts = 4;
  std::chrono::milliseconds initial_backoff{500};
  std::chrono::milliseconds max_backoff{20'000};
  // The longest total of all waits between attempts of one request.
  std::chrono::milliseconds max_total_wait{60'000};

  friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;
};

enum class GiveUpReason { NotRetryable, NotSafeToRepeat, AttemptsExhausted, WaitBudgetExhausted };

// "not_retryable", "not_safe_to_repeat", "attempts_exhausted", "wait_budget_exhausted".
[[nodiscard]] std::string_view give_up_reason_name(GiveUpReason reason) noexcept;
std::ostream& operator<<(std::ostream& out, GiveUpReason reason);

// Either "retry after `wait`" or "give up for `reason`".
struct RetryDecision {
  std::optional<std::chrono::milliseconds> retry_after{};
  std::optional<GiveUpReason> give_up{};

  [[nodiscard]] static RetryDecision retry(std::chrono::milliseconds wait) { return {wait, {}}; }
  [[nodiscard]] static RetryDecision stop(GiveUpReason reason) { return {{}, reason}; }
  [[nodiscard]] bool retries() const noexcept { return retry_after.has_value(); }

  friend bool operator==(const RetryDecision&, const RetryDecision&) = default;
  // Retry(1500ms) or GiveUp(not_safe_to_repeat)
  friend std::ostream& operator<<(std::ostream& out, const RetryDecision& decision);
};

struct RetryState {
  int attempts_made = 1;
  std::chrono::milliseconds waited{0};
};

// `jitter` is a number in [0, 1); values outside are clamped.
[[nodiscard]] RetryDecision decide_retry(const RetryPolicy& policy, const RetryState& state,
                                         const Outcome& outcome, Idempotency idempotency,
                                         std::optional<std::chrono::milliseconds> body_wait,
                                         double jitter);

// A source of numbers in [0, 1).
using RandomSource = std::function<double()>;

// A source drawing from `engine`, which must outlive it (and is not shared
// between threads by it: one engine per loop, or a guarded one).
template <typename Engine>
[[nodiscard]] RandomSource random_source(Engine& engine) {
  return [&engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(engine); };
}

// A source with an engine of its own, seeded from std::random_device and
// safe to draw from on several threads at once (services use it when the
// caller gives none).
[[nodiscard]] RandomSource shared_random_source();

struct RetryOptions {
  RetryPolicy policy{};
  // Classify a 2xx whose body is not JSON as BadAnswer.
  bool expects_json = false;
  // A wait that the answer's body gives (e.g. a "retry_after" member);
  // consulted for every answer that is not a success.
  std::function<std::optional<std::chrono::milliseconds>(const Response&)> body_wait{};
  // Told of each wait before it is taken: the outcome that caused it and its
  // length (progress displays show it as it happens).
  std::function<void(const Outcome&, std::chrono::milliseconds)> on_wait{};
};

struct RetriedExchange {
  // The last attempt's result and its classification.
  std::expected<Response, TransportFailure> result;
  Outcome outcome;
  int attempts = 0;
  std::chrono::milliseconds waited{0};
  // Why the loop stopped without a success; absent after a success.
  std::optional<GiveUpReason> gave_up{};

  [[nodiscard]] bool succeeded() const noexcept { return outcome.kind == OutcomeKind::Success; }
};

// Sends `request` until it succeeds or decide_retry gives up (with the
// request's idempotency, net::idempotency_of), waiting through
// `clock` between attempts. A stop requested through the request's cancel
// token ends a wait at once, with a Cancelled failure as the result.
[[nodiscard]] RetriedExchange send_with_retries(Transport& transport, const Request& request,
                                                const RetryOptions& options, Clock& clock,
                                                const RandomSource& random);

}  // namespace integrations::net
