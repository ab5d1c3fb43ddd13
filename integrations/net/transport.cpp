#include "integrations/net/transport.hpp"

#ifdef _WIN32
#include "integrations/net/winhttp_transport.hpp"
#else
#include "integrations/net/curl_transport.hpp"
#endif

namespace integrations::net {

std::expected<std::unique_ptr<Transport>, std::string> make_transport(
    const TransportOptions& options) {
#ifdef _WIN32
  return make_winhttp_transport(options);
#else
  return make_curl_transport(options);
#endif
}

}  // namespace integrations::net
