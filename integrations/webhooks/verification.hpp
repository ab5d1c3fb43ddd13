// Checks that a webhook delivery comes from the service it claims, over the
// exact bytes received, and names the event it carries.
//
//   auto verifier = Verifier::create(Service::Shopify, secret);   // refused when secret is empty
//   auto delivery = verifier->verify(headers, body, std::chrono::system_clock::now());
//   if (!delivery) return http_status(delivery.error());           // 401, 400 or 413
//   delivery->topic;   // "orders/create"
//   delivery->id;      // the event's id, for duplicate_window
//
// What each service sends (shopify.dev/docs/apps/build/webhooks/delivery-structure
// and .../webhooks/ignore-duplicates; docs.github.com/en/webhooks/webhook-events-and-payloads
// and .../webhooks/using-webhooks/validating-webhook-deliveries):
//   Shopify  X-Shopify-Hmac-Sha256   base64 of the HMAC-SHA256 of the body under the app's secret
//            X-Shopify-Topic         "orders/create", ...
//            X-Shopify-Event-Id      the same for every delivery of one event (several
//                                    subscriptions to one topic, and retries)
//            X-Shopify-Webhook-Id    the same for every retry of one delivery
//            X-Shopify-Triggered-At  when the event happened, an RFC 3339 time
//            (X-Shopify-Shop-Domain and X-Shopify-API-Version are not needed here)
//   GitHub   X-Hub-Signature-256     "sha256=" and the hex HMAC-SHA256 of the body
//            X-GitHub-Event          "issues", "projects_v2_item", ...
//            X-GitHub-Delivery       a GUID, unique per delivery
// Header names are matched without regard to case (the caller's lookup does it).
//
// The checks, in order, and what a failure gives:
//   1. the body is at most Options::max_body bytes             TooLarge (413)
//   2. the signature header is present                          MissingSignature (401)
//   3. it has the service's form (base64 of 32 bytes; "sha256="
//      and 64 hex digits of either case)                        MalformedSignature (401)
//   4. it equals the HMAC of the body, compared in constant time WrongSignature (401)
//   5. the topic and id headers are present, 1 to 256 bytes of
//      visible ASCII                                            MissingHeader / MalformedHeader (400)
//   6. Shopify only: X-Shopify-Triggered-At is an RFC 3339 time
//      (MalformedHeader, 400) no further than Options::tolerance
//      from `now`, in the past or the future                    Stale (401)
// Nothing else in the request is read before the signature holds.
//
// The id: Shopify's X-Shopify-Event-Id, or X-Shopify-Webhook-Id when a
// delivery has no event id; GitHub's X-GitHub-Delivery.
//
// What the signature does not cover: the headers. X-Shopify-Triggered-At
// bounds how late a retried delivery is still taken, but a replay whose
// headers were rewritten passes the time check; what stops a replay is the
// duplicate window, whose time span should be at least the tolerance.
//
// The secret never appears in a rendering or a message. A Verifier is
// immutable and may be used by several threads at once.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace integrations::webhooks::verification {

enum class Service { Shopify, Github };

// "shopify", "github".
[[nodiscard]] std::string_view service_name(Service service) noexcept;

// Why a delivery is refused.
enum class Refusal {
  NotServed,           // no secret is set for the service (a receiver's refusal)
  TooLarge,            // the body is over the cap
  MissingSignature,    // no signature header, or an empty one
  MalformedSignature,  // a signature header not of the service's form
  WrongSignature,      // a well-formed signature that does not match the body
  Stale,               // a Shopify event triggered further from now than the tolerance
  MissingHeader,       // a signed delivery without its topic or id
  MalformedHeader,     // a topic, id or time that is not of its form
  BadBody,             // a signed body that is not JSON (from the payload readers)
};

// The HTTP status a receiver answers a refusal with: NotServed 404,
// TooLarge 413, the signature refusals and Stale 401, the others 400.
[[nodiscard]] int http_status(Refusal refusal) noexcept;
// "not served", "too large", "missing signature", "malformed signature",
// "wrong signature", "stale", "missing header", "malformed header", "bad body".
[[nodiscard]] std::string_view refusal_name(Refusal refusal) noexcept;
std::ostream& operator<<(std::ostream& out, Refusal refusal);

// The value of the request header `name` (matched without regard to case),
// absent when the request has none.
using HeaderLookup = std::function<std::optional<std::string_view>(std::string_view name)>;

// A delivery that passed every check.
struct Delivery {
  Service service = Service::Shopify;
  std::string topic{};  // X-Shopify-Topic or X-GitHub-Event, as sent
  std::string id{};     // see above
  // X-Shopify-Triggered-At; absent for GitHub.
  std::optional<std::chrono::system_clock::time_point> triggered_at{};

  friend bool operator==(const Delivery&, const Delivery&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Delivery& delivery);
};

struct Options {
  // How far X-Shopify-Triggered-At may lie from the receiver's clock.
  std::chrono::seconds tolerance{std::chrono::minutes(5)};
  // The largest body taken: GitHub's own cap on a payload, 25 MB.
  std::size_t max_body = std::size_t{25} * 1024 * 1024;

  friend bool operator==(const Options&, const Options&) = default;
};

class Verifier {
 public:
  // A verifier for `service` with the signing secret `secret`, kept as
  // given. An empty secret is refused here, before any delivery, with a
  // message naming the service (never the secret); so is a negative tolerance.
  [[nodiscard]] static std::expected<Verifier, std::string> create(Service service,
                                                                   std::string secret,
                                                                   Options options = {});

  [[nodiscard]] std::expected<Delivery, Refusal> verify(
      const HeaderLookup& headers, std::string_view body,
      std::chrono::system_clock::time_point now) const;

  [[nodiscard]] Service service() const noexcept { return service_; }
  [[nodiscard]] const Options& options() const noexcept { return options_; }

  // Verifier{service: shopify, secret: <redacted>, tolerance: 300s, max_body: 26214400}
  friend std::ostream& operator<<(std::ostream& out, const Verifier& verifier);

 private:
  Verifier(Service service, std::string secret, Options options)
      : service_(service), secret_(std::move(secret)), options_(options) {}

  Service service_;
  std::string secret_;
  Options options_;
};

using Digest = std::array<std::uint8_t, 32>;

// The digest in an X-Shopify-Hmac-Sha256 value: strict base64 (see
// core/base64.hpp) of exactly 32 bytes. Absent for anything else.
[[nodiscard]] std::optional<Digest> parse_shopify_signature(std::string_view header);
// The digest in an X-Hub-Signature-256 value: "sha256=" followed by exactly
// 64 hex digits, of either case. Absent for anything else (no white space).
[[nodiscard]] std::optional<Digest> parse_github_signature(std::string_view header);
// An RFC 3339 time: "YYYY-MM-DDTHH:MM:SS", an optional fraction of any number
// of digits (kept to the microsecond), then "Z" or "+HH:MM"/"-HH:MM"; "T" and
// "Z" in either case. Fields out of range (month 13, February 30, hour 24,
// second 61) are refused; a leap second (60) reads as the next second's start.
// Years before 1900 or after 2200 are refused (the clock cannot hold them).
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> parse_timestamp(
    std::string_view text);

}  // namespace integrations::webhooks::verification
