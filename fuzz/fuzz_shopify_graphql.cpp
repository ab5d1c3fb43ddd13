// Shopify GraphQL: the answer interpretation on the input as an answer, the
// returns and tracking readers on the input as an answer's data, a whole
// exchange whose answer body is the input, and a request whose variables are
// the input document.
#include "fuzz_support.hpp"
#include "integrations/core/internal/json_depth.hpp"
#include "integrations/core/text.hpp"
#include "integrations/shopify/graphql_client.hpp"

namespace graphql = integrations::shopify::graphql_client;
namespace json = integrations::core::json_access;
using integrations::core::text::valid_utf8;

namespace {

void check_answer(const graphql::Json& response) {
  const auto data = graphql::parse_graphql_response(response);
  const auto* errors = json::array(json::member(response, "errors"));
  const bool has_errors = errors != nullptr && !errors->empty();
  if (data) {
    FUZZ_CHECK(!has_errors);
    const auto* member = json::member(response, "data");
    FUZZ_CHECK(member != nullptr && *member == *data);
  } else if (data.error().is_parse()) {
    FUZZ_CHECK(!has_errors && json::member(response, "data") == nullptr);
  } else {
    FUZZ_CHECK(has_errors && (data.error().is_query() || data.error().is_throttled()));
  }
}

void check_data_readers(const graphql::Json& data) {
  const auto returns = graphql::parse_returns_response(data);
  if (!returns) {
    FUZZ_CHECK(returns.error().is_parse() &&
               returns.error().message().starts_with("Unknown return status: "));
  }
  const auto tracking = graphql::parse_reverse_tracking_response(data);
  FUZZ_CHECK(tracking.has_value());
  for (const auto& delivery : *tracking) {
    FUZZ_CHECK(delivery.status.kind() != graphql::ReverseTrackingStatus::Kind::Unknown ||
               delivery.status.reason() == graphql::NO_TRACKING_NUMBER);
  }
}

// The exchange reads the answer body exactly as parsing it and interpreting
// the document would, and the token reaches only the header.
void check_exchange(std::string_view body, const std::optional<graphql::Json>& document) {
  const graphql::ShopifyGraphqlClient client("teststore", "shpat_secret");
  std::string sent_body;
  const graphql::GraphqlTransport send = [&](const graphql::GraphqlRequest& request) {
    sent_body = request.body;
    return std::expected<graphql::HttpResponse, integrations::net::TransportFailure>(
        graphql::HttpResponse{.status = 200, .body = std::string(body)});
  };
  const auto data =
      graphql::execute_query(client, send, "query { shop { id } }", graphql::Json{{"id", "1"}});
  FUZZ_CHECK(sent_body.find(client.access_token()) == std::string::npos);
  if (document) {
    FUZZ_CHECK(data == graphql::parse_graphql_response(*document));
  } else {
    FUZZ_CHECK(!data && data.error().is_parse() &&
               data.error().message().starts_with("Response body is not JSON: ") &&
               valid_utf8(data.error().message()) == data.error().message());
  }
}

// A request carries the query text and the variables as given.
void check_request(std::string_view query, const graphql::Json& variables) {
  const graphql::ShopifyGraphqlClient client("teststore", "shpat_secret");
  const auto request = graphql::build_graphql_request(client, query, variables);
  // The body is one level deeper than the variables.
  if (integrations::core::json_depth::nested_deeper_than(variables, json::MAX_DEPTH - 1)) return;
  const auto body = json::parse(request.body);
  FUZZ_CHECK(body.has_value());
  const auto* sent_variables = json::member(*body, "variables");
  FUZZ_CHECK(sent_variables != nullptr && *sent_variables == variables);
  if (valid_utf8(query) == query) {
    FUZZ_CHECK(json::text(json::member(*body, "query")) == query);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = integrations::fuzz::text_of(data, size);
  const auto document = integrations::fuzz::document_of(text);
  if (document) {
    check_answer(*document);
    check_data_readers(*document);
    check_request(text, *document);
  }
  check_exchange(text, document);
  return 0;
}
