// Time for the sending layer, injected so that tests never wait: the wall
// clock (to read HTTP dates such as a Retry-After date) and a sleeper.
//
//   net::Clock& clock = net::system_clock();      // or tests' FakeClock
//   clock.sleep_for(std::chrono::milliseconds(1500), request.cancel);
//
// The system clock holds no state and is safe from any thread.
#pragma once

#include <chrono>
#include <stop_token>

namespace integrations::net {

class Clock {
 public:
  virtual ~Clock() = default;

  [[nodiscard]] virtual std::chrono::system_clock::time_point now() const = 0;
  // Waits `duration`, or less when a stop is requested through `cancel`.
  virtual void sleep_for(std::chrono::milliseconds duration, std::stop_token cancel) = 0;
};

// The real clock: std::chrono::system_clock and a wait on a condition that a
// stop request interrupts.
[[nodiscard]] Clock& system_clock() noexcept;

}  // namespace integrations::net
