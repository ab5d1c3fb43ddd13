// Retries: a pure decision (decide_retry) and the one loop that every
// service sends through (send_with_retries), with time and randomness
// injected. What differs between services is their Limiter: asked before
// each attempt (go now, wait, or refuse) and told of each attempt's result
// (bookkeeping, and a finer reading of the answer where the service has one).
//
//   net::RetryPolicy policy;                              // 4 attempts, 60 s of waiting
//   std::mt19937_64 engine(std::random_device{}());
//   auto result = net::send_with_retries(transport, request,
//                                        {.policy = policy, .limiter = &my_limiter,
//                                         .stop = options.stop},
//                                        net::system_clock(), net::random_source(engine));
//   if (result.cancelled()) return;                       // the caller's stop
//   if (!result.succeeded()) report(result.outcome, result.gave_up);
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
//   - The wait: the server's wait when it gave one (the outcome's
//     server_wait, which a limiter may set from the answer's body), taken
//     as it is; otherwise exponential backoff: base = min(max_backoff,
//     initial_backoff * 2^(attempts_made - 1)), wait = base/2 + jitter *
//     base/2 with jitter in [0, 1) from the injected random source (the
//     base itself when the policy has no jitter).
//   - Budgets: no retry once attempts_made reaches max_attempts
//     (AttemptsExhausted); a backoff is shortened to what remains of
//     max_total_wait, and a server's wait longer than what remains gives up
//     (WaitBudgetExhausted) rather than asking again too early.
//   - With max_throttled_attempts set, throttled answers are counted apart:
//     at most that many attempts may end throttled, each throttled wait is
//     judged against max_throttled_wait alone and is not counted in
//     max_total_wait, and max_attempts counts the other attempts only.
//   - With retry_failures false, an exchange without an answer is never
//     tried again (for senders whose failures are not the network's).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "integrations/net/clock.hpp"
#include "integrations/net/error.hpp"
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
  // Backoff spread by the random source's jitter; false: the base itself.
  bool jitter = true;
  // Throttled answers counted apart (see the header); absent: like any other.
  std::optional<int> max_throttled_attempts{};
  std::chrono::milliseconds max_throttled_wait{60'000};
  // Whether an exchange that got no answer may be tried again.
  bool retry_failures = true;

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
  // The waits counted against max_total_wait so far.
  std::chrono::milliseconds waited{0};
  // The attempts that ended throttled, this one included.
  int throttled = 0;
};

// `jitter` is a number in [0, 1); values outside are clamped.
[[nodiscard]] RetryDecision decide_retry(const RetryPolicy& policy, const RetryState& state,
                                         const Outcome& outcome, Idempotency idempotency,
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

// One wait the sending layer took, whoever asked for it.
struct Wait {
  std::chrono::milliseconds duration{0};
  // A short stable name of what the wait was for. The loop's own are
  // "throttled" (the server said to wait, or a throttled answer's wait) and
  // "retry" (backoff after a 5xx or a failed exchange, or a 5xx's
  // Retry-After); a limiter names its own ("call_limit", "route_bucket",
  // "write_spacing", ...).
  std::string reason{};
  // For people: what caused it ("HTTP 429", "GET /users/{id}", ...).
  std::string detail{};

  friend bool operator==(const Wait&, const Wait&) = default;
  // Wait{throttled, 2000ms, "HTTP 429"}
  friend std::ostream& operator<<(std::ostream& out, const Wait& wait);
};

// What a limiter says before an attempt: go now (no wait, no refusal), wait
// first and ask again, or do not send at all.
struct Admission {
  std::chrono::milliseconds wait{0};
  std::string reason{};
  std::string detail{};
  std::optional<Error> refusal{};

  [[nodiscard]] static Admission go() { return {}; }
  [[nodiscard]] static Admission after(std::chrono::milliseconds wait, std::string reason,
                                       std::string detail = {}) {
    return {wait, std::move(reason), std::move(detail), std::nullopt};
  }
  [[nodiscard]] static Admission refuse(Error error) { return {{}, {}, {}, std::move(error)}; }
};

// A service's rate-limit rules around the loop. admit() is asked before each
// attempt, and again after each wait it asked for; record() is told the
// result of every attempt that admit() let go, exactly once (a Cancelled
// failure when the attempt was stopped before it was sent), and may refine
// the loop's classification of it (a throttled answer that came as a 200,
// the wait a body gives). What record() returns is the detail of the wait
// that may follow that answer (empty: the loop describes the outcome). Both
// are called without the loop holding a lock; a limiter shared by threads
// guards its own state.
class Limiter {
 public:
  virtual ~Limiter() = default;
  [[nodiscard]] virtual Admission admit(const Request& request) = 0;
  virtual std::string record(const Request& request,
                             const std::expected<Response, TransportFailure>& result,
                             Outcome& outcome) = 0;
};

struct RetryOptions {
  RetryPolicy policy{};
  // Classify a 2xx whose body is not JSON as BadAnswer.
  bool expects_json = false;
  // The service's limiter; absent: every attempt goes at once.
  Limiter* limiter = nullptr;
  // A stop requested here ends any wait at once and the exchange in flight
  // as soon as the transport can (it becomes the request's cancel token);
  // nothing new starts and the result is a Cancelled failure.
  std::stop_token stop{};
  // Told of each wait before it is taken (progress displays show it as it
  // happens), on the sending thread.
  std::function<void(const Wait&)> on_wait{};
};

struct RetriedExchange {
  // The last attempt's result and its classification.
  std::expected<Response, TransportFailure> result;
  Outcome outcome;
  int attempts = 0;
  // The waits counted against the policy's budget.
  std::chrono::milliseconds waited{0};
  // Why the loop stopped without a success; absent after a success.
  std::optional<GiveUpReason> gave_up{};
  // The limiter refused to send; `result` then holds no answer.
  std::optional<Error> refusal{};
  // The request's idempotency (net::idempotency_of), for its error.
  Idempotency idempotency = Idempotency::Idempotent;

  // An answer the loop took as a success; never a limiter's refusal.
  [[nodiscard]] bool succeeded() const noexcept {
    return !refusal && outcome.kind == OutcomeKind::Success;
  }
  [[nodiscard]] bool cancelled() const noexcept {
    return outcome.failure == FailureKind::Cancelled;
  }
};

// Sends `request` until it succeeds or decide_retry gives up (with the
// request's idempotency, net::idempotency_of), waiting through `clock`
// between attempts and for the limiter. A stop requested through
// options.stop (or the request's own cancel token) ends a wait at once and
// starts nothing new, with a Cancelled failure as the result; so does an
// idempotent request whose answer came in after the stop was asked for. A
// request that is not idempotent and succeeded is reported as the success
// it was, stop or not: the server carried it out.
[[nodiscard]] RetriedExchange send_with_retries(Transport& transport, const Request& request,
                                                const RetryOptions& options, Clock& clock,
                                                const RandomSource& random);

// The error of an exchange that did not succeed, the one conversion every
// sender makes (each then words the message its own way and adds its
// service's reason):
//   - a limiter's refusal: that error as the limiter made it;
//   - the caller's stop: Cancelled ("<what>: cancelled", failure Cancelled);
//   - no answer: Transport with the failure's kind and "<what>: no answer:
//     <the failure's message>"; but OutcomeUnknown for a request that is not
//     idempotent when the failure came after it may have reached the
//     service (TimedOut, ProtocolError, BodyTooLarge);
//   - an answer: the outcome's code (net::code_of), status and server wait,
//     with "<what>: HTTP <status>".
// `attempts` is the exchange's (a refusal keeps its own). Called on a
// success it gives BadAnswer ("<what>: no error").
[[nodiscard]] Error error_of(const RetriedExchange& exchange, std::string_view what);

// "HTTP 429", "HTTP 503", or the failure's kind ("connect_failed"): what an
// outcome was, for a wait's detail.
[[nodiscard]] std::string describe(const Outcome& outcome);

}  // namespace integrations::net
