/*
 * Real clock behind system_clock(): now reads std::chrono::system_clock, and sleep_for waits on a
 * private condition that only a stop request or the time-out ends.
 */
#include "integrations/net/clock.hpp"

#include <condition_variable>
#include <mutex>

namespace integrations::net {
namespace {

class SystemClock final : public Clock {
 public:
  [[nodiscard]] std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }

  void sleep_for(std::chrono::milliseconds duration, std::stop_token cancel) override {
    if (duration <= std::chrono::milliseconds::zero()) return;
    // A local mutex and condition: nothing is shared between sleepers.
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // The predicate never holds, so the wait returns only at the time-out or on a stop.
    woken.wait_for(lock, cancel, duration, [] { return false; });
  }
};

}  // namespace

Clock& system_clock() noexcept {
  static SystemClock clock;
  return clock;
}

}  // namespace integrations::net
