/*
 * Maps classified exchange outcomes and error codes to the sending layer's Error values and
 * renders them for logs. error_of builds on code_of, which turns each OutcomeKind into an
 * ErrorCode: a transport failure becomes Cancelled or Transport by its FailureKind, and a leftover
 * 4xx bad answer becomes Rejected. The Error printer always writes code, status, message and
 * attempts, and each other field only when it is set.
 */
#include "integrations/net/error.hpp"

#include "integrations/core/text.hpp"

namespace integrations::net {

std::string_view error_code_name(ErrorCode code) noexcept {
  switch (code) {
    case ErrorCode::InvalidArgument:
      return "invalid_argument";
    case ErrorCode::Unauthorized:
      return "unauthorized";
    case ErrorCode::Forbidden:
      return "forbidden";
    case ErrorCode::NotFound:
      return "not_found";
    case ErrorCode::Conflict:
      return "conflict";
    case ErrorCode::Rejected:
      return "rejected";
    case ErrorCode::Throttled:
      return "throttled";
    case ErrorCode::Unavailable:
      return "unavailable";
    case ErrorCode::BadAnswer:
      return "bad_answer";
    case ErrorCode::Transport:
      return "transport";
    case ErrorCode::Cancelled:
      return "cancelled";
    case ErrorCode::LocalFailure:
      return "local_failure";
    case ErrorCode::OutcomeUnknown:
      return "outcome_unknown";
  }
  // Reached only for a value outside the named enumerators, since the switch returns for each of
  // them.
  return "bad_answer";
}

std::ostream& operator<<(std::ostream& out, ErrorCode code) { return out << error_code_name(code); }

std::ostream& operator<<(std::ostream& out, const Error& error) {
  out << "Error{" << error.code << ", status: " << error.status << ", "
      << core::text::quoted(error.message);
  if (error.server_wait) out << ", server_wait: " << error.server_wait->count() << "ms";
  if (error.resets_at) {
    out << ", resets_at: "
        << std::chrono::floor<std::chrono::seconds>(*error.resets_at).time_since_epoch().count();
  }
  if (error.failure) out << ", failure: " << *error.failure;
  if (!error.reason.empty()) out << ", reason: " << error.reason;
  if (!error.needed_scope.empty()) out << ", needed_scope: " << error.needed_scope;
  out << ", attempts: " << error.attempts;
  // Zero pages is left out, while attempts is printed even when zero.
  if (error.pages_read != 0) out << ", pages_read: " << error.pages_read;
  return out << '}';
}

ErrorCode code_of(const Outcome& outcome) noexcept {
  switch (outcome.kind) {
    case OutcomeKind::Unauthorized:
      return ErrorCode::Unauthorized;
    case OutcomeKind::Forbidden:
      return ErrorCode::Forbidden;
    case OutcomeKind::NotFound:
      return ErrorCode::NotFound;
    case OutcomeKind::Throttled:
      return ErrorCode::Throttled;
    case OutcomeKind::Unavailable:
      return ErrorCode::Unavailable;
    case OutcomeKind::TransportFailure:
      // Only FailureKind::Cancelled becomes Cancelled; TimedOut, ConnectFailed and the rest all
      // become Transport.
      return outcome.failure == FailureKind::Cancelled ? ErrorCode::Cancelled
                                                       : ErrorCode::Transport;
    case OutcomeKind::BadAnswer:
      // Another 4xx is the service refusing the request; anything else
      // (1xx, 3xx, a 2xx that does not read) is an answer we cannot use.
      if (outcome.status >= 400 && outcome.status <= 499) return ErrorCode::Rejected;
      return ErrorCode::BadAnswer;
    case OutcomeKind::Success:
      // Success has no error; BadAnswer is returned so that the function still yields a code.
      return ErrorCode::BadAnswer;
  }
  return ErrorCode::BadAnswer;
}

Error error_of(const Outcome& outcome, std::string message) {
  // A transport failure has status 0, so the error's status is 0 as well.
  Error error = Error::make(code_of(outcome), std::move(message), outcome.status);
  error.server_wait = outcome.server_wait;
  // Only server_wait and failure are copied; resets_at, reason, needed_scope, attempts and
  // pages_read keep their defaults for the caller to fill.
  error.failure = outcome.failure;
  return error;
}

Error cancelled_error(std::string_view what) {
  // With what = "list orders", the message is "list orders: cancelled" and the status is 0.
  Error error = Error::make(ErrorCode::Cancelled, std::string(what) + ": cancelled");
  error.failure = FailureKind::Cancelled;
  return error;
}

}  // namespace integrations::net
