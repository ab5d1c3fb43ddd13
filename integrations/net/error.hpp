// The one error of every service call of the sending layer: a code that
// callers switch on, the last status, a message for people, the wait the
// server asked for, the failure of an exchange that had no answer, and a
// service's own reason where the code is too coarse.
//
//   auto orders = shop.orders();
//   if (!orders) {
//     const net::Error& error = orders.error();
//     switch (error.code) {
//       case net::ErrorCode::Throttled: retry_later(error.server_wait); break;
//       case net::ErrorCode::Cancelled: return;            // the caller's own stop
//       default: report(error.message);                     // never holds a secret
//     }
//     if (error.reason == shopify::rest_service::reasons::SHOP_FROZEN) ...
//   }
//
// Codes:
//   InvalidArgument  an argument that cannot be sent; nothing was sent
//   Unauthorized     the credential is missing, refused or revoked
//   Forbidden        the credential lacks a permission (a scope, an access)
//   NotFound         what was asked for does not exist
//   Conflict         the target changed under the request (an upload's sha)
//   Rejected         the service refused the request for another reason
//                    (another 4xx, a GraphQL error, a frozen or locked shop)
//   Throttled        a rate limit outlasted the wait budget
//   Unavailable      the service answered 5xx after the retries
//   BadAnswer        an answer that does not read as expected, or a paging loop
//   Transport        no answer: the exchange failed (see `failure`)
//   OutcomeUnknown   a request that is not idempotent got no answer after it
//                    may have reached the service (a time-out, a broken
//                    connection): it may have been carried out; check before
//                    sending it again
//   Cancelled        the caller asked to stop (Options::stop)
//   LocalFailure     something on this machine failed (a file could not be written)
//
// The message is written by the library from what was asked and what the
// service said; a service's access token is removed from it should an answer
// echo it. The reason is a short stable name ("shop_frozen", "missing_scope",
// "invalid_request_limit", "not_an_image", ...) documented by each service;
// empty when the code says it all.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "integrations/core/text.hpp"
#include "integrations/net/http.hpp"
#include "integrations/net/outcome.hpp"

namespace integrations::net {

enum class ErrorCode {
  InvalidArgument,
  Unauthorized,
  Forbidden,
  NotFound,
  Conflict,
  Rejected,
  Throttled,
  Unavailable,
  BadAnswer,
  Transport,
  Cancelled,
  LocalFailure,
  OutcomeUnknown,
};

// "invalid_argument", "unauthorized", "forbidden", "not_found", "conflict",
// "rejected", "throttled", "unavailable", "bad_answer", "transport",
// "cancelled", "local_failure", "outcome_unknown".
[[nodiscard]] std::string_view error_code_name(ErrorCode code) noexcept;
std::ostream& operator<<(std::ostream& out, ErrorCode code);

struct Error {
  ErrorCode code = ErrorCode::BadAnswer;
  // The last answer's status; 0 when there was none.
  int status = 0;
  // For people; never holds a secret.
  std::string message{};
  // The wait the server asked for (Throttled, and a Retry-After elsewhere).
  std::optional<std::chrono::milliseconds> server_wait{};
  // When the service said its limit resets (a rate limit's reset time).
  std::optional<std::chrono::system_clock::time_point> resets_at{};
  // Transport (and Cancelled during an exchange): why no answer came.
  std::optional<FailureKind> failure{};
  // The service's own name for the cause where the code is too coarse.
  std::string reason{};
  // Forbidden for want of a permission: the scope the request needs, when
  // the service named it ("read:project"); empty otherwise.
  std::string needed_scope{};
  // How often the failing request was sent.
  int attempts = 0;
  // A list read: the pages read completely before the failure.
  std::size_t pages_read = 0;

  [[nodiscard]] static Error make(ErrorCode code, std::string message, int status = 0) {
    Error error;
    error.code = code;
    error.status = status;
    error.message = std::move(message);
    return error;
  }

  friend bool operator==(const Error&, const Error&) = default;
  // Error{throttled, status: 429, "...", server_wait: 2000ms, reason: "...", attempts: 4}
  friend std::ostream& operator<<(std::ostream& out, const Error& error);
};

// The code of an exchange's outcome: Success has none (BadAnswer is given),
// a transport failure is Transport, or Cancelled for FailureKind::Cancelled.
[[nodiscard]] ErrorCode code_of(const Outcome& outcome) noexcept;

// The error of an outcome that is not a success, with its code, status,
// server wait and failure kind set and `message` as given. A whole exchange
// of the retry loop is turned into its error by net::error_of(exchange,
// what) (retry.hpp), which builds on this.
[[nodiscard]] Error error_of(const Outcome& outcome, std::string message);

// The error of a call stopped by its caller.
[[nodiscard]] Error cancelled_error(std::string_view what);

// `text` with every occurrence of `secret` replaced by "<redacted>"
// (core::text::without_secret; a service cleans its messages of its token
// with it).
using core::text::without_secret;

}  // namespace integrations::net
