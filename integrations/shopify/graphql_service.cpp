/*
 * Reads a shop's orders, fulfilments, returns and reverse deliveries over the Admin GraphQL API
 * and hands them back as the REST service's record types. Every request goes through query(): it
 * checks the shop name, runs graphql_client::execute_query over send(), and turns any failure into
 * an Error using what the shared Exchange recorded. send() moves each request onto this service's
 * endpoint, caps its timeouts and runs it through the retry loop, with the throttle as limiter.
 * read_connection() and stream_orders() follow cursors page by page, and nested connections (line
 * items, deliveries) are read on from the end cursor their parent page gave.
 */
#include "integrations/shopify/graphql_service.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "integrations/core/text.hpp"
#include "integrations/net/outcome.hpp"
#include "integrations/net/pager.hpp"
#include "integrations/shopify/order_fulfillment_client.hpp"
#include "integrations/shopify/shop_name.hpp"

namespace integrations::shopify::graphql_service {
namespace gc = graphql_client;
namespace {

using std::chrono::milliseconds;

// Gives a cursor only when the page says another follows, so the cursor of a last page never leads
// to one more request.
std::optional<std::string> next_cursor(const gc::PageInfo& page) {
  if (!page.has_next_page) return std::nullopt;
  return page.end_cursor;
}

// With no cursor the query gets null for $after, which asks for the first page.
Json after_variable(const std::optional<std::string>& cursor) {
  return cursor ? Json(*cursor) : Json(nullptr);
}

}  // namespace

// What one query learnt about its exchanges, for its error.
struct GraphqlService::Exchange {
  // The last exchange's status, and its error when it did not succeed.
  int status = 0;
  // Set by send() when the loop refused or did not succeed, and cleared at each send, so it only
  // describes the last exchange.
  std::optional<Error> failed{};
  // Summed over every send of one query, retries included.
  int attempts = 0;
};

namespace {

// The code of a query's failure that the shop answered (query errors,
// throttling, an answer that does not read).
ErrorCode code_for(GraphqlError::Kind kind) {
  // A Parse error, or an Http error that reaches this point, reads as BadAnswer.
  switch (kind) {
    case GraphqlError::Kind::Throttled:
      return ErrorCode::Throttled;
    case GraphqlError::Kind::Query:
      return ErrorCode::Rejected;
    case GraphqlError::Kind::Parse:
    case GraphqlError::Kind::Http:
      break;
  }
  return ErrorCode::BadAnswer;
}

// The inverse of graphql_error() below; after the switch, any other value falls back to the Http
// reason.
std::string_view reason_for(GraphqlError::Kind kind) {
  switch (kind) {
    case GraphqlError::Kind::Http:
      return reasons::HTTP;
    case GraphqlError::Kind::Parse:
      return reasons::PARSE;
    case GraphqlError::Kind::Query:
      return reasons::QUERY;
    case GraphqlError::Kind::Throttled:
      return reasons::THROTTLED;
  }
  return reasons::HTTP;
}

}  // namespace

// Rebuilds the GraphQL error kind from an Error's reason; any reason not named here reads as an
// Http error.
GraphqlError graphql_error(const Error& error) {
  if (error.reason == reasons::PARSE) return GraphqlError::parse(error.message);
  if (error.reason == reasons::QUERY) return GraphqlError::query(error.message);
  if (error.reason == reasons::THROTTLED) return GraphqlError::throttled(error.message);
  return GraphqlError::http(error.message);
}

// api_base_ reads options_ and client_, and endpoint_ reads api_base_, so these members must be
// declared in that order for the initialisers to see set values.
GraphqlService::GraphqlService(Shop shop, net::Transport& transport, net::Clock& clock,
                               Options options)
    : client_(std::move(shop)),
      transport_(transport),
      clock_(clock),
      options_(std::move(options)),
      api_base_(options_.admin_url.value_or(client_.shop_value().admin_url()) + "/api/" +
                std::string(GRAPHQL_API_VERSION)),
      endpoint_(api_base_ + "/graphql.json"),
      throttle_(clock, options_.throttle) {
  // Without a random source given, the shared one is used, so the retry loop always has one.
  if (!options_.random) options_.random = net::shared_random_source();
}

// Only URLs that lies_under places beneath api_base_ may carry the access token.
bool GraphqlService::may_carry_token(std::string_view url) const noexcept {
  return lies_under(url, api_base_);
}

std::expected<net::Response, net::TransportFailure> GraphqlService::send(const net::Request& built,
                                                                         Exchange& exchange) {
  // graphql_client builds every request for the shop's own endpoint; it goes
  // to this service's endpoint instead. Anything else is not sent.
  if (built.url != client_.graphql_url()) {
    return std::unexpected(
        net::TransportFailure{net::FailureKind::ProtocolError,
                              "refused to send a request for another URL than the endpoint"});
  }
  // The copy keeps every header and the body and changes only the URL.
  net::Request request = built;
  request.url = endpoint_;
  // The option can only lower the timeouts: a 30 s total with a 5 s request_timeout becomes 5 s,
  // and a 2 s connect timeout stays 2 s.
  if (options_.request_timeout) {
    request.total_timeout = std::min(request.total_timeout, *options_.request_timeout);
    request.connect_timeout = std::min(request.connect_timeout, *options_.request_timeout);
  }
  // The check runs on the rewritten URL, because that is where the token is sent.
  if (!may_carry_token(request.url)) {
    return std::unexpected(
        net::TransportFailure{net::FailureKind::ProtocolError,
                              "refused to send the access token outside " + api_base_ + "/"});
  }
  // One loop: failures and 5xx are retried with backoff under Options::retry;
  // the throttle, as the limiter, waits for points and has throttled answers
  // waited out by the points they need.
  net::RetryOptions retry{.policy = throttle_.throttled_policy(options_.retry),
                          .limiter = &throttle_,
                          .stop = options_.stop,
                          .on_wait = waits_.recorder(options_.on_wait)};
  // One call covers every attempt, the backoff between them and the throttle's waits.
  auto sent = net::send_with_retries(transport_, request, retry, clock_, options_.random);
  // Attempts add up over all sends of the query, while status keeps only the last one.
  exchange.attempts += sent.attempts;
  exchange.status = sent.outcome.status;
  exchange.failed.reset();
  // The loop's own reading is kept for query() to use, tagged with the method and endpoint.
  if (sent.refusal || !sent.succeeded()) exchange.failed = net::error_of(sent, "POST " + endpoint_);
  // A refusal goes back to graphql_client as a protocol failure; anything else goes back as the
  // loop's result.
  if (sent.refusal) {
    return std::unexpected(
        net::TransportFailure{net::FailureKind::ProtocolError, sent.refusal->message});
  }
  return std::move(sent.result);
}

// read turns the query's data into an expected value, and its value_type is what query returns on
// success.
template <typename Read>
auto GraphqlService::query(std::string_view document, const Json& variables, Read read)
    -> std::expected<typename std::invoke_result_t<Read, const Json&>::value_type, Error> {
  // The name becomes the host: a name that is not a shop's could send the
  // token elsewhere.
  if (!shop_name::is_shop_name(client_.shop_value().name())) {
    return std::unexpected(Error::make(ErrorCode::InvalidArgument,
                                       "not sent: " + std::string(shop_name::EXPECTED)));
  }
  // Shared by send_once, which fills it, and failed, which reads it, for the whole query.
  Exchange exchange;
  const auto failed = [&exchange](GraphqlError cause) {
    // What the exchange came to (a refusal, a stop, no answer, a status) is
    // the loop's reading of it; what an answer said is the shop's.
    Error error;
    // For an Http cause the loop's Error is kept whole (code, status, server wait), and only the
    // message and reason are replaced below.
    if (cause.kind() == GraphqlError::Kind::Http && exchange.failed) {
      error = *exchange.failed;
    } else {
      // Nothing was sent (a request for another endpoint), or the shop
      // answered and the answer said why.
      const bool sent = exchange.attempts > 0;
      // With no attempt made, nothing reached the network and the code is Transport; otherwise the
      // code follows the kind of error the answer gave.
      error = Error::make(sent ? code_for(cause.kind()) : ErrorCode::Transport, {},
                          exchange.status);
      // A throttled answer keeps the server's requested wait, so the caller can wait it out.
      if (exchange.failed && cause.kind() == GraphqlError::Kind::Throttled) {
        error.server_wait = exchange.failed->server_wait;
      }
    }
    error.message = cause.message();
    error.reason = reason_for(cause.kind());
    error.attempts = exchange.attempts;
    return std::unexpected(std::move(error));
  };
  const gc::GraphqlTransport send_once = [this, &exchange](const gc::GraphqlRequest& request) {
    return send(request, exchange);
  };
  // Errors from the exchange and from reading the data both go through failed, so every failure
  // carries attempts and a reason.
  auto data = gc::execute_query(client_, send_once, document, variables);
  if (!data) return failed(std::move(data.error()));
  auto result = read(*data);
  if (!result) return failed(std::move(result.error()));
  return std::move(*result);
}

std::expected<Json, Error> GraphqlService::execute(std::string_view document,
                                                   const Json& variables) {
  // The data is handed back unread, so only exchange and GraphQL errors can fail.
  return query(document, variables,
               [](const Json& data) -> std::expected<Json, GraphqlError> { return data; });
}

// Reads every page of one connection into a vector. The pager has no token on its first call, so
// start is used; nested connections pass the end cursor their parent page gave, and top-level ones
// pass none.
template <typename Item, typename Fetch>
std::expected<std::vector<Item>, Error> GraphqlService::read_connection(
    std::string_view name, const std::optional<std::string>& start, Fetch fetch) {
  auto items = net::collect_pages<Item, Error>(
      [&](const std::optional<std::string>& token) -> std::expected<net::Page<Item>, Error> {
        return fetch(token ? token : start);
      },
      {.max_pages = options_.max_pages});
  if (items) return std::move(*items);
  auto& failure = items.error();
  // A page's own error is kept as it was, with the count of pages already read added.
  if (failure.page_error) {
    Error error = std::move(*failure.page_error);
    error.pages_read = failure.pages_read;
    return std::unexpected(std::move(error));
  }
  // The pager stopped on its own, after too many pages or on a cursor seen before; both become a
  // BadAnswer with the parse reason.
  const std::string what = failure.reason == net::PagerStop::TooManyPages
                               ? "has more than " + std::to_string(options_.max_pages) + " pages"
                               : "repeats a cursor";
  Error error = Error::make(ErrorCode::BadAnswer,
                            "Connection '" + std::string(name) + "' " + what);
  error.reason = reasons::PARSE;
  error.pages_read = failure.pages_read;
  return std::unexpected(std::move(error));
}

std::expected<std::vector<ShopifyReturn>, Error> GraphqlService::returns_for_order(
    std::string_view order_id) {
  using Entry = gc::ReturnsPage::Entry;
  // The id may be a bare number or a global id.
  const std::string order = gc::order_gid(order_id);
  auto entries = read_connection<Entry>(
      "returns", std::nullopt,
      [&](const std::optional<std::string>& after) -> std::expected<net::Page<Entry>, Error> {
        auto page = query(gc::ORDER_RETURNS_PAGE_QUERY,
                          {{"orderId", order}, {"after", after_variable(after)}},
                          gc::parse_order_returns_page);
        if (!page) return std::unexpected(std::move(page.error()));
        return net::Page<Entry>{std::move(page->returns), next_cursor(page->page)};
      });
  if (!entries) return std::unexpected(std::move(entries.error()));

  std::vector<ShopifyReturn> returns;
  returns.reserve(entries->size());
  for (auto& entry : *entries) {
    // Only returns whose embedded line items have more pages cost extra queries; they are read on
    // from that page's end cursor and appended in order.
    if (entry.line_items_page.has_next_page) {
      const std::string& id = entry.value.id;
      auto rest = read_connection<gc::ReturnLineItem>(
          "returnLineItems", entry.line_items_page.end_cursor,
          [&](const std::optional<std::string>& after)
              -> std::expected<net::Page<gc::ReturnLineItem>, Error> {
            auto page = query(gc::RETURN_LINE_ITEMS_PAGE_QUERY,
                              {{"returnId", id}, {"after", after_variable(after)}},
                              gc::parse_return_line_items_page);
            if (!page) return std::unexpected(std::move(page.error()));
            return net::Page<gc::ReturnLineItem>{std::move(page->line_items),
                                                 next_cursor(page->page)};
          });
      if (!rest) return std::unexpected(std::move(rest.error()));
      auto& lines = entry.value.line_items;
      lines.insert(lines.end(), rest->begin(), rest->end());
    }
    returns.push_back(std::move(entry.value));
  }
  return returns;
}

std::expected<std::vector<ReverseDeliveryTracking>, Error>
GraphqlService::reverse_fulfillment_tracking(std::string_view return_id) {
  using Entry = gc::ReverseFulfillmentOrdersPage::Entry;
  const std::string id(return_id);
  // Reverse fulfilment orders are read first; each one's deliveries are then flattened into one
  // list in the order they came.
  auto orders = read_connection<Entry>(
      "reverseFulfillmentOrders", std::nullopt,
      [&](const std::optional<std::string>& after) -> std::expected<net::Page<Entry>, Error> {
        auto page = query(gc::REVERSE_FULFILLMENT_ORDERS_PAGE_QUERY,
                          {{"returnId", id}, {"after", after_variable(after)}},
                          gc::parse_reverse_fulfillment_orders_page);
        if (!page) return std::unexpected(std::move(page.error()));
        return net::Page<Entry>{std::move(page->orders), next_cursor(page->page)};
      });
  if (!orders) return std::unexpected(std::move(orders.error()));

  std::vector<ReverseDeliveryTracking> deliveries;
  for (auto& order : *orders) {
    for (auto& delivery : order.deliveries) deliveries.push_back(std::move(delivery));
    // Deliveries beyond the first embedded page are read on from its end cursor.
    if (!order.deliveries_page.has_next_page) continue;
    auto rest = read_connection<ReverseDeliveryTracking>(
        "reverseDeliveries", order.deliveries_page.end_cursor,
        [&](const std::optional<std::string>& after)
            -> std::expected<net::Page<ReverseDeliveryTracking>, Error> {
          auto page =
              query(gc::REVERSE_DELIVERIES_PAGE_QUERY,
                    {{"reverseFulfillmentOrderId", order.id}, {"after", after_variable(after)}},
                    gc::parse_reverse_deliveries_page);
          if (!page) return std::unexpected(std::move(page.error()));
          return net::Page<ReverseDeliveryTracking>{std::move(page->deliveries),
                                                    next_cursor(page->page)};
        });
    if (!rest) return std::unexpected(std::move(rest.error()));
    for (auto& delivery : *rest) deliveries.push_back(std::move(delivery));
  }
  return deliveries;
}

// Pages through an orders connection and passes each page to consume as it arrives, so the whole
// listing is never held here. The count returned is the pager's item count.
template <typename Consume>
std::expected<std::size_t, Error> GraphqlService::stream_orders(std::string_view document,
                                                               const Json& variables,
                                                               Consume consume) {
  namespace go = graphql_orders;
  // Counts consecutive pages that had no orders but gave a next cursor.
  std::size_t empty_in_a_row = 0;
  auto read = net::for_each_page<go::OrderFields, Error>(
      [&](const std::optional<std::string>& after)
          -> std::expected<net::Page<go::OrderFields>, Error> {
        // Each page copies the caller's variables and adds its own cursor, so pages never share
        // state through them.
        Json page_variables = variables;
        page_variables["after"] = after_variable(after);
        auto page = query(document, page_variables, go::parse_orders_page);
        if (!page) return std::unexpected(std::move(page.error()));
        auto next = next_cursor(page->page);
        // New cursors with no orders behind them: a listing that would
        // never end.
        empty_in_a_row = page->orders.empty() && next ? empty_in_a_row + 1 : 0;
        // The max with 1 means a setting of 0 still stops at the first such page instead of never
        // stopping.
        if (empty_in_a_row >= std::max<std::size_t>(options_.max_empty_pages, 1)) {
          Error error = Error::make(ErrorCode::BadAnswer,
                                    "Connection 'orders' gave " + std::to_string(empty_in_a_row) +
                                        " pages in a row without an order, each with a next page");
          error.reason = reasons::STALLED;
          return std::unexpected(std::move(error));
        }
        return net::Page<go::OrderFields>{std::move(page->orders), std::move(next)};
      },
      consume, {.max_pages = options_.max_pages});
  // On success the result is the number of orders read.
  if (read) return read->items;
  auto& failure = read.error();
  if (failure.page_error) {
    Error error = std::move(*failure.page_error);
    error.pages_read = failure.pages_read;
    return std::unexpected(std::move(error));
  }
  // Pager stops are reported as in read_connection, under the name 'orders'.
  const std::string what = failure.reason == net::PagerStop::TooManyPages
                               ? "has more than " + std::to_string(options_.max_pages) + " pages"
                               : "repeats a cursor";
  Error error = Error::make(ErrorCode::BadAnswer, "Connection 'orders' " + what);
  error.reason = reasons::PARSE;
  error.pages_read = failure.pages_read;
  return std::unexpected(std::move(error));
}

namespace {
// Hands each page of order fields on as REST's records.
auto as_order_pages(const GraphqlService::OrderPageConsumer& consume) {
  // The returned lambda holds consume by reference, so it must not outlive the consumer; each
  // caller below uses it within its own call.
  return [&consume](std::vector<graphql_orders::OrderFields>&& page) {
    std::vector<ShopifyOrder> orders;
    orders.reserve(page.size());
    for (auto& fields : page) orders.push_back(graphql_orders::as_order(std::move(fields)));
    consume(std::move(orders));
  };
}
}  // namespace

std::expected<std::size_t, Error> GraphqlService::each_order_page(
    const OrderPageConsumer& consume) {
  // A null search query lists every order.
  return stream_orders(graphql_orders::ORDERS_PAGE_QUERY, {{"query", nullptr}},
                       as_order_pages(consume));
}

std::expected<std::vector<ShopifyOrder>, Error> GraphqlService::orders() {
  std::vector<ShopifyOrder> orders;
  auto read = each_order_page([&orders](std::vector<ShopifyOrder>&& page) {
    for (auto& order : page) orders.push_back(std::move(order));
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return orders;
}

std::expected<std::size_t, Error> GraphqlService::each_customer_order_page(
    std::string_view customer_id, const OrderPageConsumer& consume) {
  // An empty id is refused before any request is made.
  if (customer_id.empty()) {
    return std::unexpected(Error::make(ErrorCode::InvalidArgument, "the customer id is empty"));
  }
  // customer_gid accepts a bare number or a customer global id.
  return stream_orders(graphql_orders::CUSTOMER_ORDERS_PAGE_QUERY,
                       {{"customerId", graphql_orders::customer_gid(customer_id)}},
                       as_order_pages(consume));
}

std::expected<std::vector<ShopifyOrder>, Error> GraphqlService::orders_for_customer(
    std::string_view customer_id) {
  std::vector<ShopifyOrder> orders;
  auto read = each_customer_order_page(customer_id, [&orders](std::vector<ShopifyOrder>&& page) {
    for (auto& order : page) orders.push_back(std::move(order));
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return orders;
}

std::expected<std::vector<ShopifyTaggedOrder>, Error> GraphqlService::orders_by_tag(
    std::string_view tag) {
  // The search can return more than the tag rule allows; the in-memory matcher applies that rule
  // to the collected orders.
  order_fulfillment_client::InMemoryOrderFulfillmentClient matcher;
  auto read = stream_orders(graphql_orders::ORDERS_PAGE_QUERY,
                            {{"query", graphql_orders::tag_search(tag)}},
                            [&matcher](std::vector<graphql_orders::OrderFields>&& page) {
                              for (auto& fields : page) {
                                // Orders that have no tagged form (guest orders) are dropped here.
                                auto order = graphql_orders::as_tagged_order(std::move(fields));
                                if (order) matcher.tagged_orders.push_back(std::move(*order));
                              }
                            });
  if (!read) return std::unexpected(std::move(read.error()));
  return matcher.orders_by_tag(tag);
}

std::expected<std::vector<ShopifyFulfillment>, Error> GraphqlService::fulfillments_for_order(
    std::string_view order_id) {
  if (order_id.empty()) {
    return std::unexpected(Error::make(ErrorCode::InvalidArgument, "the order id is empty"));
  }
  // The gid goes into the query, while the id as given goes into each record's order_id, as REST
  // does.
  const std::string order = gc::order_gid(order_id);
  const std::string given(order_id);
  auto found = query(graphql_orders::ORDER_FULFILLMENTS_QUERY, {{"orderId", order}},
                     [&given](const Json& data) {
                       return graphql_orders::parse_order_fulfillments(given, data);
                     });
  if (!found) return std::unexpected(std::move(found.error()));
  // The query succeeded but the shop has no such order.
  if (!found->order_found) {
    return std::unexpected(Error::make(ErrorCode::NotFound, "no order " + order));
  }
  std::vector<ShopifyFulfillment> fulfillments;
  fulfillments.reserve(found->fulfillments.size());
  for (auto& entry : found->fulfillments) {
    // Fulfilments whose first page of line items was not the last are read on from its end cursor,
    // one connection per fulfilment.
    if (entry.line_items_page.has_next_page) {
      auto rest = read_connection<std::string>(
          "fulfillmentLineItems", entry.line_items_page.end_cursor,
          [&](const std::optional<std::string>& after)
              -> std::expected<net::Page<std::string>, Error> {
            auto page = query(graphql_orders::FULFILLMENT_LINE_ITEMS_PAGE_QUERY,
                              {{"fulfillmentId", entry.id}, {"after", after_variable(after)}},
                              graphql_orders::parse_fulfillment_line_items_page);
            if (!page) return std::unexpected(std::move(page.error()));
            return net::Page<std::string>{std::move(page->product_ids), next_cursor(page->page)};
          });
      if (!rest) return std::unexpected(std::move(rest.error()));
      auto& ids = entry.value.line_item_product_ids;
      // The product ids are moved onto the end of the first page's ids, keeping their order.
      ids.insert(ids.end(), std::make_move_iterator(rest->begin()),
                 std::make_move_iterator(rest->end()));
    }
    fulfillments.push_back(std::move(entry.value));
  }
  return fulfillments;
}

// The status the throttle saw last, if any answer has reported one yet.
std::optional<ThrottleStatus> GraphqlService::last_throttle_status() const {
  return throttle_.last_status();
}

std::vector<Wait> GraphqlService::waits() const { return waits_.all(); }

// Writes the shop's fields and the quoted endpoint.
std::ostream& operator<<(std::ostream& out, const GraphqlService& service) {
  out << "GraphqlService{";
  write_shop_fields(out, service.client_.shop_value());
  return out << ", endpoint: " << core::text::quoted(service.endpoint_) << '}';
}

}  // namespace integrations::shopify::graphql_service
