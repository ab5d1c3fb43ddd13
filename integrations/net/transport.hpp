// The one seam through which the library sends HTTP: Transport::send turns a
// Request into the Response that arrived, or a TransportFailure when none did.
//
//   auto transport = net::make_transport({.extra_ca_file = std::nullopt});
//   if (!transport) return fail(transport.error());
//   std::expected<net::Response, net::TransportFailure> answer = (*transport)->send(request);
//
// Every transport has the same contract (the conformance tests hold each one
// to it):
//   - Any status is a Response, 4xx and 5xx included; only an exchange that
//     produced no complete response is a TransportFailure.
//   - Certificates are always verified against the system's store (and the
//     extra CA file, where the transport supports one).
//   - Redirects are never followed: a 3xx comes back as the Response, so a
//     request's headers (its token among them) never reach another host.
//   - The request's connect, total and stall time-outs apply (a stall ends
//     with TimedOut); a body larger than TransportOptions::max_body_bytes
//     gives BodyTooLarge, never a silently shortened body.
//   - A request with a body_sink gets each response's body there as it
//     arrives, when the sink accepts it (see BodySink); without one, the
//     body is buffered exactly as before.
//   - A transport is safe to use from several threads at once; it must
//     outlive every send that uses it.
// Tests replace the transport with integrations/testing/fake_transport.hpp.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "integrations/net/http.hpp"

namespace integrations::net {

class Transport {
 public:
  virtual ~Transport() = default;

  // Sends `request` and waits for the whole response. Never throws.
  [[nodiscard]] virtual std::expected<Response, TransportFailure> send(const Request& request) = 0;
};

// For transports that only buffer (a function, a test's fake): hands the
// body of `answer` to the request's sink, if it has one and accepts it, as a
// streaming transport would have. A write() that says false turns the answer
// into a BodyTooLarge failure.
[[nodiscard]] std::expected<Response, TransportFailure> deliver_to_sink(
    const Request& request, std::expected<Response, TransportFailure> answer);

// A transport made of a function: senders that are not HTTP clients (a
// command-line tool's runs, a caller's own function) go through the same
// loop as the rest.
class FunctionTransport final : public Transport {
 public:
  using Send = std::function<std::expected<Response, TransportFailure>(const Request&)>;
  explicit FunctionTransport(Send send) : send_(std::move(send)) {}
  [[nodiscard]] std::expected<Response, TransportFailure> send(const Request& request) override {
    return deliver_to_sink(request, send_(request));
  }

 private:
  Send send_;
};

inline constexpr std::size_t DEFAULT_MAX_BODY_BYTES = std::size_t{64} * 1024 * 1024;

struct TransportOptions {
  // A PEM file of certificate authorities trusted in addition to the
  // system's store (tests use this to trust a throwaway authority). Only the
  // libcurl transport supports it; WinHTTP trusts the system store only.
  std::optional<std::filesystem::path> extra_ca_file{};
  // The largest response body accepted.
  std::size_t max_body_bytes = DEFAULT_MAX_BODY_BYTES;
};

// The platform's transport: libcurl on POSIX systems, WinHTTP on Windows. The
// error says why it could not be set up.
[[nodiscard]] std::expected<std::unique_ptr<Transport>, std::string> make_transport(
    const TransportOptions& options);

}  // namespace integrations::net
