/*
 * Tests the value types of http.hpp with doctest: Headers keeping order and repeated names while
 * ignoring ASCII case, redaction in the renderings of Request, Response and TransportFailure,
 * field-by-field equality of Request, and idempotency defaults by method with explicit overrides.
 */
#include "integrations/net/http.hpp"

#include <doctest/doctest.h>

#include <sstream>

namespace integrations::net::http::tests {
namespace {

// Renders any value through its operator<<, so the tests can compare the exact text.
template <typename T>
std::string rendering_of(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace

TEST_CASE("net::http::tests::headers_keep_order_and_repeats_and_ignore_case") {
  Headers headers{{"Link", "<a>; rel=\"next\""}, {"Content-Type", "application/json"}};
  // Adding a lowercase "link" keeps the earlier "Link": get returns the first, and get_all returns
  // both in insertion order whatever the case of the query.
  headers.add("link", "<b>; rel=\"last\"");

  CHECK(headers.get("LINK") == std::optional<std::string_view>("<a>; rel=\"next\""));
  CHECK(headers.get_all("Link") == std::vector<std::string_view>{"<a>; rel=\"next\"", "<b>; rel=\"last\""});
  CHECK(headers.get("content-type") == std::optional<std::string_view>("application/json"));
  CHECK_FALSE(headers.get("Content-Length").has_value());
  // Repeated names are counted separately: three fields, two of which share a name.
  CHECK(headers.size() == 3);

  // Both Link fields, in either case, are removed, and one field is appended under the spelling
  // "LINK", which back() then shows at the end.
  headers.set("LINK", "<c>");
  CHECK(headers.get_all("link") == std::vector<std::string_view>{"<c>"});
  CHECK(headers.fields().back() == Headers::Field{"LINK", "<c>"});
  // remove reports one removed field, which leaves only the LINK field.
  CHECK(headers.remove("content-TYPE") == 1);
  CHECK(headers.size() == 1);
  // Names differing in more than ASCII case are different names.
  CHECK_FALSE(headers.contains("Lınk"));
}

TEST_CASE("net::http::tests::secret_header_values_are_redacted_in_renderings") {
  Request request{.method = Method::Post,
                  .url = "https://teststore.myshopify.com/admin/api/2026-01/graphql.json",
                  .headers = {{"x-shopify-access-token", "shpat_secret1"},
                              {"AUTHORIZATION", "Bearer secret2"},
                              {"Accept", "application/json"}},
                  .body = R"({"query":"secret3"})"};
  // The body {"query":"secret3"} is 19 bytes long, and the default time-outs render as 10000 and
  // 60000 ms.
  const auto text = rendering_of(request);
  CHECK(text ==
        R"(Request{POST "https://teststore.myshopify.com/admin/api/2026-01/graphql.json", )"
        R"(headers: {"x-shopify-access-token": <redacted>, "AUTHORIZATION": <redacted>, )"
        R"("Accept": "application/json"}, body: 19 bytes, connect_timeout: 10000ms, )"
        R"(total_timeout: 60000ms})");
  // No "secret" text appears anywhere, because both token values are redacted and the body is
  // shown only by its length.
  CHECK(text.find("secret") == std::string::npos);

  Response response{.status = 200, .headers = {{"Authorization", "Bearer x"}}, .body = "{}"};
  // A Response goes through the same Headers printer, so its Authorization value is redacted as
  // well.
  CHECK(rendering_of(response) == R"(Response{200, headers: {"Authorization": <redacted>}, body: 2 bytes})");
  CHECK(rendering_of(TransportFailure{FailureKind::TimedOut, "after 5 ms"}) ==
        R"(TransportFailure{timed_out, "after 5 ms"})");
}

TEST_CASE("net::http::tests::requests_compare_as_values") {
  const Request base{.method = Method::Put, .url = "http://127.0.0.1/x", .headers = {{"A", "1"}}, .body = "b"};
  CHECK(base == base);
  auto other = base;
  // A repeated identical field makes the requests unequal even though get returns the same value,
  // because equality compares the whole field list.
  other.headers.add("A", "1");
  CHECK_FALSE(other == base);
  other = base;
  // Time-outs take part in equality, just as method, headers and body do.
  other.total_timeout = std::chrono::milliseconds(1);
  CHECK_FALSE(other == base);
  other = base;
  other.method = Method::Patch;
  CHECK_FALSE(other == base);
}

TEST_CASE("net::http::tests::idempotency_follows_the_method_unless_given") {
  CHECK(idempotency_of({.method = Method::Get}) == Idempotency::Idempotent);
  CHECK(idempotency_of({.method = Method::Put}) == Idempotency::Idempotent);
  CHECK(idempotency_of({.method = Method::Delete}) == Idempotency::Idempotent);
  CHECK(idempotency_of({.method = Method::Post}) == Idempotency::NotIdempotent);
  CHECK(idempotency_of({.method = Method::Patch}) == Idempotency::NotIdempotent);
  CHECK(idempotency_of({.method = Method::Post, .idempotency = Idempotency::Idempotent}) ==
        Idempotency::Idempotent);
  CHECK(idempotency_of({.method = Method::Put, .idempotency = Idempotency::NotIdempotent}) ==
        Idempotency::NotIdempotent);
}

}  // namespace integrations::net::http::tests
