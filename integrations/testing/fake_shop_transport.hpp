// A stand-in for the shop's GraphQL endpoint: it answers every request with
// one fixed answer and keeps the requests it received, so that a case can
// check what was sent.
//
//   FakeShop shop{.answer = HttpResponse{.status = 200, .body = R"({"data": {"ok": true}})"}};
//   auto result = execute_query(client, shop.transport(), "{ ok }", Json::object());
//   CHECK(shop.received.size() == 1);
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "integrations/net/http.hpp"
#include "integrations/shopify/graphql_client.hpp"

namespace integrations::tests {

struct FakeShop {
  std::expected<shopify::graphql_client::HttpResponse, net::TransportFailure> answer;
  std::vector<shopify::graphql_client::GraphqlRequest> received{};

  // A transport that records each request and answers it. The fake must
  // outlive the transport.
  shopify::graphql_client::GraphqlTransport transport() {
    return [this](const shopify::graphql_client::GraphqlRequest& request) {
      received.push_back(request);
      return answer;
    };
  }
};

}  // namespace integrations::tests
