// A cost-aware throttle for the shop's GraphQL Admin API. The shop keeps a
// bucket of query-cost points per app (a maximum, refilled at a restore rate
// per second) and reports it in every answer's extensions.cost. The throttle
// is the GraphQL service's limiter in the sending layer's one loop: it reads
// that report from each answer, has a query whose cost (known from an earlier
// answer to the same query text) exceeds the points estimated available wait
// first ("not_enough_points"), and reads a throttled answer as Throttled with
// the wait the points need, so that the loop waits it out and resends it
// ("throttled"). wrap() puts it, with that loop, in front of a
// GraphqlTransport for callers of the translation layer.
//
//   graphql_throttle::CostThrottle throttle(net::system_clock());
//   GraphqlTransport send = throttle.wrap(plain_transport);
//   auto returns = returns_for_order(client, send, "12345");
//   for (const auto& wait : throttle.waits()) log(wait);   // how long, and why
//
// Edge cases:
//   - The estimate: the last reported currentlyAvailable plus restoreRate
//     points per second since that answer, capped at maximumAvailable. A cost
//     above the maximum is waited for as the maximum (the shop refuses such a
//     query whatever the wait, and says so in its answer).
//   - A query is throttled when the answer is a 429, or a 200 whose "errors"
//     hold one with extensions.code "THROTTLED". Its wait is
//     (requestedQueryCost - currentlyAvailable) / restoreRate plus
//     ThrottleOptions::margin; without a status in the answer, the backoff of
//     ThrottleOptions::fallback_wait. It is resent at most max_attempts - 1
//     times; a wait longer than max_wait is not taken and the throttled
//     answer is returned as it is.
//   - An answer without extensions.cost changes nothing.
//   - A wait's detail names the query's cost and the points available then:
//     "cost 500, 100 available".
//   - Safe from several threads; the clock must outlive the throttle and the
//     transports it wraps.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/core/json_access.hpp"
#include "integrations/net/clock.hpp"
#include "integrations/net/retry.hpp"
#include "integrations/shopify/graphql_client.hpp"

namespace integrations::shopify::graphql_throttle {

using core::json_access::Json;
using graphql_client::GraphqlTransport;

struct ThrottleStatus {
  double maximum_available = 0;
  double currently_available = 0;
  double restore_rate = 0;

  friend bool operator==(const ThrottleStatus&, const ThrottleStatus&) = default;
  // ThrottleStatus{maximum: 2000, available: 1500, restore_rate: 100}
  friend std::ostream& operator<<(std::ostream& out, const ThrottleStatus& status);
};

struct QueryCost {
  std::optional<double> requested{};
  std::optional<double> actual{};
  std::optional<ThrottleStatus> throttle_status{};

  friend bool operator==(const QueryCost&, const QueryCost&) = default;
};

// The answer's extensions.cost; absent when it has none. Members that are
// missing or not numbers are absent; a throttleStatus needs all three numbers.
[[nodiscard]] std::optional<QueryCost> parse_query_cost(const Json& answer);

// True for a 429, or a 2xx whose "errors" hold one with extensions.code
// "THROTTLED".
[[nodiscard]] bool is_throttled(int status, const Json* answer);

struct ThrottleOptions {
  int max_attempts = 4;
  std::chrono::milliseconds margin{100};
  std::chrono::milliseconds fallback_wait{1000};
  std::chrono::milliseconds max_wait{60'000};
  // Called with each wait of wrap()'s loop just before it is taken. Absent:
  // nothing called.
  std::function<void(const net::Wait&)> on_wait{};
};

class CostThrottle final : public net::Limiter {
 public:
  explicit CostThrottle(net::Clock& clock, ThrottleOptions options = {});

  // `inner` with the throttle in front, through the sending layer's loop
  // (throttled answers resent within the options' attempts and longest
  // wait; nothing else retried). The throttle must outlive it.
  [[nodiscard]] GraphqlTransport wrap(GraphqlTransport inner);

  // The retry policy that carries these options into the loop: throttled
  // answers counted apart, up to max_attempts, each wait at most max_wait.
  [[nodiscard]] net::RetryPolicy throttled_policy(net::RetryPolicy others) const;

  // The limiter: waits for points before a query of known cost (a wait
  // longer than max_wait is not taken: the query goes, and the shop's answer
  // says what it will), and reads each answer's cost and throttling.
  [[nodiscard]] net::Admission admit(const net::Request& request) override;
  std::string record(const net::Request& request,
                     const std::expected<net::Response, net::TransportFailure>& result,
                     net::Outcome& outcome) override;

  // The points estimated available now; absent before the first status.
  [[nodiscard]] std::optional<double> available_now() const;
  // How long to wait before sending a query of `cost` (zero when it fits or
  // nothing is known yet).
  [[nodiscard]] std::chrono::milliseconds wait_before(double cost) const;
  [[nodiscard]] std::optional<ThrottleStatus> last_status() const;
  // The waits wrap()'s loops took, in order.
  [[nodiscard]] std::vector<net::Wait> waits() const;

 private:
  void remember(const QueryCost& cost, const std::string& query);
  [[nodiscard]] std::optional<double> known_cost(const std::string& query) const;
  [[nodiscard]] std::optional<double> available_at(std::chrono::system_clock::time_point now) const;

  net::Clock& clock_;
  ThrottleOptions options_;
  mutable std::mutex mutex_;
  std::optional<ThrottleStatus> status_;
  std::chrono::system_clock::time_point status_at_{};
  std::map<std::string, double, std::less<>> costs_;
  std::vector<net::Wait> waits_;
};

}  // namespace integrations::shopify::graphql_throttle
