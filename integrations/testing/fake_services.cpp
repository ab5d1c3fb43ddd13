/*
 * Finds the fake services once per process, either from the address file named by the environment
 * variable or by starting the server through the platform part and reading the file it writes. The
 * cached result feeds `trusting`, which passes the recorded authority to the platform part.
 */
#include "integrations/testing/fake_services.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "integrations/core/json_access.hpp"

namespace integrations::testing {
namespace {

namespace json = core::json_access;

constexpr std::string_view ADDRESS_VARIABLE = "INTEGRATIONS_FAKE_SERVICES";

// Missing fields read as empty strings, and only an empty http address is an error, so a server
// without TLS still loads.
std::expected<FakeServices, std::string> read_address_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read the fake services' address file " + path);
  std::ostringstream text;
  text << in.rdbuf();
  const auto document = json::parse(text.str());
  if (!document) return std::unexpected("the address file " + path + " is not JSON: " + document.error());
  const auto field = [&](std::string_view name) {
    return json::owned_text(json::member(*document, name)).value_or("");
  };
  FakeServices services{field("http"), field("https"), field("https_wrong_host"),
                        field("https_unknown_ca"), field("ca_file")};
  if (services.http.empty()) return std::unexpected("the address file " + path + " names no http address");
  return services;
}

std::expected<FakeServices, std::string> locate() {
  // Runs before either branch, so loopback stays off proxies whether this process or the fixture
  // started the server.
  internal::keep_loopback_off_proxies();
  // An empty value counts as unset and falls through to starting a server.
  if (const char* path = std::getenv(ADDRESS_VARIABLE.data()); path != nullptr && *path != '\0') {
    return read_address_file(path);
  }
  const auto started = internal::start_fake_services();
  if (!started) return std::unexpected(started.error());
  return read_address_file(*started);
}

}  // namespace

const std::expected<FakeServices, std::string>& fake_services() {
  // A failure is cached too, so later calls return the same error instead of retrying.
  static const std::expected<FakeServices, std::string> services = locate();
  return services;
}

std::expected<net::TransportOptions, std::string> trusting(net::TransportOptions options) {
  const auto& services = fake_services();
  if (!services) return std::unexpected(services.error());
  if (services->ca_file.empty()) return std::unexpected(std::string("the fake services run without TLS"));
  return internal::trust_authority(std::move(options), services->ca_file);
}

std::string unique_key(std::string_view prefix) {
  static std::atomic<unsigned long> counter{0};
  // For example, prefix "orders", process 412, third call: "orders-412-3".
  return std::string(prefix) + "-" + std::to_string(internal::process_id()) + "-" +
         std::to_string(++counter);
}

std::string with_localhost(std::string_view url) {
  std::string result(url);
  // Only the first occurrence is replaced.
  if (const auto at = result.find("127.0.0.1"); at != std::string::npos) {
    result.replace(at, std::string_view("127.0.0.1").size(), "localhost");
  }
  return result;
}

}  // namespace integrations::testing
