/*
 * Estimates the shop's GraphQL query-cost points and uses the estimate both before a query is sent
 * and after an answer comes back throttled. record() parses each answer body once, on the fast
 * reader, for its cost report and for throttling. remember() stores the latest throttle status
 * with the local time it arrived, and the requested cost per query text. admit() looks up that
 * cost and asks wait_before(), which projects the stored status forward through available_at().
 * wrap() plugs the throttle in as the limiter of send_with_retries; one mutex guards the status,
 * its timestamp, the cost map and the recorded waits.
 */
#include "integrations/shopify/graphql_throttle.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "integrations/core/internal/fast_json.hpp"

namespace integrations::shopify::graphql_throttle {
namespace json = core::json_access;
namespace {

using std::chrono::milliseconds;

// Bounds the cost map: once it is full, query texts already present are still updated, but new
// ones are dropped.
constexpr std::size_t MAX_KNOWN_QUERIES = 256;

// NaN and infinities count as absent, so they never reach the estimate arithmetic.
std::optional<double> finite(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// A JSON number of any kind as a double.
std::optional<double> number(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return finite(value->get<double>());
}
#ifndef INTEGRATIONS_NO_FAST_READER
// Integer tape entries are widened to double; strings, booleans and other types give absent, like
// the Json overload.
std::optional<double> number(core::fast_json::Value value) {
  if (!value.present()) return std::nullopt;
  const auto element = value.element();
  switch (element.type()) {
    case simdjson::dom::element_type::INT64:
      return finite(static_cast<double>(core::fast_json::tape_as<std::int64_t>(element)));
    case simdjson::dom::element_type::UINT64:
      return finite(static_cast<double>(core::fast_json::tape_as<std::uint64_t>(element)));
    case simdjson::dom::element_type::DOUBLE:
      return finite(core::fast_json::tape_as<double>(element));
    default:
      return std::nullopt;
  }
}
#endif

// "cost 500, 100 available"
std::string cost_detail(double cost, double available) {
  std::ostringstream text;
  text << "cost " << cost << ", " << available << " available";
  return text.str();
}

milliseconds seconds_to_wait(double seconds) {
  // `!(seconds > 0)` also catches NaN, so zero, negative and NaN all mean no wait. The cap of one
  // day keeps the cast in range, and ceil rounds up: 0.0301 s gives 31 ms.
  if (!(seconds > 0)) return milliseconds(0);
  return milliseconds(static_cast<long long>(std::ceil(std::min(seconds, 86'400.0) * 1000)));
}

// The "query" member of a request body; the whole body when it has none.
std::string query_text(const std::string& body) {
  // When the body does not parse or has no textual "query", the whole body becomes the cost-map
  // key.
  auto query = core::fast_json::read(
      body, [](auto root) { return json::owned_text(json::member(root, "query")); },
      [](std::string) { return std::optional<std::string>(); });
  return query ? std::move(*query) : body;
}

template <typename View>
std::optional<QueryCost> read_query_cost(View answer) {
  const auto cost = json::at_pointer(answer, "/extensions/cost");
  // Without a cost object the result is absent. With a partial throttleStatus, the requested cost
  // can still be kept while the status stays absent.
  if (!json::object(cost)) return std::nullopt;
  QueryCost result;
  result.requested = number(json::member(cost, "requestedQueryCost"));
  result.actual = number(json::member(cost, "actualQueryCost"));
  const auto status = json::member(cost, "throttleStatus");
  const auto maximum = number(json::member(status, "maximumAvailable"));
  const auto available = number(json::member(status, "currentlyAvailable"));
  const auto rate = number(json::member(status, "restoreRate"));
  if (maximum && available && rate)
    result.throttle_status = ThrottleStatus{*maximum, *available, *rate};
  return result;
}

template <typename View>
bool throttled_in(int status, View answer) {
  // A 429 counts as throttled whatever its body; other non-2xx codes never do, even when their
  // errors say THROTTLED.
  if (status == 429) return true;
  if (status < 200 || status > 299) return false;
  const auto errors = json::array(json::member(answer, "errors"));
  if (!errors) return false;
  for (const auto& error : *errors) {
    if (json::text(json::at_pointer(json::view_of(error), "/extensions/code")) == "THROTTLED") {
      return true;
    }
  }
  return false;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ThrottleStatus& status) {
  return out << "ThrottleStatus{maximum: " << status.maximum_available
             << ", available: " << status.currently_available
             << ", restore_rate: " << status.restore_rate << '}';
}

// The Json entry points pass a pointer, so the same templates serve both the Json and the
// fast-reader views.
std::optional<QueryCost> parse_query_cost(const Json& answer) { return read_query_cost(&answer); }

bool is_throttled(int status, const Json* answer) { return throttled_in(status, answer); }

CostThrottle::CostThrottle(net::Clock& clock, ThrottleOptions options)
    : clock_(clock), options_(options) {}

std::optional<double> CostThrottle::available_at(std::chrono::system_clock::time_point now) const {
  if (!status_) return std::nullopt;
  // Elapsed time is clamped at zero so a clock stepping back never removes points. Example: 100
  // available, rate 50, 3 s later gives min(maximum, 250).
  const double elapsed = std::max(0.0, std::chrono::duration<double>(now - status_at_).count());
  return std::min(status_->maximum_available,
                  status_->currently_available + elapsed * status_->restore_rate);
}

std::optional<double> CostThrottle::available_now() const {
  std::lock_guard lock(mutex_);
  return available_at(clock_.now());
}

milliseconds CostThrottle::wait_before(double cost) const {
  std::lock_guard lock(mutex_);
  const auto available = available_at(clock_.now());
  // With no status, or no refill to wait for, the result is zero rather than a division by zero.
  if (!available || status_->restore_rate <= 0) return milliseconds(0);
  // Example: cost 500, estimate 100, rate 50 gives 400 / 50 = 8 s, so 8000 ms. A cost that already
  // fits gives a negative figure, which becomes zero.
  const double needed = std::min(cost, status_->maximum_available) - *available;
  return seconds_to_wait(needed / status_->restore_rate);
}

std::optional<ThrottleStatus> CostThrottle::last_status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::vector<net::Wait> CostThrottle::waits() const {
  std::lock_guard lock(mutex_);
  return waits_;
}

std::optional<double> CostThrottle::known_cost(const std::string& query) const {
  std::lock_guard lock(mutex_);
  const auto found = costs_.find(query);
  if (found == costs_.end()) return std::nullopt;
  return found->second;
}

void CostThrottle::remember(const QueryCost& cost, const std::string& query) {
  std::lock_guard lock(mutex_);
  if (cost.throttle_status) {
    status_ = cost.throttle_status;
    // The status is anchored to the local clock at recording time, and available_at() measures
    // elapsed time from here.
    status_at_ = clock_.now();
  }
  // The requested cost, not the actual one, is kept, because admission has to predict a query's
  // cost before it is sent.
  if (cost.requested && (costs_.contains(query) || costs_.size() < MAX_KNOWN_QUERIES)) {
    costs_[query] = *cost.requested;
  }
}

net::RetryPolicy CostThrottle::throttled_policy(net::RetryPolicy others) const {
  // At least one throttled attempt is allowed even when max_attempts is set to zero or below.
  others.max_throttled_attempts = std::max(options_.max_attempts, 1);
  others.max_throttled_wait = options_.max_wait;
  return others;
}

net::Admission CostThrottle::admit(const net::Request& request) {
  // A query text never seen before goes at once, so the first send of any query is never held.
  const auto cost = known_cost(query_text(request.body));
  if (!cost) return net::Admission::go();
  const auto wait = wait_before(*cost);
  if (wait.count() <= 0 || wait > options_.max_wait) return net::Admission::go();
  // The available figure in the detail comes from a second reading of the clock, or 0 when there
  // is no status.
  return net::Admission::after(wait, "not_enough_points",
                               cost_detail(*cost, available_now().value_or(0)));
}

std::string CostThrottle::record(const net::Request& request,
                                 const std::expected<net::Response, net::TransportFailure>& result,
                                 net::Outcome& outcome) {
  // A transport failure has no answer to read, so the outcome is left untouched.
  if (!result) return {};
  // The answer's cost and whether it was throttled, read on the fast
  // reader (the answer itself is read again by whoever asked for it).
  struct Reading {
    std::optional<QueryCost> cost;
    bool throttled;
  };
  const int answer_status = result->status;
  // When the body is not JSON there is no cost, and only a 429 status makes the answer throttled.
  const auto [cost, throttled] = core::fast_json::read(
      result->body,
      [answer_status](auto root) {
        return Reading{read_query_cost(root), throttled_in(answer_status, root)};
      },
      [answer_status](std::string) {
        return Reading{std::nullopt, is_throttled(answer_status, nullptr)};
      });
  const std::string query = query_text(request.body);
  // The answer is remembered before the throttling check, so a throttled answer still refreshes
  // the estimate.
  if (cost) remember(*cost, query);
  if (!throttled) return {};
  // Throttled: wait until the points cover the query, else the fallback.
  milliseconds wait = options_.fallback_wait;
  const double requested =
      cost && cost->requested ? *cost->requested : known_cost(query).value_or(0);
  double available = 0;
  // Example: requested 500, available 100, rate 50, margin 100 ms gives 8000 + 100 = 8100 ms, with
  // the detail "cost 500, 100 available". Without a usable status the wait is fallback_wait and 0
  // is reported as available.
  if (cost && cost->throttle_status && cost->throttle_status->restore_rate > 0) {
    const auto& status = *cost->throttle_status;
    available = status.currently_available;
    wait = seconds_to_wait((std::min(requested, status.maximum_available) - available) /
                           status.restore_rate) +
           options_.margin;
  }
  outcome.kind = net::OutcomeKind::Throttled;
  outcome.server_wait = wait;
  return cost_detail(requested, available);
}

GraphqlTransport CostThrottle::wrap(GraphqlTransport inner) {
  return [this, inner = std::move(inner)](const graphql_client::GraphqlRequest& request)
             -> std::expected<graphql_client::HttpResponse, net::TransportFailure> {
    net::FunctionTransport transport(inner);
    // Other failures get a single attempt; only throttled answers are resent, each time passing
    // through admit() and record().
    net::RetryOptions retry{.policy = throttled_policy({.max_attempts = 1}),
                            .limiter = this,
                            .on_wait = [this](const net::Wait& wait) {
                              {
                                std::lock_guard lock(mutex_);
                                waits_.push_back(wait);
                              }
                              // The caller's callback runs after the lock is released, so it may
                              // itself call waits() without deadlocking.
                              if (options_.on_wait) options_.on_wait(wait);
                            }};
    return net::send_with_retries(transport, request, retry, clock_, {}).result;
  };
}

}  // namespace integrations::shopify::graphql_throttle
