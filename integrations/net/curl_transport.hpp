// The transport on POSIX systems, built on libcurl.
//
//   auto transport = net::make_curl_transport({.extra_ca_file = "/tmp/run/ca.pem"});
//   auto answer = (*transport)->send({.url = "https://127.0.0.1:8443/echo"});
//
// Beyond the contract of net::Transport:
//   - Certificates and host names are always verified: against the system's
//     bundle and certificate folder, and the extra CA file when one is given
//     (it is added to the folder, not put in its place).
//   - Only http and https URLs; no redirect is followed, so a 3xx is the
//     response.
//   - Proxies come from the environment as curl reads them (http_proxy,
//     https_proxy, all_proxy, no_proxy).
//   - The body cap holds with and without a Content-Length: a declared
//     length over the cap fails before the body is read, a stream that grows
//     past it fails as soon as it does. BodyTooLarge in both cases.
//   - A request that is not idempotent (net::idempotency_of) goes on a fresh
//     connection: on a kept one that the server had closed, curl would send
//     it a second time by itself.
//   - Connections are kept and reused: finished transfers return their curl
//     handle (with its open connections) to a pool of at most 8 handles; DNS
//     answers and TLS sessions are shared by every handle of the transport.
//   - Thread safety: send() may be called from any number of threads at
//     once. Each call uses a handle of its own; the pool and the shared
//     caches are guarded by mutexes. Destroying the transport while a send
//     is running is not allowed.
//   - curl_global_init runs once per process, the first time a transport is
//     made (guarded by a function-local static); curl_global_cleanup is never
//     called, so transports may be made and destroyed at any time.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "integrations/net/transport.hpp"

namespace integrations::net {

[[nodiscard]] std::expected<std::unique_ptr<Transport>, std::string> make_curl_transport(
    const TransportOptions& options);

}  // namespace integrations::net
