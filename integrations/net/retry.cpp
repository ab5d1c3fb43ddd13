#include "integrations/net/retry.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

namespace integrations::net {
namespace {

using std::chrono::milliseconds;

enum class Permission { Retry, NotRetryable, NotSafeToRepeat };

Permission may_retry(const Outcome& outcome, Idempotency idempotency) noexcept {
  const bool idempotent = idempotency == Idempotency::Idempotent;
  switch (outcome.kind) {
    case OutcomeKind::Throttled:
      return Permission::Retry;
    case OutcomeKind::Unavailable:
      if (idempotent || (outcome.status == 503 && outcome.server_wait)) return Permission::Retry;
      return Permission::NotSafeToRepeat;
    case OutcomeKind::TransportFailure:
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

milliseconds backoff(const RetryPolicy& policy, int attempts_made, double jitter) {
  milliseconds base = std::max(policy.initial_backoff, milliseconds::zero());
  for (int step = 1; step < attempts_made && base < policy.max_backoff; ++step) base *= 2;
  base = std::min(base, policy.max_backoff);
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

std::ostream& operator<<(std::ostream& out, const RetryDecision& decision) {
  if (decision.retry_after) return out << "Retry(" << decision.retry_after->count() << "ms)";
  return out << "GiveUp(" << decision.give_up.value_or(GiveUpReason::NotRetryable) << ')';
}

RetryDecision decide_retry(const RetryPolicy& policy, const RetryState& state,
                           const Outcome& outcome, Idempotency idempotency,
                           std::optional<milliseconds> body_wait, double jitter) {
  switch (may_retry(outcome, idempotency)) {
    case Permission::NotRetryable:
      return RetryDecision::stop(GiveUpReason::NotRetryable);
    case Permission::NotSafeToRepeat:
      return RetryDecision::stop(GiveUpReason::NotSafeToRepeat);
    case Permission::Retry:
      break;
  }
  if (state.attempts_made >= policy.max_attempts) {
    return RetryDecision::stop(GiveUpReason::AttemptsExhausted);
  }
  const milliseconds remaining =
      std::max(policy.max_total_wait - state.waited, milliseconds::zero());
  const auto server_wait = body_wait ? body_wait : outcome.server_wait;
  if (server_wait) {
    const milliseconds wait = std::max(*server_wait, milliseconds::zero());
    if (wait > remaining) return RetryDecision::stop(GiveUpReason::WaitBudgetExhausted);
    return RetryDecision::retry(wait);
  }
  const milliseconds wait = backoff(policy, state.attempts_made, jitter);
  if (remaining == milliseconds::zero() && wait > milliseconds::zero()) {
    return RetryDecision::stop(GiveUpReason::WaitBudgetExhausted);
  }
  return RetryDecision::retry(std::min(wait, remaining));
}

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

RetriedExchange send_with_retries(Transport& transport, const Request& request,
                                  const RetryOptions& options, Clock& clock,
                                  const RandomSource& random) {
  RetriedExchange exchange{.result = std::unexpected(TransportFailure{}), .outcome = {}};
  // Bounded by max_attempts: every pass either returns or counts an attempt.
  while (true) {
    exchange.result = transport.send(request);
    ++exchange.attempts;
    exchange.outcome = classify(exchange.result, clock.now(), options.expects_json);
    if (exchange.outcome.kind == OutcomeKind::Success) return exchange;

    std::optional<milliseconds> body_wait;
    if (exchange.result && options.body_wait) body_wait = options.body_wait(*exchange.result);
    const double jitter = random ? random() : 0.5;
    const auto decision =
        decide_retry(options.policy, {exchange.attempts, exchange.waited}, exchange.outcome,
                     idempotency_of(request), body_wait, jitter);
    if (!decision.retries()) {
      exchange.gave_up = decision.give_up;
      return exchange;
    }
    if (options.on_wait) options.on_wait(exchange.outcome, *decision.retry_after);
    clock.sleep_for(*decision.retry_after, request.cancel);
    exchange.waited += *decision.retry_after;
    if (request.cancel.stop_requested()) {
      exchange.result = std::unexpected(
          TransportFailure{FailureKind::Cancelled, "cancelled while waiting to retry"});
      exchange.outcome = classify(exchange.result, clock.now());
      exchange.gave_up = GiveUpReason::NotRetryable;
      return exchange;
    }
  }
}

}  // namespace integrations::net
