// A transport made of a function, for tests: every request is recorded and
// answered by the handler.
//
//   testing::FakeTransport transport([](const net::Request& request) {
//     return net::Response{.status = 503, .headers = {{"Retry-After", "2"}}};
//   });
//   auto answer = transport.send(request);
//   CHECK(transport.requests().size() == 1);
//
// Safe from several threads: the record is guarded, the handler is called
// outside the lock (it must guard its own state).
#pragma once

#include <expected>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "integrations/net/http.hpp"
#include "integrations/net/transport.hpp"

namespace integrations::testing {

class FakeTransport final : public net::Transport {
 public:
  using Handler = std::function<std::expected<net::Response, net::TransportFailure>(const net::Request&)>;

  explicit FakeTransport(Handler handler) : handler_(std::move(handler)) {}

  // A transport that answers with `answers` in turn (the last one repeats).
  [[nodiscard]] static FakeTransport sequence(
      std::vector<std::expected<net::Response, net::TransportFailure>> answers) {
    return FakeTransport([answers = std::move(answers), next = std::size_t{0}](
                             const net::Request&) mutable {
      const auto& answer = answers.at(std::min(next, answers.size() - 1));
      ++next;
      return answer;
    });
  }

  [[nodiscard]] std::expected<net::Response, net::TransportFailure> send(
      const net::Request& request) override {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    // A body sink gets the answer's body as a streaming transport would.
    return net::deliver_to_sink(request, handler_(request));
  }

  // Copies of the requests sent so far, in order.
  [[nodiscard]] std::vector<net::Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  Handler handler_;
  mutable std::mutex mutex_;
  std::vector<net::Request> requests_;
};

}  // namespace integrations::testing
