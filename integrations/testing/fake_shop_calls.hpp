// What the cases that drive the fake shop share: the running fake services,
// a transport for their loopback listeners, and a call of one of the fake
// shop's control endpoints (set-up, clock), each failing the case when it
// cannot be had.
#pragma once

#include <doctest/doctest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "integrations/core/json_access.hpp"
#include "integrations/net/transport.hpp"
#include "integrations/testing/fake_services.hpp"

namespace integrations::tests {

inline const testing::FakeServices& services() {
  const auto& found = testing::fake_services();
  if (!found) FAIL("fake services unavailable: " << found.error());
  return *found;
}

inline std::unique_ptr<net::Transport> loopback_transport() {
  auto made = net::make_transport({});
  if (!made) FAIL("no transport: " << made.error());
  return std::move(*made);
}

// The JSON a control endpoint of the fake shop answers at `url`.
inline core::json_access::Json call(net::Transport& transport, const std::string& url) {
  auto answer = transport.send({.url = url, .total_timeout = std::chrono::milliseconds(20'000)});
  if (!answer || answer->status != 200) FAIL("fake shop call failed: " << url);
  auto document = core::json_access::parse(answer->body);
  if (!document) FAIL("fake shop answer is not JSON: " << url);
  return std::move(*document);
}

}  // namespace integrations::tests
