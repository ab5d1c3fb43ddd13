/*
 * Tests the webhook verifier end to end against fixed secrets, bodies and signatures, with a fixed
 * clock NOW so no result depends on the real time. Baseline Shopify and GitHub header sets are
 * altered one header at a time with with/without, so each refused case differs from an accepted
 * delivery by a single change. The cases cover the internal HMAC helpers, accepted deliveries,
 * each refusal kind with its HTTP status, the tolerance and body-cap edges, creation rules and
 * rendering, and RFC 3339 timestamp reading.
 */
#include "integrations/webhooks/verification.hpp"

#include <map>
#include <sstream>

#include "integrations/testing/test_support.hpp"
#include "integrations/webhooks/internal/hmac.hpp"

namespace integrations::webhooks::verification::tests {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// The expected digests below were computed once with Python's own hmac module,
// not with this library, e.g.
//   python3 -c "import hmac,hashlib; print(hmac.new(b'k', b'', hashlib.sha256).hexdigest())"
//   python3 -c "import hmac,hashlib,base64; print(base64.b64encode(hmac.new(
//     b'shpss_0123456789abcdef', BODY, hashlib.sha256).digest()).decode())"
constexpr std::string_view SHOPIFY_SECRET = "shpss_0123456789abcdef";
constexpr std::string_view SHOPIFY_BODY = R"({"id":820982911946154508,"email":"jon@example.com"})";
constexpr std::string_view SHOPIFY_SIGNATURE = "ne+Twf3BMrJ3AMcsdK/cwASHZl8vw1iJXvr4ORLXiaU=";
// GitHub's own published example: secret "It's a Secret to Everybody", body
// "Hello, World!" (Python's hmac gives the same digest).
constexpr std::string_view GITHUB_SECRET = "It's a Secret to Everybody";
constexpr std::string_view GITHUB_BODY = "Hello, World!";
constexpr std::string_view GITHUB_SIGNATURE =
    "sha256=757107ea0eb2509fc211221cce984b8a37570b6d7586c22c46f4379c8b043e17";

// 2024-05-01T12:00:00Z.
const system_clock::time_point NOW = std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 12h;

// Renders a digest as lower-case hex, two digits per byte with the high nibble first, so computed
// digests compare with the vectors written as text; a byte 0x7a gives "7a".
std::string hex(const Digest& digest) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  for (const auto byte : digest) {
    text += DIGITS[byte >> 4];
    text += DIGITS[byte & 0xF];
  }
  return text;
}

// Headers by name, looked up without regard to case as a server does.
struct Headers {
  // Keys are stored lower-cased by with and without, so lookup only has to lower its query to
  // match a name sent in any case.
  std::map<std::string, std::string> values;

  // Returns a changed copy, leaving the shared constants untouched; giving a name already present
  // replaces its value.
  Headers with(std::string name, std::string value) const {
    Headers copy = *this;
    copy.values[lower(std::move(name))] = std::move(value);
    return copy;
  }
  // Erasing a name that is absent leaves the copy as it was, so removing a header twice is
  // harmless.
  Headers without(std::string name) const {
    Headers copy = *this;
    copy.values.erase(lower(std::move(name)));
    return copy;
  }
  // The lambda captures this, so the HeaderLookup and the views it returns are valid only while
  // this Headers lives; a temporary such as SHOPIFY_HEADERS.without(...) lasts to the end of the
  // full expression, which covers the verify call.
  HeaderLookup lookup() const {
    return [this](std::string_view name) -> std::optional<std::string_view> {
      const auto found = values.find(lower(std::string(name)));
      if (found == values.end()) return std::nullopt;
      return std::string_view(found->second);
    };
  }
  // Lowers ASCII letters only; every other byte passes through unchanged.
  static std::string lower(std::string text) {
    for (char& character : text) {
      if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
    }
    return text;
  }
};

// Names are written in lower case here and in mixed case for GitHub; both reach the same keys. The
// trigger time lies 89.122958257 s before NOW, well inside the default five minutes; kept to the
// microsecond it reads 11:58:30.877041, which is 89 s and 122959 µs before NOW.
const Headers SHOPIFY_HEADERS = Headers{}
                                    .with("x-shopify-hmac-sha256", std::string(SHOPIFY_SIGNATURE))
                                    .with("x-shopify-topic", "orders/create")
                                    .with("x-shopify-event-id", "98880550-7158-44d4-b7cd-2c97c8a091b5")
                                    .with("x-shopify-webhook-id", "b54557e4-bdd9-4b37-8a5f-bf7d70bcd043")
                                    .with("x-shopify-triggered-at", "2024-05-01T11:58:30.877041743Z");
// No time header: the time check applies to Shopify only, and a GitHub Delivery leaves
// triggered_at absent.
const Headers GITHUB_HEADERS = Headers{}
                                   .with("X-Hub-Signature-256", std::string(GITHUB_SIGNATURE))
                                   .with("X-GitHub-Event", "issues")
                                   .with("X-GitHub-Delivery", "72d3162e-cc78-11e3-81ab-4c9367dc0958");

// REQUIRE ends the test case if creation fails, so the dereference is reached only with a
// verifier; options default so a test sets just the field it varies.
Verifier shopify_verifier(Options options = {}) {
  auto verifier = Verifier::create(Service::Shopify, std::string(SHOPIFY_SECRET), options);
  REQUIRE(verifier.has_value());
  return *verifier;
}

Verifier github_verifier() {
  auto verifier = Verifier::create(Service::Github, std::string(GITHUB_SECRET));
  REQUIRE(verifier.has_value());
  return *verifier;
}

}  // namespace

// Checks internal::hmac_sha256 against vectors computed outside this library, then checks that
// digests_equal accepts a digest equal to itself and refuses one that differs by a bit.
TEST_CASE("webhooks::verification::tests::hmac_matches_independently_computed_vectors") {
  struct Case {
    std::string key, message, digest;
  };
  const Case cases[] = {
      {std::string(GITHUB_SECRET), std::string(GITHUB_BODY),
       "757107ea0eb2509fc211221cce984b8a37570b6d7586c22c46f4379c8b043e17"},
      // The empty message.
      {"k", "", "8bb990c40a7d61cb97597a942125025be50ac8beb74436e3735b98893a7f6620"},
      // A key longer than SHA-256's block (hashed first) and bytes that are
      // not text, NUL included.
      {std::string(100, 'k'), std::string("\x00\xff\xfe binary \r\n", 13),
       "2587e5c0229049b4a3fcd96f7e10db56c51da91dcd1567fdd003e871319bd5b5"},
  };
  for (const auto& [key, message, digest] : cases) {
    CAPTURE(digest);
    const auto computed = internal::hmac_sha256(key, message);
    REQUIRE(computed.has_value());
    CHECK(hex(*computed) == digest);
  }
  const auto one = internal::hmac_sha256("k", "a");
  auto other = *one;
  // The change is in the last byte only, so digests_equal has to look through to the end to refuse
  // it.
  other[31] ^= 1;
  CHECK(internal::digests_equal(*one, *one));
  CHECK_FALSE(internal::digests_equal(*one, other));
}

TEST_CASE("webhooks::verification::tests::signed_deliveries_are_accepted_with_topic_and_id") {
  const auto shopify = shopify_verifier().verify(SHOPIFY_HEADERS.lookup(), SHOPIFY_BODY, NOW);
  REQUIRE_VALUE(shopify, "a signed Shopify delivery");
  CHECK(shopify->service == Service::Shopify);
  CHECK(shopify->topic == "orders/create");
  // When both headers are present, the event id is taken and the webhook id is ignored.
  CHECK(shopify->id == "98880550-7158-44d4-b7cd-2c97c8a091b5");
  // Nanoseconds beyond the microsecond are dropped.
  CHECK(shopify->triggered_at == NOW - 89s - 122959us);

  // Without an event id the webhook id names the event.
  const auto by_webhook = shopify_verifier().verify(
      SHOPIFY_HEADERS.without("X-Shopify-Event-Id").lookup(), SHOPIFY_BODY, NOW);
  REQUIRE_VALUE(by_webhook, "a delivery without an event id");
  CHECK(by_webhook->id == "b54557e4-bdd9-4b37-8a5f-bf7d70bcd043");

  const auto github = github_verifier().verify(GITHUB_HEADERS.lookup(), GITHUB_BODY, NOW);
  REQUIRE_VALUE(github, "a signed GitHub delivery");
  // Equality compares every field, so this also shows that triggered_at is absent for GitHub.
  CHECK(*github == Delivery{.service = Service::Github,
                            .topic = "issues",
                            .id = "72d3162e-cc78-11e3-81ab-4c9367dc0958"});
  // Upper-case hex digits carry the same digest.
  std::string upper(GITHUB_SIGNATURE);
  // Starts at index 7, past "sha256=", so the prefix stays lower-case; only the letters a to f of
  // the digest are at or above 'a', while digits sit below it.
  for (std::size_t index = 7; index < upper.size(); ++index) {
    if (upper[index] >= 'a') upper[index] = static_cast<char>(upper[index] - 'a' + 'A');
  }
  CHECK(github_verifier()
            .verify(GITHUB_HEADERS.with("X-Hub-Signature-256", upper).lookup(), GITHUB_BODY, NOW)
            .has_value());
}

TEST_CASE("webhooks::verification::tests::every_refusal_path_gives_its_kind_and_status") {
  std::string flipped_body(SHOPIFY_BODY);
  // Index 10 is a digit inside the order id, so the body stays JSON of the same length and only
  // the signature check fails.
  flipped_body[10] = '7';
  std::string other_digest(SHOPIFY_SIGNATURE);
  // Changing the first base64 character keeps a valid encoding of 32 bytes, so the value parses
  // and is refused as WrongSignature rather than MalformedSignature.
  other_digest[0] = 'm';
  struct Case {
    std::string_view name;
    Service service;
    Headers headers;
    std::string body;
    Refusal refusal;
    int status;
  };
  const std::string shopify_body(SHOPIFY_BODY);
  const std::string github_body(GITHUB_BODY);
  // Hex from substr(7) is 64 characters, which as base64 would be 48 bytes, not 32; the "==" form
  // decodes to 31 bytes; substr(0, 70) leaves 63 hex digits. A Shopify verifier reads only its own
  // signature header, so a GitHub one counts as missing. 11:54:59Z is 301 s before NOW, and
  // 14:05:01+02:00 is 12:05:01Z, 301 s after it.
  const Case cases[] = {
      {"no signature", Service::Shopify, SHOPIFY_HEADERS.without("X-Shopify-Hmac-Sha256"),
       shopify_body, Refusal::MissingSignature, 401},
      {"empty signature", Service::Github, GITHUB_HEADERS.with("X-Hub-Signature-256", ""),
       github_body, Refusal::MissingSignature, 401},
      {"hex where base64 belongs", Service::Shopify,
       SHOPIFY_HEADERS.with("X-Shopify-Hmac-Sha256", std::string(GITHUB_SIGNATURE.substr(7))),
       shopify_body, Refusal::MalformedSignature, 401},
      {"base64 of 31 bytes", Service::Shopify,
       SHOPIFY_HEADERS.with("X-Shopify-Hmac-Sha256", "ne+Twf3BMrJ3AMcsdK/cwASHZl8vw1iJXvr4ORLXiQ=="),
       shopify_body, Refusal::MalformedSignature, 401},
      {"the old SHA-1 form", Service::Github,
       GITHUB_HEADERS.with("X-Hub-Signature-256", "sha1=01dc10d0c83e72ed246219cdd91669667fe2ca59"),
       github_body, Refusal::MalformedSignature, 401},
      {"a digest one digit short", Service::Github,
       GITHUB_HEADERS.with("X-Hub-Signature-256", std::string(GITHUB_SIGNATURE.substr(0, 70))),
       github_body, Refusal::MalformedSignature, 401},
      {"white space after the digest", Service::Github,
       GITHUB_HEADERS.with("X-Hub-Signature-256", std::string(GITHUB_SIGNATURE) + " "),
       github_body, Refusal::MalformedSignature, 401},
      {"a body changed by one byte", Service::Shopify, SHOPIFY_HEADERS, flipped_body,
       Refusal::WrongSignature, 401},
      {"another digest", Service::Shopify,
       SHOPIFY_HEADERS.with("X-Shopify-Hmac-Sha256", other_digest), shopify_body,
       Refusal::WrongSignature, 401},
      {"GitHub's signature sent to Shopify's verifier", Service::Shopify,
       SHOPIFY_HEADERS.without("X-Shopify-Hmac-Sha256")
           .with("X-Hub-Signature-256", std::string(GITHUB_SIGNATURE)),
       shopify_body, Refusal::MissingSignature, 401},
      {"no topic", Service::Github, GITHUB_HEADERS.without("X-GitHub-Event"), github_body,
       Refusal::MissingHeader, 400},
      {"no delivery id", Service::Github, GITHUB_HEADERS.without("X-GitHub-Delivery"), github_body,
       Refusal::MissingHeader, 400},
      {"neither event nor webhook id", Service::Shopify,
       SHOPIFY_HEADERS.without("X-Shopify-Event-Id").without("X-Shopify-Webhook-Id"), shopify_body,
       Refusal::MissingHeader, 400},
      {"no time", Service::Shopify, SHOPIFY_HEADERS.without("X-Shopify-Triggered-At"), shopify_body,
       Refusal::MissingHeader, 400},
      {"a control character in the id", Service::Github,
       GITHUB_HEADERS.with("X-GitHub-Delivery", "abc\x1b[2J"), github_body,
       Refusal::MalformedHeader, 400},
      {"an id of 257 bytes", Service::Github,
       GITHUB_HEADERS.with("X-GitHub-Delivery", std::string(257, 'a')), github_body,
       Refusal::MalformedHeader, 400},
      {"a time that is no time", Service::Shopify,
       SHOPIFY_HEADERS.with("X-Shopify-Triggered-At", "yesterday"), shopify_body,
       Refusal::MalformedHeader, 400},
      {"triggered 5 min 1 s ago", Service::Shopify,
       SHOPIFY_HEADERS.with("X-Shopify-Triggered-At", "2024-05-01T11:54:59Z"), shopify_body,
       Refusal::Stale, 401},
      {"triggered 5 min 1 s ahead", Service::Shopify,
       SHOPIFY_HEADERS.with("X-Shopify-Triggered-At", "2024-05-01T14:05:01+02:00"), shopify_body,
       Refusal::Stale, 401},
  };
  // Each case builds a fresh verifier for its service; REQUIRE_ERROR stops the case before error()
  // if the delivery was accepted.
  for (const auto& test : cases) {
    CAPTURE(test.name);
    const auto verifier =
        test.service == Service::Shopify ? shopify_verifier() : github_verifier();
    const auto result = verifier.verify(test.headers.lookup(), test.body, NOW);
    REQUIRE_ERROR(result, "should be refused");
    CHECK(result.error() == test.refusal);
    CHECK(http_status(result.error()) == test.status);
  }
}

// 11:55:00Z is exactly 300 s before NOW, so the bound is inclusive.
TEST_CASE("webhooks::verification::tests::tolerance_edges_and_body_cap") {
  // Exactly the tolerance away is still taken; the caller's tolerance rules.
  CHECK(shopify_verifier()
            .verify(SHOPIFY_HEADERS.with("X-Shopify-Triggered-At", "2024-05-01T11:55:00Z").lookup(),
                    SHOPIFY_BODY, NOW)
            .has_value());
  // With a 60 s tolerance, the baseline time 89.12 s back is Stale; with the clock moved to NOW -
  // 60s the gap is 29.12 s, so it is taken.
  const auto strict = shopify_verifier(Options{.tolerance = 60s});
  CHECK(strict.verify(SHOPIFY_HEADERS.lookup(), SHOPIFY_BODY, NOW).error() == Refusal::Stale);
  CHECK(strict.verify(SHOPIFY_HEADERS.lookup(), SHOPIFY_BODY, NOW - 60s).has_value());

  // The cap comes first: an oversized body is not even hashed.
  const auto capped = shopify_verifier(Options{.max_body = SHOPIFY_BODY.size() - 1});
  // The cap is one byte under the body's size, so the delivery is refused as TooLarge although its
  // signature is valid.
  CHECK(capped.verify(SHOPIFY_HEADERS.lookup(), SHOPIFY_BODY, NOW).error() == Refusal::TooLarge);
  CHECK(http_status(Refusal::TooLarge) == 413);
  CHECK(http_status(Refusal::NotServed) == 404);
}

TEST_CASE("webhooks::verification::tests::an_empty_secret_is_refused_at_creation") {
  const auto empty = Verifier::create(Service::Github, "");
  REQUIRE_ERROR(empty, "an empty secret");
  // The message names the service by its service_name, "github".
  CHECK(empty.error().find("github") != std::string::npos);
  // A negative tolerance is refused at creation even with a non-empty secret.
  CHECK_FALSE(Verifier::create(Service::Shopify, "s", Options{.tolerance = -1s}).has_value());

  std::ostringstream rendering;
  rendering << shopify_verifier();
  // 300s is the default five minutes and 26214400 is 25 * 1024 * 1024.
  CHECK(rendering.str() ==
        "Verifier{service: shopify, secret: <redacted>, tolerance: 300s, max_body: 26214400}");
}

TEST_CASE("webhooks::verification::tests::timestamps_read_by_rfc_3339") {
  using std::chrono::sys_days;
  // 2024 is a leap year, so February 29 exists; the same date in 2023 must be refused. The offset
  // cases shift to UTC: 10:00+05:30 is 04:30Z, and 01:00-02:00 is 03:00Z.
  const auto day = sys_days(std::chrono::year(2024) / 2 / 29);
  struct Case {
    std::string_view text;
    std::optional<system_clock::time_point> expected;
  };
  const Case cases[] = {
      {"2024-02-29T23:59:59Z", day + 23h + 59min + 59s},
      {"2024-02-29t23:59:59z", day + 23h + 59min + 59s},
      {"2024-02-29T23:59:59.5Z", day + 23h + 59min + 59s + 500ms},
      {"2024-02-29T10:00:00+05:30", day + 4h + 30min},
      {"2024-02-29T01:00:00-02:00", day + 3h},
      {"2024-12-31T23:59:60Z", sys_days(std::chrono::year(2025) / 1 / 1)},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-02-29T24:00:00Z", std::nullopt},
      {"2024-02-29T23:59:61Z", std::nullopt},
      {"2024-02-29T23:59:59", std::nullopt},
      {"2024-02-29T23:59:59.Z", std::nullopt},
      {"2024-02-29 23:59:59Z", std::nullopt},
      {"2024-02-29T23:59:59+0530", std::nullopt},
      {"2024-02-29T23:59:59Z ", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"", std::nullopt},
  };
  // The leap second 23:59:60 on December 31 rolls over into the next year's first instant; year
  // 9999 lies outside 1900 to 2200; an empty text and a missing zone are refused.
  for (const auto& [text, expected] : cases) {
    CAPTURE(text);
    CHECK(parse_timestamp(text) == expected);
  }
}

}  // namespace integrations::webhooks::verification::tests
