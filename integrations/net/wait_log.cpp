/*
 * Keeps a bounded, lock-guarded queue of recent waits: record evicts the oldest when full and
 * counts it, and recorder wraps record as a callback.
 */
#include "integrations/net/wait_log.hpp"

#include <algorithm>
#include <utility>

namespace integrations::net {

// A capacity of 0 becomes 1, so record never pops from an empty deque.
WaitLog::WaitLog(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

void WaitLog::record(const Wait& wait) {
  std::lock_guard lock(mutex_);
  if (waits_.size() == capacity_) {
    waits_.pop_front();
    ++dropped_;
  }
  waits_.push_back(wait);
}

std::function<void(const Wait&)> WaitLog::recorder(std::function<void(const Wait&)> forward) {
  return [this, forward = std::move(forward)](const Wait& wait) {
    record(wait);
    if (forward) forward(wait);
  };
}

std::vector<Wait> WaitLog::all() const {
  std::lock_guard lock(mutex_);
  return {waits_.begin(), waits_.end()};
}

std::size_t WaitLog::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace integrations::net
