/*
 * Implements the window of handed-on event keys and the two key builders. One mutex guards the
 * entry map, the commit-order deque and the committed count. claim() waits on the condition
 * variable, and commit() and release() notify it after dropping the lock. forget_old() runs under
 * that lock from both claim() and commit(), trimming the deque from its front by count and by age.
 */
#include "integrations/webhooks/duplicate_window.hpp"

#include "integrations/webhooks/internal/hmac.hpp"

namespace integrations::webhooks::duplicate_window {

std::string key(verification::Service service, std::string_view topic, std::string_view id) {
  std::string joined(verification::service_name(service));
  joined += ' ';
  joined += topic;
  joined += ' ';
  joined += id;
  return joined;
}

std::optional<std::string> body_key(verification::Service service, std::string_view body) {
  const auto digest = internal::sha256(body);
  if (!digest) return std::nullopt;
  std::string joined(verification::service_name(service));
  joined += " sha256:";
  constexpr std::string_view HEX = "0123456789abcdef";
  // Each byte becomes two lowercase hex digits, high nibble first, so 0xba gives "ba".
  for (const std::uint8_t byte : *digest) {
    joined += HEX[byte >> 4];
    joined += HEX[byte & 0x0F];
  }
  return joined;
}

DuplicateWindow::DuplicateWindow(Options options) : options_(options) {}

void DuplicateWindow::forget_old(std::chrono::system_clock::time_point now) {
  // Pops from the front while the count is over max_ids or the front commit is older than max_age;
  // e.g. with max_ids 3, a fourth commit makes committed_ 4 and the oldest goes.
  while (!order_.empty() &&
         (committed_ > options_.max_ids || now - order_.front().first > options_.max_age)) {
    const auto found = entries_.find(order_.front().second);
    // The key may have been committed again later (after being forgotten by
    // age and claimed anew); only the entry of this commit is removed.
    if (found != entries_.end() && found->second.state == State::Committed &&
        found->second.committed_at == order_.front().first) {
      entries_.erase(found);
      --committed_;
    }
    order_.pop_front();
  }
}

Claim DuplicateWindow::claim(const std::string& key, std::chrono::system_clock::time_point now) {
  std::unique_lock lock(mutex_);
  forget_old(now);
  // The deadline is on the steady clock, apart from the caller's `now`, so all waits of this claim
  // together are bounded by max_wait.
  const auto deadline = std::chrono::steady_clock::now() + options_.max_wait;
  // Loops because any commit or release wakes every waiter, whatever its key, so the key is looked
  // up again after each wake-up.
  while (true) {
    const auto found = entries_.find(key);
    if (found == entries_.end()) {
      entries_.emplace(key, Entry{});
      return {Claim::New};
    }
    if (found->second.state == State::Committed) return {Claim::Duplicate};
    // After a timeout the key is checked once more: if the holder released it just then this claim
    // takes it, and a still-pending key gives Busy.
    if (settled_.wait_until(lock, deadline) == std::cv_status::timeout) {
      const auto again = entries_.find(key);
      if (again == entries_.end()) {
        entries_.emplace(key, Entry{});
        return {Claim::New};
      }
      return {again->second.state == State::Committed ? Claim::Duplicate : Claim::Busy};
    }
  }
}

void DuplicateWindow::commit(const std::string& key, std::chrono::system_clock::time_point now) {
  {
    const std::scoped_lock lock(mutex_);
    // operator[] creates the entry when the key was never claimed or was already forgotten;
    // committed_ rises only when the entry was not committed before.
    auto& entry = entries_[key];
    if (entry.state != State::Committed) ++committed_;
    entry = Entry{.state = State::Committed, .committed_at = now};
    // A recommit appends another deque entry for the key; forget_old erases the map entry only for
    // a deque entry whose time equals its committed_at.
    order_.emplace_back(now, key);
    forget_old(now);
  }
  // Notifies after the lock is released, so woken claims can take the mutex at once.
  settled_.notify_all();
}

void DuplicateWindow::release(const std::string& key) {
  {
    const std::scoped_lock lock(mutex_);
    const auto found = entries_.find(key);
    // Only a pending entry is erased; releasing a committed key leaves it remembered.
    if (found != entries_.end() && found->second.state == State::Pending) entries_.erase(found);
  }
  settled_.notify_all();
}

std::size_t DuplicateWindow::remembered() const {
  const std::scoped_lock lock(mutex_);
  return committed_;
}

std::size_t DuplicateWindow::pending() const {
  const std::scoped_lock lock(mutex_);
  // Every entry not counted as committed is pending.
  return entries_.size() - committed_;
}

}  // namespace integrations::webhooks::duplicate_window
