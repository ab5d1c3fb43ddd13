// Remembers the events already handed on, so that a delivery of the same
// event again (a retry, a second subscription, a replay) is acknowledged
// without being handed on twice.
//
//   DuplicateWindow window({.max_ids = 65536, .max_age = std::chrono::hours(24)});
//   auto claim = window.claim(key, now);
//   if (claim.outcome == Claim::Duplicate) return 200;            // nothing handed on
//   if (!hand_on(event)) { window.release(key); return 500; }      // the sender will retry
//   window.commit(key, now);
//   return 200;
//
// The caller makes the keys: body_key() for a receiver (what the signature
// covers), or key() from the topic and id headers.
//
// Bounds: at most max_ids keys are kept (the oldest committed key goes
// first), and a key older than max_age is forgotten, so memory is bounded by
// max_ids keys of at most a few hundred bytes (verification caps ids and
// topics at 256 bytes). An event delivered again after its key was forgotten
// is handed on again: choose max_age at least the verifier's tolerance and
// longer than the sender's retries, and max_ids above the events of that time.
//
// Claims in flight: between claim() and commit() or release() the key is
// pending. A second claim of a pending key waits (up to max_wait) for the
// first to end: committed, it is a duplicate; released, the second claim
// takes it over. So an event is never acknowledged as a duplicate of a
// delivery that then failed. A wait that runs out gives Busy, which a
// receiver answers with a status that makes the sender try again (503).
// Pending keys are not evicted and do not count towards max_ids.
//
// Safe to use from several threads at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "integrations/webhooks/verification.hpp"

namespace integrations::webhooks::duplicate_window {

struct Options {
  std::size_t max_ids = 65536;
  std::chrono::seconds max_age{std::chrono::hours(24)};
  // How long a claim waits for a pending claim of the same key to end.
  std::chrono::milliseconds max_wait{std::chrono::seconds(4)};
};

struct Claim {
  enum Outcome { New, Duplicate, Busy };
  Outcome outcome = New;
};

// "<service> <topic> <id>": one event id names one event of one topic (a
// Shopify event id is shared by the deliveries of every subscription to it).
// Neither header is signed: a replay under a new id has a new key.
[[nodiscard]] std::string key(verification::Service service, std::string_view topic,
                              std::string_view id);

// "<service> sha256:<64 hex digits>", the SHA-256 of the signed body: the
// same body sent again under any id, topic or time has the same key, and two
// bodies that differ by one byte never share one. Absent only when the
// platform's hash fails.
[[nodiscard]] std::optional<std::string> body_key(verification::Service service, std::string_view body);

class DuplicateWindow {
 public:
  explicit DuplicateWindow(Options options = {});

  // New: the caller now holds the key and must commit() or release() it.
  [[nodiscard]] Claim claim(const std::string& key, std::chrono::system_clock::time_point now);
  // The event was handed on: later claims within the window are duplicates.
  void commit(const std::string& key, std::chrono::system_clock::time_point now);
  // The event was not handed on: the next claim takes the key anew.
  void release(const std::string& key);

  // Keys remembered (committed) now, and pending.
  [[nodiscard]] std::size_t remembered() const;
  [[nodiscard]] std::size_t pending() const;

 private:
  enum class State { Pending, Committed };
  struct Entry {
    State state = State::Pending;
    std::chrono::system_clock::time_point committed_at{};
  };

  void forget_old(std::chrono::system_clock::time_point now);

  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable settled_;
  std::unordered_map<std::string, Entry> entries_;
  // Committed keys in the order of their commit, with that time.
  std::deque<std::pair<std::chrono::system_clock::time_point, std::string>> order_;
  std::size_t committed_ = 0;
};

}  // namespace integrations::webhooks::duplicate_window
