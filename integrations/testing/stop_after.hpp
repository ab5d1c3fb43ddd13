// A stop asked for after a delay of real time, on a thread of its own, for
// tests of how promptly a call ends when its caller gives up.
//
//   std::stop_source source;
//   testing::StopAfter stopper(source, std::chrono::milliseconds(300));
//   auto result = call(source.get_token());
//   const auto asked = stopper.finish();   // when the stop was asked for, if it was
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

namespace integrations::testing {

class StopAfter {
 public:
  StopAfter(std::stop_source source, std::chrono::steady_clock::duration delay)
      : thread_([this, source = std::move(source), delay](std::stop_token own) mutable {
          std::unique_lock lock(mutex_);
          if (wake_.wait_for(lock, own, delay, [] { return false; }) || own.stop_requested()) {
            return;
          }
          asked_ = std::chrono::steady_clock::now();
          lock.unlock();
          source.request_stop();
        }) {}
  StopAfter(const StopAfter&) = delete;
  StopAfter& operator=(const StopAfter&) = delete;
  ~StopAfter() { (void)finish(); }

  // Ends the thread (before it asks, when it has not asked yet); when it
  // asked for the stop, if it did.
  std::optional<std::chrono::steady_clock::time_point> finish() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::optional<std::chrono::steady_clock::time_point> asked_;
  std::jthread thread_;
};

}  // namespace integrations::testing
