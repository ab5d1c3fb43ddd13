// A cost-aware throttle for the shop's GraphQL Admin API. The shop keeps a
// bucket of query-cost points per app (a maximum, refilled at a restore rate
// per second) and reports it in every answer's extensions.cost. The throttle
// wraps a GraphqlTransport: it reads that report from each answer, waits
// before a query whose cost (known from an earlier answer to the same query
// text) exceeds the points estimated available, and waits out and resends a
// throttled answer.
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

enum class WaitReason {
  NotEnoughPoints,  // waited before sending: the known cost exceeded the estimate
  Throttled,        // waited after a throttled answer, before resending
};
std::ostream& operator<<(std::ostream& out, WaitReason reason);

struct ThrottleWait {
  WaitReason reason = WaitReason::NotEnoughPoints;
  std::chrono::milliseconds duration{0};
  double cost = 0;       // the query's cost the wait was for
  double available = 0;  // the points estimated (or reported) available then

  friend bool operator==(const ThrottleWait&, const ThrottleWait&) = default;
  // ThrottleWait{not_enough_points, 5000ms, cost: 500, available: 0}
  friend std::ostream& operator<<(std::ostream& out, const ThrottleWait& wait);
};

struct ThrottleOptions {
  int max_attempts = 4;
  std::chrono::milliseconds margin{100};
  std::chrono::milliseconds fallback_wait{1000};
  std::chrono::milliseconds max_wait{60'000};
  // Called with each wait just before it is taken (a service's own record of
  // waits keeps them in order with its other waits). Absent: nothing called.
  std::function<void(const ThrottleWait&)> on_wait{};
};

class CostThrottle {
 public:
  explicit CostThrottle(net::Clock& clock, ThrottleOptions options = {});

  // `inner` with the throttle in front. The throttle must outlive it.
  [[nodiscard]] GraphqlTransport wrap(GraphqlTransport inner);

  // The points estimated available now; absent before the first status.
  [[nodiscard]] std::optional<double> available_now() const;
  // How long to wait before sending a query of `cost` (zero when it fits or
  // nothing is known yet).
  [[nodiscard]] std::chrono::milliseconds wait_before(double cost) const;
  [[nodiscard]] std::optional<ThrottleStatus> last_status() const;
  [[nodiscard]] std::vector<ThrottleWait> waits() const;

 private:
  void record(const QueryCost& cost, const std::string& query);
  [[nodiscard]] std::optional<double> known_cost(const std::string& query) const;
  [[nodiscard]] std::optional<double> available_at(std::chrono::system_clock::time_point now) const;
  void take(ThrottleWait wait);

  net::Clock& clock_;
  ThrottleOptions options_;
  mutable std::mutex mutex_;
  std::optional<ThrottleStatus> status_;
  std::chrono::system_clock::time_point status_at_{};
  std::map<std::string, double, std::less<>> costs_;
  std::vector<ThrottleWait> waits_;
};

}  // namespace integrations::shopify::graphql_throttle
