/*
 * Checks that a WaitLog keeps only its newest waits, counts what it drops, forwards every wait,
 * and stays consistent when recorded from several threads.
 */
#include "integrations/net/wait_log.hpp"

#include <doctest/doctest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace integrations::net::tests {

TEST_CASE("net::wait_log::tests::keeps_the_latest_waits_and_counts_what_it_dropped") {
  using std::chrono::milliseconds;
  WaitLog log(3);
  std::vector<Wait> told;
  const auto record = log.recorder([&told](const Wait& wait) { told.push_back(wait); });
  // Waits 1 to 5 go into a log of three: 1 and 2 are evicted, leaving 3, 4 and 5.
  for (int index = 1; index <= 5; ++index) record({milliseconds(index), "retry", std::to_string(index)});
  CHECK(log.all() == std::vector<Wait>{{milliseconds(3), "retry", "3"},
                                       {milliseconds(4), "retry", "4"},
                                       {milliseconds(5), "retry", "5"}});
  CHECK(log.dropped() == 2);
  CHECK(told.size() == 5);  // the caller hears of every wait, kept or not

  // Several senders at once: every wait is counted, none torn.
  WaitLog shared(1000);
  std::vector<std::thread> threads;
  for (int thread = 0; thread < 4; ++thread) {
    threads.emplace_back([&shared] {
      for (int index = 0; index < 500; ++index) shared.record({milliseconds(1), "throttled", "x"});
    });
  }
  for (auto& thread : threads) thread.join();
  // 4 threads × 500 records into room for 1000: exactly 1000 kept and 1000 dropped, so no record
  // was lost between threads.
  CHECK(shared.all().size() == 1000);
  CHECK(shared.dropped() == 1000);
}

}  // namespace integrations::net::tests
