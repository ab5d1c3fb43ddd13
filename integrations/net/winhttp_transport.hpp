// The transport on Windows, built on the system's WinHTTP.
//
//   auto transport = net::make_winhttp_transport({});
//   auto answer = (*transport)->send({.url = "https://example.invalid/"});
//
// Beyond the contract of net::Transport:
//   - Certificates are verified against the system's certificate store only;
//     TransportOptions::extra_ca_file is refused (make_winhttp_transport
//     fails) rather than ignored. Tests trust their throwaway authority by
//     adding it to the user's store of the test machine (under Wine, a
//     throwaway prefix).
//   - Proxies come from the system's WinHTTP settings.
//   - Redirects are never followed (the redirect policy is "never").
//   - The connect time-out is WinHTTP's resolve and connect time-outs; the
//     total time-out bounds every later wait (sending, each read) by what is
//     left of it, and is checked between reads.
//   - A request that is not idempotent is sent with keep-alive disabled, so
//     that it is never resent on a kept connection.
//   - Thread safety: one WinHTTP session per transport; WinHTTP's session
//     handle may be used from several threads at once, and each send has its
//     own connection and request handles. A stop request closes the request
//     handle from the requesting thread, which ends a blocked call.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "integrations/net/transport.hpp"

namespace integrations::net {

[[nodiscard]] std::expected<std::unique_ptr<Transport>, std::string> make_winhttp_transport(
    const TransportOptions& options);

}  // namespace integrations::net
