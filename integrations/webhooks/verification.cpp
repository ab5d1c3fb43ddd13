/*
 * Checks that a webhook delivery really came from Shopify or GitHub. It bounds the body size,
 * compares the HMAC-SHA256 of the raw body under the shared secret with the signature header,
 * reads the topic and id headers, and for Shopify holds the trigger time to a tolerance around
 * now. Verifier::create refuses settings under which that check would mean nothing, and verify
 * stops at the first Refusal in that fixed order. http_status turns each Refusal into a status
 * code. The parsers turn base64 or "sha256="-prefixed hex into a Digest, and an RFC 3339 time into
 * a system_clock point.
 */
#include "integrations/webhooks/verification.hpp"

#include <algorithm>

#include "integrations/core/base64.hpp"
#include "integrations/webhooks/internal/hmac.hpp"

namespace integrations::webhooks::verification {
namespace {

using std::chrono::system_clock;

// The header names, as the services' documents write them.
constexpr std::string_view SHOPIFY_SIGNATURE = "X-Shopify-Hmac-Sha256";
// The topic and id headers, copied into Delivery once they pass is_name.
constexpr std::string_view SHOPIFY_TOPIC = "X-Shopify-Topic";
constexpr std::string_view SHOPIFY_EVENT_ID = "X-Shopify-Event-Id";
constexpr std::string_view SHOPIFY_WEBHOOK_ID = "X-Shopify-Webhook-Id";
constexpr std::string_view SHOPIFY_TRIGGERED_AT = "X-Shopify-Triggered-At";
constexpr std::string_view GITHUB_SIGNATURE = "X-Hub-Signature-256";
constexpr std::string_view GITHUB_EVENT = "X-GitHub-Event";
constexpr std::string_view GITHUB_DELIVERY = "X-GitHub-Delivery";

// Bounds the topic and id that are copied into each Delivery.
constexpr std::size_t MAX_NAME = 256;

// Accepts either case; -1 marks a byte that is not hex, which the caller refuses.
int hex_digit(char character) noexcept {
  if (character >= '0' && character <= '9') return character - '0';
  if (character >= 'a' && character <= 'f') return character - 'a' + 10;
  if (character >= 'A' && character <= 'F') return character - 'A' + 10;
  return -1;
}

// A topic or id: 1 to MAX_NAME bytes of visible ASCII.
bool is_name(std::string_view text) noexcept {
  if (text.empty() || text.size() > MAX_NAME) return false;
  // Keeps bytes 0x21 to 0x7E. Space, control bytes and DEL are refused, and so are bytes of 0x80
  // or more, whether char is signed (they are negative) or unsigned (they are not below 0x7F).
  return std::ranges::all_of(text, [](char character) { return character > ' ' && character < 0x7F; });
}

// The header's value, or nullopt when it is missing or empty.
std::optional<std::string_view> present(const HeaderLookup& headers, std::string_view name) {
  // An empty lookup answers nullopt for every name.
  auto value = headers ? headers(name) : std::nullopt;
  // An empty value counts as missing, so an empty signature header gives MissingSignature, not
  // MalformedSignature.
  if (value && value->empty()) return std::nullopt;
  return value;
}

// Reads `count` decimal digits at `at`, advancing it.
std::optional<int> digits(std::string_view text, std::size_t& at, std::size_t count) noexcept {
  // Checks the length before reading, so a short text is refused rather than read past its end.
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t index = 0; index < count; ++index) {
    const char character = text[at + index];
    if (character < '0' || character > '9') return std::nullopt;
    value = value * 10 + (character - '0');
  }
  // `at` moves only once all `count` digits have been read.
  at += count;
  return value;
}

bool take(std::string_view text, std::size_t& at, char expected) noexcept {
  if (at >= text.size() || text[at] != expected) return false;
  ++at;
  return true;
}

// `upper` must be an upper-case letter; its lower-case form is accepted too, so 'T' also takes 't'
// and 'Z' also takes 'z'.
bool take_either(std::string_view text, std::size_t& at, char upper) noexcept {
  if (at >= text.size()) return false;
  const char character = text[at];
  if (character != upper && character != static_cast<char>(upper - 'A' + 'a')) return false;
  ++at;
  return true;
}

}  // namespace

// Every value other than Shopify is named "github".
std::string_view service_name(Service service) noexcept {
  return service == Service::Shopify ? "shopify" : "github";
}

// Signature and time refusals give 401, malformed content gives 400, and an unserved path gives
// 404.
int http_status(Refusal refusal) noexcept {
  switch (refusal) {
    case Refusal::NotServed:
      return 404;
    case Refusal::TooLarge:
      return 413;
    case Refusal::MissingSignature:
    case Refusal::MalformedSignature:
    case Refusal::WrongSignature:
    case Refusal::Stale:
      return 401;
    case Refusal::MissingHeader:
    case Refusal::MalformedHeader:
    case Refusal::BadBody:
      return 400;
  }
  // Reached only by a value outside the enumerators.
  return 400;
}

std::string_view refusal_name(Refusal refusal) noexcept {
  switch (refusal) {
    case Refusal::NotServed:
      return "not served";
    case Refusal::TooLarge:
      return "too large";
    case Refusal::MissingSignature:
      return "missing signature";
    case Refusal::MalformedSignature:
      return "malformed signature";
    case Refusal::WrongSignature:
      return "wrong signature";
    case Refusal::Stale:
      return "stale";
    case Refusal::MissingHeader:
      return "missing header";
    case Refusal::MalformedHeader:
      return "malformed header";
    case Refusal::BadBody:
      return "bad body";
  }
  return "refused";
}

std::ostream& operator<<(std::ostream& out, Refusal refusal) { return out << refusal_name(refusal); }

std::ostream& operator<<(std::ostream& out, const Delivery& delivery) {
  out << "Delivery{service: " << service_name(delivery.service) << ", topic: \"" << delivery.topic
      << "\", id: \"" << delivery.id << "\", triggered_at: ";
  if (delivery.triggered_at) {
    out << std::chrono::duration_cast<std::chrono::microseconds>(
               delivery.triggered_at->time_since_epoch())
               .count()
        << "us";
  } else {
    out << "None";
  }
  return out << '}';
}

std::expected<Verifier, std::string> Verifier::create(Service service, std::string secret,
                                                      Options options) {
  // The secret keys the HMAC.
  if (secret.empty()) {
    return std::unexpected("the " + std::string(service_name(service)) +
                           " webhook secret is empty: a signature under it proves nothing");
  }
  // A negative tolerance would make every Shopify delivery Stale, since the distance computed in
  // verify is never below zero.
  if (options.tolerance < std::chrono::seconds(0)) {
    return std::unexpected(std::string("the tolerance of a webhook's time cannot be negative"));
  }
  return Verifier(service, std::move(secret), options);
}

std::expected<Delivery, Refusal> Verifier::verify(const HeaderLookup& headers,
                                                  std::string_view body,
                                                  system_clock::time_point now) const {
  // Size comes first, so an oversized body is refused before it is hashed.
  if (body.size() > options_.max_body) return std::unexpected(Refusal::TooLarge);
  const bool shopify = service_ == Service::Shopify;

  // Steps run in order: missing, then malformed, then wrong signature. Each returns at once, so a
  // request with both a bad signature and bad headers gets a 401.
  const auto signature = present(headers, shopify ? SHOPIFY_SIGNATURE : GITHUB_SIGNATURE);
  if (!signature) return std::unexpected(Refusal::MissingSignature);
  const auto claimed =
      shopify ? parse_shopify_signature(*signature) : parse_github_signature(*signature);
  if (!claimed) return std::unexpected(Refusal::MalformedSignature);
  const auto computed = internal::hmac_sha256(secret_, body);
  // A library failure proves nothing either way: the delivery is refused.
  if (!computed || !internal::digests_equal(*computed, *claimed)) {
    return std::unexpected(Refusal::WrongSignature);
  }

  // Only a body whose signature matched reaches the header checks below.
  Delivery delivery{.service = service_};
  const auto topic = present(headers, shopify ? SHOPIFY_TOPIC : GITHUB_EVENT);
  auto id = present(headers, shopify ? SHOPIFY_EVENT_ID : GITHUB_DELIVERY);
  // Shopify falls back from Event-Id to Webhook-Id; GitHub has no fallback.
  if (shopify && !id) id = present(headers, SHOPIFY_WEBHOOK_ID);
  if (!topic || !id) return std::unexpected(Refusal::MissingHeader);
  if (!is_name(*topic) || !is_name(*id)) return std::unexpected(Refusal::MalformedHeader);
  delivery.topic = std::string(*topic);
  delivery.id = std::string(*id);

  // Only Shopify sends a time, so a GitHub Delivery keeps triggered_at empty.
  if (shopify) {
    const auto triggered = present(headers, SHOPIFY_TRIGGERED_AT);
    if (!triggered) return std::unexpected(Refusal::MissingHeader);
    const auto time = parse_timestamp(*triggered);
    if (!time) return std::unexpected(Refusal::MalformedHeader);
    // Measured in whichever direction is positive, so a time ahead of now counts like one behind:
    // with a 300 s tolerance, 10 s ahead passes and 301 s behind is Stale.
    const auto distance = *time > now ? *time - now : now - *time;
    if (distance > options_.tolerance) return std::unexpected(Refusal::Stale);
    delivery.triggered_at = *time;
  }
  return delivery;
}

std::ostream& operator<<(std::ostream& out, const Verifier& verifier) {
  // The secret is never written out.
  return out << "Verifier{service: " << service_name(verifier.service_)
             << ", secret: <redacted>, tolerance: " << verifier.options_.tolerance.count()
             << "s, max_body: " << verifier.options_.max_body << '}';
}

std::optional<Digest> parse_shopify_signature(std::string_view header) {
  // 32 bytes take 44 characters: 43 and one "=".
  if (header.size() != 44) return std::nullopt;
  // The size check in the next line also keeps the copy loop within the decoded bytes.
  const auto bytes = core::base64::decode(header);
  if (!bytes || bytes->size() != Digest{}.size()) return std::nullopt;
  Digest digest{};
  for (std::size_t index = 0; index < digest.size(); ++index) {
    digest[index] = static_cast<std::uint8_t>((*bytes)[index]);
  }
  return digest;
}

std::optional<Digest> parse_github_signature(std::string_view header) {
  constexpr std::string_view PREFIX = "sha256=";
  // Exactly 7 + 64 = 71 characters; the hex may be upper or lower case.
  if (!header.starts_with(PREFIX) || header.size() != PREFIX.size() + 64) return std::nullopt;
  const std::string_view hex = header.substr(PREFIX.size());
  Digest digest{};
  for (std::size_t index = 0; index < digest.size(); ++index) {
    const int high = hex_digit(hex[2 * index]);
    const int low = hex_digit(hex[2 * index + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // "ff" gives 15 * 16 + 15 = 255.
    digest[index] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return digest;
}

// Fields have fixed widths and every separator is required; the fraction is optional and the zone
// is not.
std::optional<system_clock::time_point> parse_timestamp(std::string_view text) {
  namespace chrono = std::chrono;
  std::size_t at = 0;
  const auto year_number = digits(text, at, 4);
  if (!year_number || !take(text, at, '-')) return std::nullopt;
  const auto month_number = digits(text, at, 2);
  if (!month_number || !take(text, at, '-')) return std::nullopt;
  const auto day_number = digits(text, at, 2);
  if (!day_number || !take_either(text, at, 'T')) return std::nullopt;
  const auto hour = digits(text, at, 2);
  if (!hour || !take(text, at, ':')) return std::nullopt;
  const auto minute = digits(text, at, 2);
  if (!minute || !take(text, at, ':')) return std::nullopt;
  const auto second = digits(text, at, 2);
  if (!second) return std::nullopt;

  // The clock counts nanoseconds in 64 bits: years far from now do not fit,
  // and no delivery carries one.
  if (*year_number < 1900 || *year_number > 2200) return std::nullopt;
  const chrono::year_month_day date{chrono::year(*year_number),
                                    chrono::month(static_cast<unsigned>(*month_number)),
                                    chrono::day(static_cast<unsigned>(*day_number))};
  // date.ok() refuses a month of 13 or a day past the month's end; a second of 60 is allowed, and
  // adding it rolls over into the next minute.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  chrono::microseconds fraction{0};
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t start = at;
    long long micros = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Digits after the sixth are read but dropped: ".1234567" keeps 123456 microseconds.
      if (at - start < 6) micros = micros * 10 + (text[at] - '0');
      ++at;
    }
    // A "." with no digits after it is refused.
    if (at == start) return std::nullopt;
    // Scales short fractions to microseconds: ".5" reads 5, then is multiplied by 10 five times to
    // give 500000.
    for (std::size_t kept = at - start; kept < 6; ++kept) micros *= 10;
    fraction = chrono::microseconds(micros);
  }

  chrono::minutes offset{0};
  // "Z" or "z" means UTC, so the offset stays zero.
  if (take_either(text, at, 'Z')) {
    // UTC.
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const bool behind = text[at] == '-';
    ++at;
    const auto offset_hours = digits(text, at, 2);
    if (!offset_hours || !take(text, at, ':')) return std::nullopt;
    const auto offset_minutes = digits(text, at, 2);
    if (!offset_minutes || *offset_hours > 23 || *offset_minutes > 59) return std::nullopt;
    offset = chrono::hours(*offset_hours) + chrono::minutes(*offset_minutes);
    if (behind) offset = -offset;
  } else {
    return std::nullopt;
  }
  // Any byte after the zone is refused.
  if (at != text.size()) return std::nullopt;

  const auto local = chrono::sys_days(date) + chrono::hours(*hour) + chrono::minutes(*minute) +
                     chrono::seconds(*second) + fraction;
  // Subtracting the offset turns local time into UTC: 12:00 at "+02:00" becomes 10:00 UTC.
  return chrono::time_point_cast<system_clock::duration>(local - offset);
}

}  // namespace integrations::webhooks::verification
