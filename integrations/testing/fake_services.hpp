// Where the tests find fake_services.py (integrations/testing/fake_services.py):
// the server that ctest's fixture started, or one this process starts itself.
//
//   const auto& services = testing::fake_services();
//   REQUIRE_MESSAGE(services.has_value(), services.error());
//   auto answer = transport->send({.url = services->http + "/echo"});
//
// - When INTEGRATIONS_FAKE_SERVICES is set, it is the path of the address
//   file that a running server wrote (ctest's fixture sets it; so does the
//   Windows check, whose executables cannot start the server themselves).
// - Otherwise, on POSIX systems, the first call starts `python3
//   fake_services.py` in a temporary folder, waits up to 30 s for its address
//   file, and the server is stopped and the folder removed when the process
//   exits. Elsewhere that is an error naming the variable to set.
// - When a proxy is configured in the environment, 127.0.0.1 and localhost
//   are added to no_proxy, so that requests to the fake services stay on
//   loopback.
// The answer is computed once per process and is safe to read from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "integrations/net/transport.hpp"

namespace integrations::testing {

struct FakeServices {
  std::string http;              // "http://127.0.0.1:PORT"
  std::string https;             // certificate for 127.0.0.1 and localhost
  std::string https_wrong_host;  // certificate for another host name only
  std::string https_unknown_ca;  // certificate from an authority nobody trusts
  std::string ca_file;           // the authority of https and https_wrong_host
};

[[nodiscard]] const std::expected<FakeServices, std::string>& fake_services();

// Transport options under which the fake services' authority is trusted:
// the authority as the extra CA file (POSIX), or, where the transport trusts
// the system store only (Windows), the options as they are after the
// authority was added to the user's root store once per process (under Wine
// that store belongs to the check's throwaway prefix).
[[nodiscard]] std::expected<net::TransportOptions, std::string> trusting(net::TransportOptions options);

// A key for the fake services' counters and request log, unique in this
// process and across processes running at the same time.
[[nodiscard]] std::string unique_key(std::string_view prefix);

// The same URL with the host 127.0.0.1 replaced by localhost: a different
// host name for the same server.
[[nodiscard]] std::string with_localhost(std::string_view url);

namespace internal {

// Starts the server and returns the path of its address file (platform part:
// fake_services_posix.cpp, fake_services_windows.cpp).
[[nodiscard]] std::expected<std::string, std::string> start_fake_services();
// Makes `options` trust the authority in `ca_file` (platform part).
[[nodiscard]] std::expected<net::TransportOptions, std::string> trust_authority(
    net::TransportOptions options, const std::string& ca_file);
// Adds loopback to no_proxy when a proxy is configured (POSIX; does nothing
// elsewhere).
void keep_loopback_off_proxies();
// This process's id, for unique keys.
[[nodiscard]] long process_id();

}  // namespace internal
}  // namespace integrations::testing
