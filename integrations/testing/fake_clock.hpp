// A clock for tests: time stands still until a sleep moves it on, and every
// sleep is recorded, so retry and pacing tests run without waiting.
//
//   testing::FakeClock clock;                       // starts at 2026-01-01 00:00:00 UTC
//   clock.sleep_for(std::chrono::seconds(2), {});
//   CHECK(clock.sleeps() == std::vector<std::chrono::milliseconds>{std::chrono::seconds(2)});
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <utility>
#include <stop_token>
#include <vector>

#include "integrations/net/clock.hpp"

namespace integrations::testing {

class FakeClock final : public net::Clock {
 public:
  static constexpr std::chrono::sys_days START{std::chrono::year(2026) / 1 / 1};

  [[nodiscard]] std::chrono::system_clock::time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  void sleep_for(std::chrono::milliseconds duration, std::stop_token) override {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(duration);
    now_ += duration;
  }

  void advance(std::chrono::milliseconds duration) {
    std::lock_guard lock(mutex_);
    now_ += duration;
  }

  [[nodiscard]] std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point now_{START};
  std::vector<std::chrono::milliseconds> sleeps_;
};

// A fake clock whose sleeps also move a fake server's clock on (`advance` is
// told each sleep's length), so that the server sees the time a client
// waited without anyone waiting.
//
//   testing::AdvancingClock clock([&](auto ms) { call(root + "/_advance?ms=" + ...); });
class AdvancingClock : public net::Clock {
 public:
  explicit AdvancingClock(std::function<void(std::chrono::milliseconds)> advance)
      : advance_(std::move(advance)) {}

  [[nodiscard]] std::chrono::system_clock::time_point now() const override { return clock_.now(); }
  void sleep_for(std::chrono::milliseconds duration, std::stop_token cancel) override {
    clock_.sleep_for(duration, std::move(cancel));
    if (advance_) advance_(duration);
  }
  [[nodiscard]] std::vector<std::chrono::milliseconds> sleeps() const { return clock_.sleeps(); }
  // The sum of every sleep.
  [[nodiscard]] std::chrono::milliseconds slept() const {
    std::chrono::milliseconds total{0};
    for (const auto sleep : clock_.sleeps()) total += sleep;
    return total;
  }

 private:
  std::function<void(std::chrono::milliseconds)> advance_;
  FakeClock clock_;
};

}  // namespace integrations::testing
