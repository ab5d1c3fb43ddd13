/*
 * Carries out the REST reads: get sends one authorised GET through send_with_retries, with
 * CallLimitPacer as the limiter. It turns failures into net::Error messages with Shopify's
 * reasons, and takes the next page's URL from the Link headers. stream_listing drives
 * net::for_each_page over get and a parser for each listing, and read_listing gathers the pages
 * into one vector. The public listings build their first URL with http_client and rebase it under
 * the service's API base. The pacer keeps the last call-limit reading under its own mutex, while
 * warnings_ sits under the service's mutex.
 */
#include "integrations/shopify/rest_service.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "integrations/core/json_access.hpp"
#include "integrations/core/text.hpp"
#include "integrations/net/outcome.hpp"
#include "integrations/net/pager.hpp"
#include "integrations/shopify/shop_name.hpp"

namespace integrations::shopify::rest_service {
namespace json = core::json_access;
namespace {

using std::chrono::milliseconds;

// A value of an `errors` member as text: a text as it is, numbers and other
// kinds as JSON, a list joined with ", ".
std::string error_value_text(const json::Json& value) {
  // Recursion handles nested lists: ["a", ["b", 3]] gives "a, b, 3".
  if (const auto content = json::text(&value)) return std::string(*content);
  if (const auto* elements = json::array(&value)) {
    std::string joined;
    for (const auto& element : *elements) {
      if (!joined.empty()) joined += ", ";
      joined += error_value_text(element);
    }
    return joined;
  }
  // Anything else, such as a number or an object, is written as compact JSON; the replace handler
  // keeps invalid UTF-8 from throwing.
  return value.dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

// Shopify's own meanings of 402, 403 and 423, as the error's reason.
void add_reason(Error& error) {
  switch (error.status) {
    case 402:
      error.reason = reasons::SHOP_FROZEN;
      break;
    case 403:
      // A 403 gets missing_scope only when the error's code is already Forbidden; other codes
      // under 403 get no reason.
      if (error.code == ErrorCode::Forbidden) error.reason = reasons::MISSING_SCOPE;
      break;
    case 423:
      error.reason = reasons::LOCKED;
      break;
    default:
      break;
  }
}

// The URL without its query, for messages: page_info cursors are long and
// say nothing to a reader.
std::string_view without_query(std::string_view url) { return url.substr(0, url.find('?')); }

}  // namespace

// Example: {"errors":{"title":["can't be blank","too long"]}} gives "title: can't be blank, too
// long", and {"errors":"Not Found"} gives "Not Found". Top-level members and elements are
// separated by "; ", while inner lists use ", ".
std::optional<std::string> errors_message(std::string_view body) {
  const auto document = json::parse(body);
  if (!document) return std::nullopt;
  const json::Json* errors = json::member(*document, "errors");
  // An explicit null counts as absent, so the caller's message then ends at the bare HTTP status.
  if (errors == nullptr || errors->is_null()) return std::nullopt;
  if (const auto* fields = json::object(errors)) {
    std::string joined;
    for (const auto& [name, value] : *fields) {
      if (!joined.empty()) joined += "; ";
      joined += name + ": " + error_value_text(value);
    }
    return joined;
  }
  if (const auto* elements = json::array(errors)) {
    std::string joined;
    for (const auto& element : *elements) {
      if (!joined.empty()) joined += "; ";
      joined += error_value_text(element);
    }
    return joined;
  }
  return error_value_text(*errors);
}

std::optional<CallLimit> parse_call_limit(std::string_view value) {
  const auto slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // The lambda rejects empty text, trailing characters, out-of-range values and negatives;
  // from_chars also refuses a leading '+'.
  const auto number = [](std::string_view text) -> std::optional<int> {
    int result = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
    if (error != std::errc() || end != text.data() + text.size() || text.empty() || result < 0) {
      return std::nullopt;
    }
    return result;
  };
  // Each side is trimmed first: " 39 / 40 " gives used 39 and size 40. "3/40/x" fails because
  // "40/x" has trailing text, and a size of 0 is refused so the pacer never works from an empty
  // bucket.
  const auto used = number(core::text::trim_white_space(value.substr(0, slash)));
  const auto size = number(core::text::trim_white_space(value.substr(slash + 1)));
  if (!used || !size || *size == 0) return std::nullopt;
  return CallLimit{*used, *size};
}

RestService::RestService(Shop shop, net::Transport& transport, net::Clock& clock, Options options)
    : shop_(std::move(shop)),
      transport_(transport),
      clock_(clock),
      options_(std::move(options)),
      urls_(shop_),
      pacer_(clock, options_.pacing) {
  // Options::admin_url replaces the shop's own admin URL when given; the chosen API version is
  // appended after "/api/".
  api_base_ = options_.admin_url.value_or(shop_.admin_url()) + "/api/" + options_.api_version;
  // Filled here so every send_with_retries call has a random source even when the caller supplied
  // none.
  if (!options_.random) options_.random = net::shared_random_source();
}

bool RestService::may_carry_token(std::string_view url) const noexcept {
  return lies_under(url, api_base_);
}

// Precondition: url begins with urls_.base_url(). That many leading characters are cut off and
// api_base_ is put in their place, so a custom admin URL or version takes effect for every
// listing.
std::string RestService::rebased(const std::string& url) const {
  // The translation layer builds URLs under the shop's own base; the same
  // path and query go under this service's base.
  return api_base_ + url.substr(urls_.base_url().size());
}

net::Admission CallLimitPacer::admit(const net::Request&) {
  // With pacing off or a leak rate of zero or less, no wait is computed, which also keeps the
  // division below away from zero.
  if (!pacing_.enabled || pacing_.leak_per_second <= 0) return net::Admission::go();
  std::lock_guard lock(mutex_);
  // Until an answer with a readable header has been recorded, there is nothing to estimate from,
  // so requests go at once.
  if (!call_limit_) return net::Admission::go();
  const double elapsed = std::chrono::duration<double>(clock_.now() - call_limit_at_).count();
  // A fill reported above the size is taken as the size, so that no wait
  // is longer than draining a full bucket.
  const double reported = std::min(call_limit_->used, call_limit_->size);
  // Example: header "38/40" with leak 2 per second and headroom 2. Right away, used is 38 and
  // allowed is 38, so the wait is (38 - 38 + 1) / 2 = 0.5 s, that is 500 ms. One second later,
  // used is 36 and the request goes at once. A clock that went backwards counts as no time
  // elapsed.
  const double used = std::max(0.0, reported - std::max(0.0, elapsed) * pacing_.leak_per_second);
  // A headroom below 1 is treated as 1, so at least one call is always kept free.
  const double allowed = call_limit_->size - std::max(pacing_.headroom, 1);
  if (used < allowed) return net::Admission::go();
  // Wait until the fill has leaked below what is allowed by one call.
  const double seconds = (used - allowed + 1) / pacing_.leak_per_second;
  // Rounded up to whole milliseconds, so the wait never ends before the estimate allows.
  return net::Admission::after(milliseconds(static_cast<long long>(std::ceil(seconds * 1000))),
                               "call_limit", "the shop's call limit is nearly used up");
}

std::string CallLimitPacer::record(const net::Request&,
                                   const std::expected<net::Response, net::TransportFailure>& result,
                                   net::Outcome&) {
  // A transport failure, a missing header or a malformed one leaves the previous reading and its
  // time as they were.
  if (!result) return {};
  const auto value = result->headers.get(CALL_LIMIT_HEADER);
  if (!value) return {};
  if (auto limit = parse_call_limit(*value)) {
    std::lock_guard lock(mutex_);
    // The reading and its time are stored together under the lock, so admit never sees one without
    // the other.
    call_limit_ = limit;
    call_limit_at_ = clock_.now();
  }
  return {};
}

std::optional<CallLimit> CallLimitPacer::last() const {
  std::lock_guard lock(mutex_);
  return call_limit_;
}

void RestService::observe(const net::Response& response) {
  std::lock_guard lock(mutex_);
  if (const auto served = response.headers.get(API_VERSION_HEADER);
      served && *served != options_.api_version) {
    std::string warning = "asked for Admin API version " + options_.api_version +
                          ", the shop served " + std::string(*served);
    // Warnings are kept once per distinct text, which comes to once per served version: being
    // served the same other version on every page gives one warning.
    if (std::find(warnings_.begin(), warnings_.end(), warning) == warnings_.end()) {
      warnings_.push_back(std::move(warning));
    }
  }
}

std::expected<RestService::Page, Error> RestService::get(const std::string& url) {
  // The name becomes the host: a name that is not a shop's could send the
  // token elsewhere.
  if (!shop_name::is_shop_name(shop_.name())) {
    return std::unexpected(Error::make(ErrorCode::InvalidArgument,
                                       "not sent: " + std::string(shop_name::EXPECTED)));
  }
  // Checked before any request is built, so a next link outside the base ends the listing with
  // foreign_url and the token is never sent.
  if (!may_carry_token(url)) {
    Error refused = Error::make(ErrorCode::BadAnswer,
                                "refused to send the access token to " +
                                    std::string(without_query(url)) + ", which is not under " +
                                    api_base_ + "/");
    refused.reason = reasons::FOREIGN_URL;
    return std::unexpected(std::move(refused));
  }
  net::Request request{.method = net::Method::Get, .url = url};
  // The headers come from http_client for this shop and are added to each request built here.
  for (auto& [name, value] : http_client::request_headers(urls_)) request.headers.add(name, value);
  // The pacer goes to send_with_retries as the limiter, which is how its admit and record are
  // reached for these requests.
  net::RetryOptions retry{.policy = options_.retry,
                          .expects_json = true,
                          .limiter = &pacer_,
                          .stop = options_.stop,
                          .on_wait = waits_.recorder(options_.on_wait)};
  auto exchange = net::send_with_retries(transport_, request, retry, clock_, options_.random);
  // A refusal from the retry layer is returned as it is, without the message built below.
  if (exchange.refusal) return std::unexpected(std::move(*exchange.refusal));
  // The version check runs on any answer that arrived, failed ones included.
  if (exchange.result) observe(*exchange.result);
  if (!exchange.succeeded()) {
    const std::string what = "GET " + std::string(without_query(url));
    Error error = net::error_of(exchange, what);
    std::string message = what + ": ";
    if (!exchange.result) {
      message += exchange.result.error().message;
    } else if (exchange.outcome.kind == net::OutcomeKind::BadAnswer &&
               exchange.outcome.status / 100 == 2) {
      // A 2xx classed as BadAnswer means the body was not the JSON that expects_json asked for.
      message += "the answer is not JSON";
    } else {
      message += "HTTP " + std::to_string(exchange.outcome.status);
      // Example: "GET <url without query>: HTTP 404: Not Found", with " (after 3 attempts)" added
      // when retries happened.
      if (auto said = errors_message(exchange.result->body)) message += ": " + *said;
    }
    if (exchange.attempts > 1)
      message += " (after " + std::to_string(exchange.attempts) + " attempts)";
    // The token is stripped as the last step, so text taken from the answer body or the transport
    // failure cannot carry it into the message.
    error.message = net::without_secret(std::move(message), shop_.access_token());
    add_reason(error);
    return std::unexpected(std::move(error));
  }
  Page page{std::move(exchange.result->body), std::nullopt};
  const auto links = exchange.result->headers.get_all("Link");
  // An answer may carry several Link headers; the first that names a next page wins, and with none
  // the page is the last.
  for (const auto link : links) {
    if (auto next = http_client::parse_link_header_next(link)) {
      page.next = std::move(next);
      break;
    }
  }
  return page;
}

template <typename Item, typename Parse, typename Consume>
std::expected<std::size_t, Error> RestService::stream_listing(std::string first_url, Parse parse,
                                                              Consume consume) {
  std::size_t pages = 0;
  std::size_t items_read = 0;
  auto read = net::for_each_page<Item, Error>(
      [&](const std::optional<std::string>& next) -> std::expected<net::Page<Item>, Error> {
        // The pager passes no next URL for the first page; after that, the URL is exactly the one
        // the shop gave.
        const std::string& url = next ? *next : first_url;
        auto page = get(url);
        if (!page) return std::unexpected(std::move(page.error()));
        // The body is read where it is, into records, without a document.
        auto items = parse(page->body);
        // A body that does not parse is reported as BadAnswer with status 200, since the HTTP
        // exchange itself succeeded.
        if (!items) {
          return std::unexpected(Error::make(
              ErrorCode::BadAnswer, "GET " + std::string(without_query(url)) + ": " + items.error(),
              200));
        }
        net::Page<Item> result{std::move(*items), std::move(page->next)};
        ++pages;
        items_read += result.items.size();
        // on_page gets running totals: after pages of 250 and 40 orders, it is called with (1,
        // 250) and then (2, 290).
        if (options_.on_page) options_.on_page(pages, items_read);
        return result;
      },
      consume, {.max_pages = options_.max_pages});
  // On success, the result is the pager's count of items handed to consume.
  if (read) return read->items;
  auto& failure = read.error();
  Error error;
  // A page's own error passes through unchanged. Otherwise the pager stopped on its own, and both
  // of its reasons, too many pages or a loop of next links, share too_many_pages.
  if (failure.page_error) {
    error = std::move(*failure.page_error);
  } else {
    error = Error::make(ErrorCode::BadAnswer,
                        failure.reason == net::PagerStop::TooManyPages
                            ? "the listing has more than " + std::to_string(options_.max_pages) +
                                  " pages"
                            : "the listing's next links run in a loop");
    error.reason = reasons::TOO_MANY_PAGES;
  }
  // pages_read tells the caller how far the listing got before it failed.
  error.pages_read = failure.pages_read;
  return std::unexpected(std::move(error));
}

template <typename Item, typename Parse>
std::expected<std::vector<Item>, Error> RestService::read_listing(std::string first_url,
                                                                  Parse parse) {
  std::vector<Item> items;
  auto read =
      stream_listing<Item>(std::move(first_url), parse, [&items](std::vector<Item>&& page) {
        for (auto& item : page) items.push_back(std::move(item));
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return items;
}

std::expected<std::vector<ShopifyOrder>, Error> RestService::orders() {
  return read_listing<ShopifyOrder>(rebased(http_client::orders_url(urls_)), http_client::parse_orders_body);
}

std::expected<std::size_t, Error> RestService::each_order_page(const OrderPageConsumer& consume) {
  return stream_listing<ShopifyOrder>(rebased(http_client::orders_url(urls_)), http_client::parse_orders_body,
                                      consume);
}

std::expected<std::vector<ShopifyOrder>, Error> RestService::orders_for_customer(
    std::string_view customer_id) {
  auto url = http_client::customer_orders_url(urls_, customer_id);
  // An id that http_client cannot put into a URL fails with InvalidArgument before any request.
  if (!url) return std::unexpected(Error::make(ErrorCode::InvalidArgument, url.error()));
  return read_listing<ShopifyOrder>(rebased(*url), http_client::parse_orders_body);
}

std::expected<std::vector<ShopifyFulfillment>, Error> RestService::fulfillments_for_order(
    std::string_view order_id) {
  auto url = http_client::fulfillments_url(urls_, order_id);
  if (!url) return std::unexpected(Error::make(ErrorCode::InvalidArgument, url.error()));
  // Copied into a string that the lambda holds by reference, so every page's parse gets the same
  // id for the length of this read.
  const std::string id(order_id);
  return read_listing<ShopifyFulfillment>(rebased(*url), [&id](const std::string& body) {
    return http_client::parse_fulfillments_body(id, body);
  });
}

std::expected<std::vector<TrackingPayload>, Error> RestService::tracking_for_order(
    std::string_view order_id) {
  auto fulfillments = fulfillments_for_order(order_id);
  if (!fulfillments) return std::unexpected(std::move(fulfillments.error()));
  std::vector<TrackingPayload> tracking;
  for (auto& fulfillment : *fulfillments) {
    // Fulfilments without a shipment status give no entry; status "fulfilled" with shipment_status
    // "in_transit" gives {order_id, "in_transit"}.
    if (!fulfillment.shipment_status) continue;
    tracking.push_back({fulfillment.order_id, std::move(*fulfillment.shipment_status)});
  }
  return tracking;
}

std::expected<std::vector<ShopifyTaggedOrder>, Error> RestService::orders_by_tag(
    std::string_view tag) {
  // Every order is read in full and then filtered here; the shop is not asked to filter by tag.
  auto all = read_listing<ShopifyTaggedOrder>(
      rebased(http_client::orders_url(urls_)),
      [](const std::string& body) { return http_client::parse_tagged_orders_body(body); });
  if (!all) return std::unexpected(std::move(all.error()));
  // A throwaway in-memory client does the matching, so tags are compared exactly as its
  // orders_by_tag compares them.
  order_fulfillment_client::InMemoryOrderFulfillmentClient matcher;
  matcher.tagged_orders = std::move(*all);
  return matcher.orders_by_tag(tag);
}

std::vector<std::string> RestService::warnings() const {
  std::lock_guard lock(mutex_);
  // A copy taken under the lock, so callers can read it while other threads add warnings.
  return warnings_;
}

std::vector<Wait> RestService::waits() const { return waits_.all(); }

std::optional<CallLimit> RestService::last_call_limit() const { return pacer_.last(); }

std::ostream& operator<<(std::ostream& out, const RestService& service) {
  out << "RestService{";
  write_shop_fields(out, service.shop_);
  return out << ", api_base: " << core::text::quoted(service.api_base_) << '}';
}

}  // namespace integrations::shopify::rest_service
