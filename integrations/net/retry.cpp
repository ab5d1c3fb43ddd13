/*
 * Decides whether and when to repeat an HTTP exchange, and carries the retries out. may_retry
 * sorts an Outcome by whether the request's idempotency allows repeating it, and backoff gives a
 * doubling wait with optional jitter. decide_retry weighs both against the RetryPolicy's attempt
 * and wait budgets. send_with_retries loops through a stop check, admission by the optional
 * limiter, sending, classifying and the limiter's record, then asks decide_retry and sleeps on the
 * Clock with the request's stop token. error_of turns a finished RetriedExchange into an Error.
 */
#include "integrations/net/retry.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

namespace integrations::net {
namespace {

using std::chrono::milliseconds;

// NotSafeToRepeat is kept apart from NotRetryable, so decide_retry can report a refusal that comes
// only from the request not being idempotent.
enum class Permission { Retry, NotRetryable, NotSafeToRepeat };

// Transport failures are refused outright when the policy turns them off. A throttled answer is
// always repeatable. A 5xx is repeatable only for an idempotent request, or for a 503 that named a
// wait. TimedOut and ProtocolError are repeatable only when idempotent, and ConnectFailed always
// is.
Permission may_retry(const Outcome& outcome, Idempotency idempotency,
                     bool retry_failures) noexcept {
  const bool idempotent = idempotency == Idempotency::Idempotent;
  if (outcome.kind == OutcomeKind::TransportFailure && !retry_failures) {
    return Permission::NotRetryable;
  }
  switch (outcome.kind) {
    case OutcomeKind::Throttled:
      return Permission::Retry;
    case OutcomeKind::Unavailable:
      if (idempotent || (outcome.status == 503 && outcome.server_wait)) return Permission::Retry;
      return Permission::NotSafeToRepeat;
    case OutcomeKind::TransportFailure:
      // A failure outcome without a kind is treated as a protocol error.
      switch (outcome.failure.value_or(FailureKind::ProtocolError)) {
        case FailureKind::ConnectFailed:
          return Permission::Retry;
        case FailureKind::TimedOut:
        case FailureKind::ProtocolError:
          return idempotent ? Permission::Retry : Permission::NotSafeToRepeat;
        case FailureKind::TlsRefused:
        case FailureKind::BodyTooLarge:
        case FailureKind::Cancelled:
          return Permission::NotRetryable;
      }
      return Permission::NotRetryable;
    case OutcomeKind::Success:
    case OutcomeKind::Unauthorized:
    case OutcomeKind::Forbidden:
    case OutcomeKind::NotFound:
    case OutcomeKind::BadAnswer:
      return Permission::NotRetryable;
  }
  return Permission::NotRetryable;
}

// The base starts at initial_backoff, floored at zero, and doubles once per attempt after the
// first, stopping once it reaches max_backoff; it is then capped there. For example, initial 100
// ms, max 1 s and 4 attempts give 100, 200, 400, 800 ms.
milliseconds backoff(const RetryPolicy& policy, int attempts_made, double jitter) {
  milliseconds base = std::max(policy.initial_backoff, milliseconds::zero());
  for (int step = 1; step < attempts_made && base < policy.max_backoff; ++step) base *= 2;
  base = std::min(base, policy.max_backoff);
  if (!policy.jitter) return base;
  // The lower half of the base is fixed and the rest is spread by jitter, clamped to [0, 1]. For
  // base 800 ms and jitter 0.5 the wait is 400 + 200 = 600 ms. Writing base - base/2 keeps an odd
  // millisecond: 801 gives 401.
  const double spread = static_cast<double>(base.count()) / 2.0 * std::clamp(jitter, 0.0, 1.0);
  return base - base / 2 + milliseconds(static_cast<milliseconds::rep>(spread));
}

}  // namespace

std::string_view give_up_reason_name(GiveUpReason reason) noexcept {
  switch (reason) {
    case GiveUpReason::NotRetryable:
      return "not_retryable";
    case GiveUpReason::NotSafeToRepeat:
      return "not_safe_to_repeat";
    case GiveUpReason::AttemptsExhausted:
      return "attempts_exhausted";
    case GiveUpReason::WaitBudgetExhausted:
      return "wait_budget_exhausted";
  }
  return "not_retryable";
}

std::ostream& operator<<(std::ostream& out, GiveUpReason reason) {
  return out << give_up_reason_name(reason);
}

// A decision with no wait prints as a give-up, and its reason defaults to NotRetryable when none
// is set.
std::ostream& operator<<(std::ostream& out, const RetryDecision& decision) {
  if (decision.retry_after) return out << "Retry(" << decision.retry_after->count() << "ms)";
  return out << "GiveUp(" << decision.give_up.value_or(GiveUpReason::NotRetryable) << ')';
}

// Permission is checked first, so no budget can turn a non-repeatable outcome into a retry. With
// max_throttled_attempts set, throttled answers are limited on their own, and the other budgets
// see only the rest. Without it, a throttled answer spends the shared budgets like any other.
RetryDecision decide_retry(const RetryPolicy& policy, const RetryState& state,
                           const Outcome& outcome, Idempotency idempotency, double jitter) {
  switch (may_retry(outcome, idempotency, policy.retry_failures)) {
    case Permission::NotRetryable:
      return RetryDecision::stop(GiveUpReason::NotRetryable);
    case Permission::NotSafeToRepeat:
      return RetryDecision::stop(GiveUpReason::NotSafeToRepeat);
    case Permission::Retry:
      break;
  }
  const bool apart = policy.max_throttled_attempts.has_value();
  if (apart && outcome.kind == OutcomeKind::Throttled) {
    // Counted apart: the attempts that ended throttled, and each wait alone.
    if (state.throttled >= *policy.max_throttled_attempts) {
      return RetryDecision::stop(GiveUpReason::AttemptsExhausted);
    }
    // A negative server wait reads as zero. Without a server wait, backoff is indexed by the
    // throttled count. Each wait is checked alone against max_throttled_wait, not summed.
    const milliseconds wait = outcome.server_wait
                                  ? std::max(*outcome.server_wait, milliseconds::zero())
                                  : backoff(policy, state.throttled, jitter);
    if (wait > policy.max_throttled_wait) {
      return RetryDecision::stop(GiveUpReason::WaitBudgetExhausted);
    }
    return RetryDecision::retry(wait);
  }
  const int counted = apart ? state.attempts_made - state.throttled : state.attempts_made;
  // With max_attempts 3, the third counted attempt gives up, leaving two retries.
  if (counted >= policy.max_attempts) {
    return RetryDecision::stop(GiveUpReason::AttemptsExhausted);
  }
  const milliseconds remaining =
      std::max(policy.max_total_wait - state.waited, milliseconds::zero());
  // A server's wait is never shortened to fit: one longer than the remaining budget gives up.
  if (outcome.server_wait) {
    const milliseconds wait = std::max(*outcome.server_wait, milliseconds::zero());
    if (wait > remaining) return RetryDecision::stop(GiveUpReason::WaitBudgetExhausted);
    return RetryDecision::retry(wait);
  }
  // The computed backoff, by contrast, is cut to fit: with 300 ms left and an 800 ms backoff, the
  // retry waits 300 ms. The call gives up only when nothing is left and the wait is positive.
  // max(counted, 1) keeps backoff's attempt count at least 1.
  const milliseconds wait = backoff(policy, std::max(counted, 1), jitter);
  if (remaining == milliseconds::zero() && wait > milliseconds::zero()) {
    return RetryDecision::stop(GiveUpReason::WaitBudgetExhausted);
  }
  return RetryDecision::retry(std::min(wait, remaining));
}

// Every copy of the returned function shares one engine, seeded once from random_device through
// the shared_ptr. The mutex serialises draws from concurrent callers, and each draw is uniform in
// [0, 1).
RandomSource shared_random_source() {
  struct Source {
    std::mutex mutex;
    std::mt19937_64 engine{std::random_device{}()};
  };
  return [source = std::make_shared<Source>()] {
    const std::lock_guard lock(source->mutex);
    return std::uniform_real_distribution<double>(0.0, 1.0)(source->engine);
  };
}

// Used as a retry wait's detail when the limiter gave none: the HTTP status if an answer came,
// otherwise the failure kind, otherwise the outcome kind.
std::string describe(const Outcome& outcome) {
  if (outcome.status != 0) return "HTTP " + std::to_string(outcome.status);
  if (outcome.failure) return std::string(failure_kind_name(*outcome.failure));
  return std::string(outcome_kind_name(outcome.kind));
}

std::ostream& operator<<(std::ostream& out, const Wait& wait) {
  out << "Wait{" << wait.reason << ", " << wait.duration.count() << "ms";
  if (!wait.detail.empty()) out << ", \"" << wait.detail << '"';
  return out << '}';
}

namespace {

// A limiter's waits before one attempt end: every wait moves the clock past
// what held the request back, so a handful of passes is always enough. The
// bound only guards against a limiter or a clock that does not move.
constexpr int MAX_ADMISSION_PASSES = 64;

// The result is replaced by a Cancelled failure and reclassified, so the outcome becomes a
// TransportFailure with status 0, and any answer that arrived is dropped.
void mark_cancelled(RetriedExchange& exchange, std::string message, Clock& clock) {
  exchange.result = std::unexpected(TransportFailure{FailureKind::Cancelled, std::move(message)});
  exchange.outcome = classify(exchange.result, clock.now());
  exchange.gave_up = GiveUpReason::NotRetryable;
}

}  // namespace

RetriedExchange send_with_retries(Transport& transport, const Request& request,
                                  const RetryOptions& options, Clock& clock,
                                  const RandomSource& random) {
  // The placeholder failure is still held only when a limiter refusal returns before any send;
  // error_of checks the refusal first.
  RetriedExchange exchange{.result = std::unexpected(TransportFailure{}), .outcome = {}};
  exchange.idempotency = idempotency_of(request);
  // The caller's stop reaches the transport as the request's cancel token.
  Request sent = request;
  // A cancel token already on the request wins; the caller's stop is used only when the request
  // has none.
  if (options.stop.stop_possible() && !sent.cancel.stop_possible()) sent.cancel = options.stop;
  const std::stop_token& stop = sent.cancel;
  // Every wait, whether for admission or for a retry, is announced through on_wait before the
  // sleep, and the sleep gets the stop token.
  const auto take = [&](const Wait& wait) {
    if (options.on_wait) options.on_wait(wait);
    clock.sleep_for(wait.duration, stop);
  };
  int throttled = 0;
  // Bounded by the policy's attempts: every pass either returns or counts an attempt.
  while (true) {
    if (stop.stop_requested()) {
      mark_cancelled(exchange, "cancelled before sending", clock);
      return exchange;
    }
    if (options.limiter != nullptr) {
      bool admitted = false;
      // The limiter is asked until it admits with a wait of zero or less, sleeping through each
      // positive wait in between. A refusal ends the call without sending and without counting an
      // attempt.
      for (int pass = 0; pass < MAX_ADMISSION_PASSES && !admitted; ++pass) {
        Admission admission = options.limiter->admit(sent);
        if (admission.refusal) {
          exchange.refusal = std::move(admission.refusal);
          exchange.gave_up = GiveUpReason::NotRetryable;
          return exchange;
        }
        if (admission.wait <= milliseconds::zero()) {
          admitted = true;
          break;
        }
        take({admission.wait, std::move(admission.reason), std::move(admission.detail)});
        if (stop.stop_requested()) {
          mark_cancelled(exchange, "cancelled while waiting for the rate limit", clock);
          return exchange;
        }
      }
      if (!admitted) {
        exchange.refusal =
            Error::make(ErrorCode::Throttled, "not sent: the rate limit's waits did not end");
        exchange.gave_up = GiveUpReason::NotRetryable;
        return exchange;
      }
    }
    if (stop.stop_requested()) {
      // Admitted but never sent: the limiter hears of it all the same.
      mark_cancelled(exchange, "cancelled before sending", clock);
      if (options.limiter != nullptr) {
        (void)options.limiter->record(sent, exchange.result, exchange.outcome);
      }
      return exchange;
    }
    exchange.result = transport.send(sent);
    ++exchange.attempts;
    // Each send counts as an attempt. The outcome is classified against the clock's current time,
    // so a Retry-After date becomes a wait.
    exchange.outcome = classify(exchange.result, clock.now(), options.expects_json);
    std::string detail;
    if (options.limiter != nullptr) {
      detail = options.limiter->record(sent, exchange.result, exchange.outcome);
    }
    if (exchange.outcome.kind == OutcomeKind::Success) {
      // A read whose answer came in while a stop was asked for ends as
      // Cancelled like the rest of the call; a write that succeeded is
      // reported as done, since the service carried it out.
      if (stop.stop_requested() && idempotency_of(sent) == Idempotency::Idempotent) {
        mark_cancelled(exchange, "cancelled during the exchange", clock);
      }
      return exchange;
    }
    // Once a stop is asked for, a non-success answer is not retried; it ends as Cancelled.
    if (stop.stop_requested() || exchange.cancelled()) {
      mark_cancelled(exchange, "cancelled during the exchange", clock);
      return exchange;
    }

    // The counter is raised before decide_retry, so the state it sees includes this answer.
    // Without a random source, jitter is the midpoint 0.5.
    if (exchange.outcome.kind == OutcomeKind::Throttled) ++throttled;
    const double jitter = random ? random() : 0.5;
    const auto decision = decide_retry(options.policy, {exchange.attempts, exchange.waited, throttled},
                                       exchange.outcome, idempotency_of(sent), jitter);
    if (!decision.retries()) {
      exchange.gave_up = decision.give_up;
      return exchange;
    }
    const bool server_asked = exchange.outcome.kind == OutcomeKind::Throttled;
    if (detail.empty()) detail = describe(exchange.outcome);
    take({*decision.retry_after, server_asked ? "throttled" : "retry", std::move(detail)});
    // Throttled waits stay out of `waited` only when they have their own limit, since decide_retry
    // then checks each one alone. Every other wait spends max_total_wait.
    if (!(server_asked && options.policy.max_throttled_attempts)) {
      exchange.waited += *decision.retry_after;
    }
    if (stop.stop_requested()) {
      mark_cancelled(exchange, "cancelled while waiting to retry", clock);
      return exchange;
    }
  }
}

// A limiter's refusal is returned as is, without an attempt count. A TimedOut, ProtocolError or
// BodyTooLarge failure on a non-idempotent request becomes OutcomeUnknown, since the service may
// have acted on it. A success yields BadAnswer with "no error", and any other answer goes to the
// Outcome overload.
Error error_of(const RetriedExchange& exchange, std::string_view what) {
  if (exchange.refusal) return *exchange.refusal;
  Error error;
  if (exchange.cancelled()) {
    error = cancelled_error(what);
  } else if (!exchange.result) {
    const TransportFailure& failure = exchange.result.error();
    const bool may_have_acted = failure.kind == FailureKind::TimedOut ||
                                failure.kind == FailureKind::ProtocolError ||
                                failure.kind == FailureKind::BodyTooLarge;
    const bool unknown = may_have_acted && exchange.idempotency == Idempotency::NotIdempotent;
    error = Error::make(unknown ? ErrorCode::OutcomeUnknown : ErrorCode::Transport,
                        std::string(what) + ": no answer: " + failure.message);
    error.failure = failure.kind;
  } else if (exchange.succeeded()) {
    error = Error::make(ErrorCode::BadAnswer, std::string(what) + ": no error",
                        exchange.outcome.status);
  } else {
    error = error_of(exchange.outcome,
                     std::string(what) + ": HTTP " + std::to_string(exchange.outcome.status));
  }
  error.attempts = exchange.attempts;
  return error;
}

}  // namespace integrations::net
