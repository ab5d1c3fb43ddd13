#include "integrations/shopify/graphql_client.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <span>

#include "integrations/core/internal/fast_json.hpp"
#include "integrations/core/internal/json_depth.hpp"
#include "integrations/core/text.hpp"
#include "integrations/net/outcome.hpp"
#include "integrations/shopify/internal/record_rules.hpp"

namespace integrations::shopify::graphql_client {
namespace json = core::json_access;
namespace {

constexpr std::string_view NO_DATA = "No 'data' field in response";
constexpr std::string_view DEFAULT_THROTTLED_MESSAGE = "Throttled";

// `message` as valid UTF-8 with every occurrence of `secret` replaced.
std::string without_secret(std::string_view message, std::string_view secret) {
  return core::text::without_secret(core::text::valid_utf8(message), secret);
}

using internal::text_or_empty;

// The readers of answers go through each object's members once, in the
// order of the text, keeping what the last of duplicate keys gives (a lookup
// of each key would walk the members once per key), so that they run on a
// text read in order as well as on a document.

// Calls `reset` and then `leaf` with the value at `path` (member names) in
// `value`, for each occurrence of the path in the order of the text: the
// last occurrence of a member at any step replaces what earlier ones gave.
template <typename View, typename Reset, typename Leaf>
void for_each_at(View value, std::span<const std::string_view> path, Reset& reset, Leaf& leaf) {
  json::for_each_member(value, [&](std::string_view key, auto member) {
    if (key != path.front()) return;
    reset();
    if (path.size() == 1) {
      leaf(member);
    } else {
      for_each_at(member, path.subspan(1), reset, leaf);
    }
  });
}

// The error an answer's "errors" carry, when the list holds any: the first
// throttled one (its extensions' code is THROTTLED), or else all messages.
template <typename View>
std::optional<GraphqlError> errors_of(View errors) {
  bool any = false;
  std::optional<GraphqlError> throttled;
  std::string joined;
  bool first = true;
  json::for_each_element(errors, [&](auto error) {
    any = true;
    std::optional<std::string_view> message;
    bool has_extensions = false;
    std::optional<std::string_view> code;
    json::for_each_member(error, [&](std::string_view key, auto member) {
      if (json::key_is(key, "message")) {
        message = json::text(member);
      } else if (json::key_is(key, "extensions")) {
        has_extensions = true;
        code.reset();
        json::for_each_member(member, [&code](std::string_view name, auto item) {
          if (json::key_is(name, "code")) code = json::text(item);
        });
      }
    });
    if (!throttled && has_extensions && code == "THROTTLED") {
      throttled = GraphqlError::throttled(std::string(message.value_or(DEFAULT_THROTTLED_MESSAGE)));
    }
    if (message) {
      if (!first) joined += "; ";
      joined += *message;
      first = false;
    }
  });
  if (!any) return std::nullopt;
  if (throttled) return throttled;
  return GraphqlError::query(std::move(joined));
}

// What `read_data` makes of an answer's "data", or the error the answer
// carries (which wins over its data).
template <typename Result, typename View, typename ReadData>
std::expected<Result, GraphqlError> read_answer(View response, ReadData read_data) {
  using Answer = std::expected<Result, GraphqlError>;
  std::optional<GraphqlError> error;
  std::optional<Answer> from_data;
  json::for_each_member(response, [&](std::string_view key, auto member) {
    if (json::key_is(key, "errors")) {
      error = errors_of(member);
    } else if (json::key_is(key, "data")) {
      from_data.emplace(read_data(member));
    }
  });
  if (error) return std::unexpected(std::move(*error));
  if (!from_data) return std::unexpected(GraphqlError::parse(std::string(NO_DATA)));
  return std::move(*from_data);
}

template <typename View>
std::int32_t quantity_of(View line) {
  return internal::return_line_quantity(line);
}

constexpr std::array<std::string_view, 1> NODES = {"nodes"};

// Calls `visit` with each node of the "nodes" list of `connection` (its
// last); `reset` when a later list replaces an earlier one.
template <typename View, typename Reset, typename Visit>
void for_each_node(View connection, Reset reset, Visit visit) {
  auto leaf = [&visit](auto nodes) { json::for_each_element(nodes, visit); };
  for_each_at(connection, NODES, reset, leaf);
}

// One return node: its id, status, name and the line items of its inline
// "returnLineItems" page. An unknown status is an error.
template <typename View>
std::expected<ShopifyReturn, GraphqlError> read_return(View node) {
  std::string_view id;
  std::string_view status_text;
  std::string_view name;
  std::vector<ReturnLineItem> line_items;
  json::for_each_member(node, [&](std::string_view key, auto member) {
    if (json::key_is(key, "id")) {
      id = json::text(member).value_or(std::string_view());
    } else if (json::key_is(key, "status")) {
      status_text = json::text(member).value_or(std::string_view());
    } else if (json::key_is(key, "name")) {
      name = json::text(member).value_or(std::string_view());
    } else if (json::key_is(key, "returnLineItems")) {
      line_items.clear();
      for_each_node(
          member, [&line_items] { line_items.clear(); },
          [&line_items](auto line) { line_items.push_back({.quantity = quantity_of(line)}); });
    }
  });
  const auto status = ReturnStatus::from_graphql(status_text);
  if (!status) {
    return std::unexpected(
        GraphqlError::parse("Unknown return status: " + std::string(status_text)));
  }
  return ShopifyReturn{
      .id = std::string(id),
      .status = *status,
      .name = std::string(name),
      .line_items = std::move(line_items),
  };
}

// Whether a reverse fulfilment order's status says it is complete. The
// Admin API closes a reverse fulfilment order once it is complete;
// "COMPLETED" is still read as the same.
bool is_completed_status(std::optional<std::string_view> status) {
  return status == "CLOSED" || status == "COMPLETED";
}

template <typename View>
bool is_completed(View order) {
  std::optional<std::string_view> status;
  json::for_each_member(order, [&status](std::string_view key, auto member) {
    if (json::key_is(key, "status")) status = json::text(member);
  });
  return is_completed_status(status);
}

// What a reverse delivery node gives its tracking: its id, and whether it
// has a tracking number (deliverable.tracking.number, a non-empty text).
struct Delivery {
  std::string id;
  bool has_number = false;
};

constexpr std::array<std::string_view, 2> TRACKING_NUMBER = {"tracking", "number"};

template <typename View>
Delivery delivery_of(View delivery) {
  Delivery found;
  auto reset = [&found] { found.has_number = false; };
  auto leaf = [&found](auto number) {
    found.has_number = !json::text(number).value_or(std::string_view()).empty();
  };
  json::for_each_member(delivery, [&](std::string_view key, auto member) {
    if (json::key_is(key, "id")) {
      found.id = json::text(member).value_or(std::string_view());
    } else if (json::key_is(key, "deliverable")) {
      reset();
      for_each_at(member, TRACKING_NUMBER, reset, leaf);
    }
  });
  return found;
}

// The tracking of one reverse delivery of an order that is `completed` or not.
ReverseDeliveryTracking tracking_of(Delivery delivery, bool completed) {
  return {
      .reverse_delivery_id = std::move(delivery.id),
      .status = !delivery.has_number
                    ? ReverseTrackingStatus::unknown(std::string(NO_TRACKING_NUMBER))
                : completed ? ReverseTrackingStatus::delivered()
                            : ReverseTrackingStatus::in_transit(),
  };
}

template <typename View>
ReverseDeliveryTracking read_delivery(View delivery, bool completed) {
  return tracking_of(delivery_of(delivery), completed);
}

constexpr std::array<std::string_view, 3> RETURN_NODES = {"order", "returns", "nodes"};

template <typename View>
std::expected<std::vector<ShopifyReturn>, GraphqlError> read_returns(View data) {
  std::vector<ShopifyReturn> returns;
  std::optional<GraphqlError> failed;
  auto reset = [&] {
    returns.clear();
    failed.reset();
  };
  auto leaf = [&](auto nodes) {
    json::for_each_element(nodes, [&](auto node) {
      auto read = read_return(node);
      if (!read) {
        failed = std::move(read.error());
        return false;
      }
      returns.push_back(std::move(*read));
      return true;
    });
  };
  for_each_at(data, RETURN_NODES, reset, leaf);
  if (failed) return std::unexpected(std::move(*failed));
  return returns;
}

constexpr std::array<std::string_view, 3> REVERSE_ORDER_NODES = {"node", "reverseFulfillmentOrders",
                                                                 "nodes"};

template <typename View>
std::expected<std::vector<ReverseDeliveryTracking>, GraphqlError> read_reverse_tracking(View data) {
  std::vector<ReverseDeliveryTracking> deliveries;
  auto reset = [&deliveries] { deliveries.clear(); };
  auto leaf = [&deliveries](auto orders) {
    json::for_each_element(orders, [&deliveries](auto order) {
      // The order's status may come after its deliveries: they wait for it.
      std::optional<std::string_view> status;
      std::vector<Delivery> found;
      json::for_each_member(order, [&](std::string_view key, auto member) {
        if (json::key_is(key, "status")) {
          status = json::text(member);
        } else if (json::key_is(key, "reverseDeliveries")) {
          found.clear();
          for_each_node(
              member, [&found] { found.clear(); },
              [&found](auto delivery) { found.push_back(delivery_of(delivery)); });
        }
      });
      const bool completed = is_completed_status(status);
      for (auto& delivery : found)
        deliveries.push_back(tracking_of(std::move(delivery), completed));
    });
  };
  for_each_at(data, REVERSE_ORDER_NODES, reset, leaf);
  return deliveries;
}

// The pageInfo of a connection that is present: hasNextPage must be a
// boolean, and a next page needs a cursor, or the rest could not be read.
template <typename View>
std::expected<PageInfo, GraphqlError> read_page_info(View connection, std::string_view name) {
  const auto fail = [name](std::string_view what) {
    return std::unexpected(
        GraphqlError::parse("Connection '" + std::string(name) + "' " + std::string(what)));
  };
  if (!json::is_present(connection) || json::is_null(connection)) {
    return std::unexpected(
        GraphqlError::parse("No '" + std::string(name) + "' connection in the answer"));
  }
  const auto info = json::member(connection, "pageInfo");
  const auto more = json::boolean(json::member(info, "hasNextPage"));
  if (!more) return fail("has no pageInfo.hasNextPage");
  PageInfo page{.has_next_page = *more,
                .end_cursor = text_or_empty(json::member(info, "endCursor"))};
  if (page.has_next_page && page.end_cursor.empty())
    return fail("has a next page but no endCursor");
  if (!json::array(json::member(connection, "nodes"))) return fail("has no nodes list");
  return page;
}

// The page of a connection that a paged document selects (pageInfo and
// nodes), calling `visit` with each node and stopping at the first error.
template <typename View, typename Visit>
std::expected<PageInfo, GraphqlError> read_connection(View connection, std::string_view name,
                                                      Visit visit) {
  auto page = read_page_info(connection, name);
  if (!page) return page;
  if (const auto nodes = json::array(json::member(connection, "nodes"))) {
    for (const auto& node : *nodes) {
      if (auto error = visit(node)) return std::unexpected(std::move(*error));
    }
  }
  return page;
}

// True when `parent` (an order or a node looked up by id) is absent or null:
// the object does not exist, so it has no elements either.
template <typename View>
bool is_missing(View parent) {
  return !json::is_present(parent) || json::is_null(parent);
}
// Sends the query and reads the answer's body in order with `read_data`,
// which gets the answer's "data" (a value read in order, or a document's).
template <typename Result, typename ReadData>
std::expected<Result, GraphqlError> query_and_read(const ShopifyGraphqlClient& client,
                                                   const GraphqlTransport& send,
                                                   std::string_view query, const Json& variables,
                                                   ReadData read_data) {
  using Answer = std::expected<Result, GraphqlError>;
  if (!send) return std::unexpected(GraphqlError::http("no transport to send the query with"));
  std::expected<HttpResponse, net::TransportFailure> answer;
  const auto failed = [](std::string message) {
    return std::unexpected(
        net::TransportFailure{net::FailureKind::ProtocolError, std::move(message)});
  };
  try {
    answer = send(build_graphql_request(client, query, variables));
  } catch (const std::exception& error) {
    answer = failed(error.what());
  } catch (...) {
    answer = failed("the transport failed without a message");
  }
  if (!answer) {
    return std::unexpected(
        GraphqlError::http(without_secret(answer.error().message, client.access_token())));
  }
  if (answer->status < 200 || answer->status > 299) {
    // Only the kind matters here, not the server's wait, so the clock's
    // reading is not needed.
    const auto outcome = net::classify(answer, std::chrono::system_clock::time_point{});
    std::string message = "HTTP status " + std::to_string(answer->status);
    if (outcome.kind == net::OutcomeKind::Throttled) {
      return std::unexpected(GraphqlError::throttled(std::move(message)));
    }
    return std::unexpected(GraphqlError::http(std::move(message)));
  }
  return core::fast_json::read_in_order(
      answer->body,
      [&read_data](auto root) -> Answer { return read_answer<Result>(root, read_data); },
      [](std::string error) -> Answer {
        return std::unexpected(GraphqlError::parse("Response body is not JSON: " + error));
      });
}

// The document of a "data" value: a copy of the document's (which a parsed
// answer keeps within the depth bound), or of the values read in order.
Json data_document(const Json* data) { return *data; }
#ifndef INTEGRATIONS_NO_FAST_READER
Json data_document(core::fast_json::Cursor data) { return json::to_document(data); }
#endif

}  // namespace

// The page sizes keep what each query may cost (returns x lines, orders x
// deliveries) well below the cost the API allows a single query.
const std::string_view RETURNS_FOR_ORDER_QUERY = R"(query ReturnsForOrder($orderId: ID!) {
  order(id: $orderId) {
    returns(first: 20) {
      nodes {
        id
        name
        status
        returnLineItems(first: 25) {
          nodes {
            quantity
          }
        }
      }
    }
  }
})";

const std::string_view REVERSE_TRACKING_QUERY = R"(query ReverseDeliveryTracking($returnId: ID!) {
  node(id: $returnId) {
    ... on Return {
      reverseFulfillmentOrders(first: 10) {
        nodes {
          status
          reverseDeliveries(first: 10) {
            nodes {
              id
              deliverable {
                ... on ReverseDeliveryShippingDeliverable {
                  tracking {
                    number
                  }
                }
              }
            }
          }
        }
      }
    }
  }
})";

// The paged documents. Each connection selects pageInfo; the outer one takes
// its cursor as the variable "after" (null for the first page). An inner
// connection's first page comes with its parent, and when it has more, the
// follow-up document reads the rest from its endCursor. Page sizes keep the
// requested cost of every document well below the API's limit for a single
// query (1000 points): about 563, 253, 333 and 303.
const std::string_view ORDER_RETURNS_PAGE_QUERY =
    R"(query OrderReturnsPage($orderId: ID!, $after: String) {
  order(id: $orderId) {
    returns(first: 20, after: $after) {
      pageInfo {
        hasNextPage
        endCursor
      }
      nodes {
        id
        name
        status
        returnLineItems(first: 25) {
          pageInfo {
            hasNextPage
            endCursor
          }
          nodes {
            quantity
          }
        }
      }
    }
  }
})";

const std::string_view RETURN_LINE_ITEMS_PAGE_QUERY =
    R"(query ReturnLineItemsPage($returnId: ID!, $after: String) {
  node(id: $returnId) {
    ... on Return {
      returnLineItems(first: 250, after: $after) {
        pageInfo {
          hasNextPage
          endCursor
        }
        nodes {
          quantity
        }
      }
    }
  }
})";

const std::string_view REVERSE_FULFILLMENT_ORDERS_PAGE_QUERY =
    R"(query ReverseFulfillmentOrdersPage($returnId: ID!, $after: String) {
  node(id: $returnId) {
    ... on Return {
      reverseFulfillmentOrders(first: 10, after: $after) {
        pageInfo {
          hasNextPage
          endCursor
        }
        nodes {
          id
          status
          reverseDeliveries(first: 10) {
            pageInfo {
              hasNextPage
              endCursor
            }
            nodes {
              id
              deliverable {
                ... on ReverseDeliveryShippingDeliverable {
                  tracking {
                    number
                  }
                }
              }
            }
          }
        }
      }
    }
  }
})";

const std::string_view REVERSE_DELIVERIES_PAGE_QUERY =
    R"(query ReverseDeliveriesPage($reverseFulfillmentOrderId: ID!, $after: String) {
  node(id: $reverseFulfillmentOrderId) {
    ... on ReverseFulfillmentOrder {
      status
      reverseDeliveries(first: 100, after: $after) {
        pageInfo {
          hasNextPage
          endCursor
        }
        nodes {
          id
          deliverable {
            ... on ReverseDeliveryShippingDeliverable {
              tracking {
                number
              }
            }
          }
        }
      }
    }
  }
})";

std::string ShopifyGraphqlClient::graphql_url() const {
  std::string url = shop_.admin_url();
  url += "/api/";
  url += API_VERSION;
  url += "/graphql.json";
  return url;
}

std::ostream& operator<<(std::ostream& out, const ShopifyGraphqlClient& client) {
  out << "ShopifyGraphqlClient{";
  write_shop_fields(out, client.shop_value());
  return out << '}';
}

std::string order_gid(std::string_view order_id) {
  if (order_id.starts_with("gid://")) return std::string(order_id);
  return std::string(ORDER_GID_PREFIX) + std::string(order_id);
}

std::ostream& operator<<(std::ostream& out, const GraphqlError& error) {
  switch (error.kind()) {
    case GraphqlError::Kind::Http:
      out << "Http";
      break;
    case GraphqlError::Kind::Parse:
      out << "Parse";
      break;
    case GraphqlError::Kind::Query:
      out << "Query";
      break;
    case GraphqlError::Kind::Throttled:
      out << "Throttled";
      break;
  }
  return out << '(' << core::text::quoted(error.message()) << ')';
}

GraphqlTransport send_through(net::Transport& transport) {
  return [&transport](const GraphqlRequest& request) { return transport.send(request); };
}

GraphqlRequest build_graphql_request(const ShopifyGraphqlClient& client, std::string_view query,
                                     const Json& variables) {
  // The body is written piece by piece rather than by copying `variables`
  // into a body document: that copy and the library's writer recurse once per
  // level of the caller's document. The members stand in ascending key order,
  // as the library writes them. Texts that are not valid UTF-8 are written
  // with U+FFFD in their place rather than making the writer throw.
  std::string body = R"({"query":)";
  body += core::json_depth::write_compact(Json(std::string(query)));
  body += R"(,"variables":)";
  body += core::json_depth::write_compact(variables);
  body += '}';
  return {
      .method = net::Method::Post,
      .url = client.graphql_url(),
      .headers = {{"Content-Type", "application/json"},
                  {"Accept", "application/json"},
                  {std::string(ACCESS_TOKEN_HEADER), client.access_token()}},
      .body = std::move(body),
      .idempotency = net::Idempotency::Idempotent,
  };
}

std::expected<Json, GraphqlError> execute_query(const ShopifyGraphqlClient& client,
                                                const GraphqlTransport& send,
                                                std::string_view query, const Json& variables) {
  return query_and_read<Json>(client, send, query, variables,
                              [](auto data) { return data_document(data); });
}

std::expected<Json, GraphqlError> parse_graphql_response(const Json& response) {
  return read_answer<Json>(&response, [](const Json* data) -> std::expected<Json, GraphqlError> {
    // A parsed answer is never this deep, but a document built by the caller
    // can be, and copying it would recurse once per level.
    if (core::json_depth::nested_deeper_than(*data, json::MAX_DEPTH)) {
      return std::unexpected(GraphqlError::parse("'data' nested deeper than " +
                                                 std::to_string(json::MAX_DEPTH) + " levels"));
    }
    return *data;
  });
}

std::optional<ReturnStatus> ReturnStatus::from_graphql(std::string_view text) noexcept {
  if (text == "REQUESTED") return Requested;
  if (text == "APPROVED") return Approved;
  if (text == "OPEN") return Open;
  if (text == "CLOSED") return Closed;
  if (text == "DECLINED") return Declined;
  if (text == "CANCELED") return Canceled;
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, ReturnStatus status) {
  switch (status.value()) {
    case ReturnStatus::Value::Requested:
      return out << "Requested";
    case ReturnStatus::Value::Approved:
      return out << "Approved";
    case ReturnStatus::Value::Open:
      return out << "Open";
    case ReturnStatus::Value::Closed:
      return out << "Closed";
    case ReturnStatus::Value::Declined:
      return out << "Declined";
    case ReturnStatus::Value::Canceled:
      return out << "Canceled";
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const ReturnLineItem& item) {
  return out << "ReturnLineItem{quantity: " << item.quantity << '}';
}

std::ostream& operator<<(std::ostream& out, const ShopifyReturn& shopify_return) {
  out << "ShopifyReturn{id: " << core::text::quoted(shopify_return.id)
      << ", status: " << shopify_return.status
      << ", name: " << core::text::quoted(shopify_return.name) << ", line_items: [";
  for (std::size_t index = 0; index < shopify_return.line_items.size(); ++index) {
    if (index > 0) out << ", ";
    out << shopify_return.line_items[index];
  }
  return out << "]}";
}

std::ostream& operator<<(std::ostream& out, const ReverseTrackingStatus& status) {
  switch (status.kind()) {
    case ReverseTrackingStatus::Kind::InTransit:
      return out << "InTransit";
    case ReverseTrackingStatus::Kind::Delivered:
      return out << "Delivered";
    case ReverseTrackingStatus::Kind::Unknown:
      return out << "Unknown(" << core::text::quoted(status.reason()) << ')';
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const ReverseDeliveryTracking& tracking) {
  return out << "ReverseDeliveryTracking{reverse_delivery_id: "
             << core::text::quoted(tracking.reverse_delivery_id) << ", status: " << tracking.status
             << '}';
}

std::expected<std::vector<ShopifyReturn>, GraphqlError> parse_returns_response(const Json& data) {
  return read_returns(&data);
}

std::expected<std::vector<ReverseDeliveryTracking>, GraphqlError> parse_reverse_tracking_response(
    const Json& data) {
  return read_reverse_tracking(&data);
}

std::expected<std::vector<ShopifyReturn>, GraphqlError> returns_for_order(
    const ShopifyGraphqlClient& client, const GraphqlTransport& send, std::string_view order_id) {
  const Json variables = {{"orderId", order_gid(order_id)}};
  return query_and_read<std::vector<ShopifyReturn>>(client, send, RETURNS_FOR_ORDER_QUERY,
                                                    variables,
                                                    [](auto data) { return read_returns(data); });
}

std::expected<std::vector<ReverseDeliveryTracking>, GraphqlError> reverse_fulfillment_tracking(
    const ShopifyGraphqlClient& client, const GraphqlTransport& send, std::string_view return_id) {
  const Json variables = {{"returnId", std::string(return_id)}};
  return query_and_read<std::vector<ReverseDeliveryTracking>>(
      client, send, REVERSE_TRACKING_QUERY, variables,
      [](auto data) { return read_reverse_tracking(data); });
}

std::ostream& operator<<(std::ostream& out, const PageInfo& page) {
  return out << "PageInfo{has_next_page: " << (page.has_next_page ? "true" : "false")
             << ", end_cursor: " << core::text::quoted(page.end_cursor) << '}';
}

std::expected<ReturnsPage, GraphqlError> parse_order_returns_page(const Json& data) {
  ReturnsPage result;
  const Json* order = json::member(data, "order");
  if (is_missing(order)) return result;
  auto page = read_connection(json::member(order, "returns"), "returns",
                              [&result](const Json& node) -> std::optional<GraphqlError> {
                                auto read = read_return(&node);
                                if (!read) return std::move(read.error());
                                auto lines = read_page_info(json::member(node, "returnLineItems"),
                                                            "returnLineItems");
                                if (!lines) return std::move(lines.error());
                                result.returns.push_back({std::move(*read), std::move(*lines)});
                                return std::nullopt;
                              });
  if (!page) return std::unexpected(std::move(page.error()));
  result.page = std::move(*page);
  return result;
}

std::expected<ReturnLineItemsPage, GraphqlError> parse_return_line_items_page(const Json& data) {
  ReturnLineItemsPage result;
  auto page = read_connection(json::member(json::member(data, "node"), "returnLineItems"),
                              "returnLineItems",
                              [&result](const Json& line) -> std::optional<GraphqlError> {
                                result.line_items.push_back({.quantity = quantity_of(&line)});
                                return std::nullopt;
                              });
  if (!page) return std::unexpected(std::move(page.error()));
  result.page = std::move(*page);
  return result;
}

std::expected<ReverseFulfillmentOrdersPage, GraphqlError> parse_reverse_fulfillment_orders_page(
    const Json& data) {
  ReverseFulfillmentOrdersPage result;
  const Json* node = json::member(data, "node");
  if (is_missing(node)) return result;
  auto page = read_connection(
      json::member(node, "reverseFulfillmentOrders"), "reverseFulfillmentOrders",
      [&result](const Json& order) -> std::optional<GraphqlError> {
        ReverseFulfillmentOrdersPage::Entry entry{.id = text_or_empty(json::member(order, "id"))};
        const bool completed = is_completed(&order);
        auto deliveries =
            read_connection(json::member(order, "reverseDeliveries"), "reverseDeliveries",
                            [&](const Json& delivery) -> std::optional<GraphqlError> {
                              entry.deliveries.push_back(read_delivery(&delivery, completed));
                              return std::nullopt;
                            });
        if (!deliveries) return std::move(deliveries.error());
        entry.deliveries_page = std::move(*deliveries);
        result.orders.push_back(std::move(entry));
        return std::nullopt;
      });
  if (!page) return std::unexpected(std::move(page.error()));
  result.page = std::move(*page);
  return result;
}

std::expected<ReverseDeliveriesPage, GraphqlError> parse_reverse_deliveries_page(const Json& data) {
  ReverseDeliveriesPage result;
  const Json* order = json::member(data, "node");
  const bool completed = is_completed(order);
  auto page = read_connection(json::member(order, "reverseDeliveries"), "reverseDeliveries",
                              [&](const Json& delivery) -> std::optional<GraphqlError> {
                                result.deliveries.push_back(read_delivery(&delivery, completed));
                                return std::nullopt;
                              });
  if (!page) return std::unexpected(std::move(page.error()));
  result.page = std::move(*page);
  return result;
}

}  // namespace integrations::shopify::graphql_client
