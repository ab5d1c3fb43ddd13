// The waits a sender took, kept for its callers: every sender of the
// sending layer holds one and hands the loop its record() as on_wait.
//
//   net::WaitLog waits;                                  // the last 10000 waits
//   net::RetryOptions retry{.on_wait = waits.recorder(options.on_wait)};
//   for (const net::Wait& wait : waits.all()) show(wait);
//
// The log is bounded: past `capacity` waits, the oldest are dropped (and
// counted in dropped()), so a long-lived service does not grow without end.
// Safe to use from several threads at once; the forwarded callback is called
// on the recording thread, without the log's lock held.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "integrations/net/retry.hpp"

namespace integrations::net {

inline constexpr std::size_t DEFAULT_WAIT_LOG_CAPACITY = 10'000;

class WaitLog {
 public:
  explicit WaitLog(std::size_t capacity = DEFAULT_WAIT_LOG_CAPACITY);

  // Keeps `wait`, dropping the oldest when the log is full.
  void record(const Wait& wait);

  // A function for RetryOptions::on_wait that records each wait, then tells
  // `forward` (when set) of it. The log must outlive it.
  [[nodiscard]] std::function<void(const Wait&)> recorder(
      std::function<void(const Wait&)> forward = {});

  // The waits kept, oldest first.
  [[nodiscard]] std::vector<Wait> all() const;
  // How many waits were dropped for want of room.
  [[nodiscard]] std::size_t dropped() const;

 private:
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<Wait> waits_;
  std::size_t dropped_ = 0;
};

}  // namespace integrations::net
