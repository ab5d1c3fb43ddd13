// Webhooks: the signature headers' and the time header's readers on the
// input as a header value; the verifier on the input as a delivery (the
// signature before the first NUL, the body after it); and the payload
// readers on the input as the body of every topic they know, on the tape
// and on the document path alike.
#include <array>

#include "fuzz_support.hpp"
#include "integrations/core/base64.hpp"
#include "integrations/core/internal/fast_json.hpp"
#include "integrations/webhooks/events.hpp"
#include "integrations/webhooks/internal/hmac.hpp"
#include "integrations/webhooks/verification.hpp"

namespace verification = integrations::webhooks::verification;
namespace events = integrations::webhooks::events;
using verification::Service;

namespace {

std::string lower(std::string_view text) {
  std::string result(text);
  for (char& character : result) {
    if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
  }
  return result;
}

std::string hex(const verification::Digest& digest) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  for (const auto byte : digest) {
    text += DIGITS[byte >> 4];
    text += DIGITS[byte & 0xF];
  }
  return text;
}

// A header that reads gives back exactly what it carries.
void check_header_readers(std::string_view text) {
  if (const auto digest = verification::parse_shopify_signature(text)) {
    const std::string bytes(digest->begin(), digest->end());
    FUZZ_CHECK(integrations::core::base64::encode(bytes) == text);
  }
  if (const auto digest = verification::parse_github_signature(text)) {
    FUZZ_CHECK(lower(text) == "sha256=" + hex(*digest));
  }
  if (const auto time = verification::parse_timestamp(text)) {
    FUZZ_CHECK(text.size() >= 20);
    (void)time->time_since_epoch().count();
  }
}

// A delivery is accepted only with the signature of its body.
void check_verifier(std::string_view text) {
  const auto [signature, body] = integrations::fuzz::split_at_nul(text);
  const auto verifier = verification::Verifier::create(Service::Github, "fuzz-secret");
  FUZZ_CHECK(verifier.has_value());
  const auto headers = [signature](std::string_view name) -> std::optional<std::string_view> {
    if (name == "X-Hub-Signature-256") return signature;
    if (name == "X-GitHub-Event") return std::string_view("issues");
    if (name == "X-GitHub-Delivery") return std::string_view("d-1");
    return std::nullopt;
  };
  const auto delivery = verifier->verify(headers, body, std::chrono::system_clock::time_point{});
  const auto expected = integrations::webhooks::internal::hmac_sha256("fuzz-secret", body);
  FUZZ_CHECK(expected.has_value());
  const bool matches =
      signature.starts_with("sha256=") && lower(signature) == "sha256=" + hex(*expected);
  FUZZ_CHECK(delivery.has_value() == matches);
}

constexpr std::array<std::string_view, 6> SHOPIFY_TOPICS = {
    "orders/create", "fulfillments/update", "returns/request",
    "returns/update", "returns/close",      "products/update"};
constexpr std::array<std::string_view, 4> GITHUB_EVENTS = {"issues", "issue_comment",
                                                          "projects_v2_item", "ping"};

void check_readers(std::string_view text) {
  const auto read_all = [text] {
    std::vector<std::expected<events::Event, std::string>> results;
    for (const auto topic : SHOPIFY_TOPICS) {
      results.push_back(events::read_event({.service = Service::Shopify, .topic = std::string(topic), .id = "1"}, text));
    }
    for (const auto event : GITHUB_EVENTS) {
      results.push_back(events::read_event({.service = Service::Github, .topic = std::string(event), .id = "1"}, text));
    }
    return results;
  };
  const auto on_tape = read_all();
  for (const auto& result : on_tape) {
    if (!result) continue;
    FUZZ_CHECK(result->recognised || result->records.empty());
  }
  // The document path reads every payload the same way.
  const integrations::core::fast_json::DocumentPathOnly document_path;
  FUZZ_CHECK(read_all() == on_tape);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = integrations::fuzz::text_of(data, size);
  check_header_readers(text);
  check_verifier(text);
  check_readers(text);
  return 0;
}
