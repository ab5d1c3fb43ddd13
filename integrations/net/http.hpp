// The sending layer's model of one HTTP exchange: a request as a plain value,
// the response as it arrived, and the failure of an exchange that produced no
// response at all.
//
//   net::Request request{.method = net::Method::Post,
//                        .url = "https://teststore.myshopify.com/admin/api/2026-01/graphql.json",
//                        .headers = {{"X-Shopify-Access-Token", token},
//                                    {"Content-Type", "application/json"}},
//                        .body = document};
//   std::expected<net::Response, net::TransportFailure> answer = transport.send(request);
//   if (answer && answer->status == 200) {
//     std::optional<std::string_view> limit = answer->headers.get("x-shopify-shop-api-call-limit");
//   }
//
// Edge cases:
//   - Header names compare without regard to ASCII case; values exactly.
//     Headers keeps every field in the order it was added, including repeated
//     names (a response may carry several Link or Set-Cookie fields); get()
//     returns the first, get_all() every one in order.
//   - A request's rendering (operator<<) shows the values of the
//     secret-bearing headers (X-Shopify-Access-Token, Authorization, in any
//     case) as <redacted>; the body is shown only by its length, since
//     request documents can carry personal data. A failure's message is
//     written by the transport without any header value or body in it.
//   - Time-outs of zero mean "no limit of that kind" only where a transport
//     says so; the defaults are finite (10 s to connect, 60 s in total).
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace integrations::net {

enum class Method { Get, Head, Post, Put, Patch, Delete };

// "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE".
[[nodiscard]] std::string_view method_name(Method method) noexcept;
std::ostream& operator<<(std::ostream& out, Method method);

// True for the header names whose values are secrets (compared without
// regard to ASCII case): X-Shopify-Access-Token and Authorization.
[[nodiscard]] bool is_secret_header(std::string_view name) noexcept;

// An ordered list of header fields with case-insensitive lookup.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  // Appends a field, keeping any earlier field of the same name.
  void add(std::string name, std::string value);
  // Removes every field named `name`, then appends one with `value`.
  void set(std::string name, std::string value);
  // Removes every field named `name`; the number removed.
  std::size_t remove(std::string_view name);

  // The value of the first field named `name`; absent when there is none.
  [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const noexcept;
  // The values of every field named `name`, in order.
  [[nodiscard]] std::vector<std::string_view> get_all(std::string_view name) const;
  [[nodiscard]] bool contains(std::string_view name) const noexcept { return get(name).has_value(); }

  [[nodiscard]] const std::vector<Field>& fields() const noexcept { return fields_; }
  [[nodiscard]] bool empty() const noexcept { return fields_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return fields_.size(); }

  // Equal when the same fields are in the same order (names compared exactly).
  friend bool operator==(const Headers&, const Headers&) = default;
  // {"Name": "value", "X-Shopify-Access-Token": <redacted>}
  friend std::ostream& operator<<(std::ostream& out, const Headers& headers);

 private:
  std::vector<Field> fields_;
};

// Whether sending a request twice has the same effect as sending it once.
// A request that is not idempotent is never sent again after it may have
// reached the server: neither by the retry loop nor silently by a transport
// (a transport sends it on a fresh connection, since resending on a kept
// connection that turned out to be closed is what HTTP clients do quietly).
enum class Idempotency { Idempotent, NotIdempotent };

std::ostream& operator<<(std::ostream& out, Idempotency idempotency);

// Where a response's body goes as it arrives, in place of Response::body: a
// download as large as a file, written out while it comes.
//
// For each response of the exchange the transport calls accept() once, when
// the status and headers are in (a body-less response included, a 1xx
// excluded); if it says true, every byte of that body goes to write(), in
// order, and Response::body stays empty. The transport's body cap does not
// apply to an accepted body: the sink bounds what it takes, and a write()
// that says false ends the exchange with FailureKind::BodyTooLarge (the
// sink's owner knows its own reason). A body that is not accepted (an error
// page, say) is buffered into Response::body as usual, under the cap.
// Called on the sending thread only; one sink serves one exchange at a time.
class BodySink {
 public:
  virtual ~BodySink() = default;
  [[nodiscard]] virtual bool accept(int status, const Headers& headers) = 0;
  [[nodiscard]] virtual bool write(std::string_view bytes) = 0;
};

inline constexpr std::chrono::milliseconds DEFAULT_CONNECT_TIMEOUT{10'000};
inline constexpr std::chrono::milliseconds DEFAULT_TOTAL_TIMEOUT{60'000};

struct Request {
  Method method = Method::Get;
  std::string url{};
  Headers headers{};
  std::string body{};
  // How long establishing the connection (TCP and TLS) may take.
  std::chrono::milliseconds connect_timeout = DEFAULT_CONNECT_TIMEOUT;
  // How long the whole exchange may take, connection included.
  std::chrono::milliseconds total_timeout = DEFAULT_TOTAL_TIMEOUT;
  // Absent: by method (GET, HEAD, PUT and DELETE are idempotent, POST and
  // PATCH are not). A GraphQL query sent with POST may say Idempotent; a PUT
  // whose effect depends on state (a file's contents) may say NotIdempotent.
  std::optional<Idempotency> idempotency{};
  // When a stop is requested, a transport ends the exchange as soon as it can
  // with FailureKind::Cancelled. Not part of the rendering.
  std::stop_token cancel{};
  // How long the exchange may go without a byte arriving (status, headers or
  // body), counted from its start; a steady trickle never trips it. Zero: no
  // such limit. A long download sets this and a total_timeout of zero. Not
  // part of the rendering.
  std::chrono::milliseconds stall_timeout{0};
  // Absent: the body is buffered into Response::body. Compared by identity;
  // not part of the rendering. See BodySink.
  std::shared_ptr<BodySink> body_sink{};

  friend bool operator==(const Request&, const Request&) = default;
  // Request{POST "https://...", headers: {...}, body: 42 bytes,
  //         connect_timeout: 10000ms, total_timeout: 60000ms}
  friend std::ostream& operator<<(std::ostream& out, const Request& request);
};

// The request's idempotency, or the method's when it names none.
[[nodiscard]] Idempotency idempotency_of(const Request& request) noexcept;

struct Response {
  int status = 0;
  Headers headers{};
  std::string body{};

  friend bool operator==(const Response&, const Response&) = default;
  // Response{200, headers: {...}, body: 17 bytes}
  friend std::ostream& operator<<(std::ostream& out, const Response& response);
};

// Why an exchange produced no response.
enum class FailureKind {
  ConnectFailed,  // name resolution or connecting failed: nothing was sent
  TimedOut,       // a time-out of the request ran out
  TlsRefused,     // the peer's certificate or the TLS handshake was refused
  ProtocolError,  // the connection broke or the peer did not speak HTTP properly
  BodyTooLarge,   // the response body exceeded the transport's cap
  Cancelled,      // the request's stop token asked to stop
};

// "connect_failed", "timed_out", "tls_refused", "protocol_error",
// "body_too_large", "cancelled".
[[nodiscard]] std::string_view failure_kind_name(FailureKind kind) noexcept;
std::ostream& operator<<(std::ostream& out, FailureKind kind);

struct TransportFailure {
  FailureKind kind = FailureKind::ProtocolError;
  // What went wrong, for people; never holds a header value or a body.
  std::string message{};

  friend bool operator==(const TransportFailure&, const TransportFailure&) = default;
  // TransportFailure{timed_out, "..."}
  friend std::ostream& operator<<(std::ostream& out, const TransportFailure& failure);
};

}  // namespace integrations::net
