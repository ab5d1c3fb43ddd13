/*
 * Routes a buffered answer's body into the request's sink, as streaming transports do, and picks
 * the platform's transport at compile time: WinHTTP on Windows, libcurl elsewhere.
 */
#include "integrations/net/transport.hpp"

#ifdef _WIN32
#include "integrations/net/winhttp_transport.hpp"
#else
#include "integrations/net/curl_transport.hpp"
#endif

namespace integrations::net {

std::expected<Response, TransportFailure> deliver_to_sink(
    const Request& request, std::expected<Response, TransportFailure> answer) {
  if (!request.body_sink || !answer) return answer;
  if (!request.body_sink->accept(answer->status, answer->headers)) return answer;
  // The body is moved out before the write, so an accepted answer comes back with an empty body.
  std::string body = std::move(answer->body);
  answer->body.clear();
  // An empty body skips write(), so the sink sees accept() alone.
  if (!body.empty() && !request.body_sink->write(body)) {
    return std::unexpected(
        TransportFailure{FailureKind::BodyTooLarge, "body_too_large: the body's sink refused it"});
  }
  return answer;
}

std::expected<std::unique_ptr<Transport>, std::string> make_transport(
    const TransportOptions& options) {
#ifdef _WIN32
  return make_winhttp_transport(options);
#else
  return make_curl_transport(options);
#endif
}

}  // namespace integrations::net
