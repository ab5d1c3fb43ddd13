// A strict, incremental reader of HTTP/1.1 requests, for the webhook
// receiver. It does no I/O: the server feeds it the bytes as they arrive and
// it says when a request is whole, or why the connection has to be refused.
//
//   RequestParser parser({.max_body = 25 * 1024 * 1024});
//   auto step = parser.feed(bytes);        // step.consumed bytes were read
//   if (step.outcome == Outcome::Failed) answer(http_status(step.failure)), close;
//   if (parser.headers_done() && parser.continue_wanted()) send "100 Continue" once;
//   if (step.outcome == Outcome::Complete) {
//     Request request = parser.take();     // the parser is ready for the next one
//     feed(bytes.substr(step.consumed)) ... // pipelined requests, in order
//   }
//
// What is refused, and when (as soon as the bytes that decide it arrive):
//   - a request line that is not METHOD SP /target SP HTTP/1.0|1.1 CRLF, a
//     header line without a colon, with white space before the colon, a
//     folded (continued) line, or NUL in a value; lines end with CRLF only
//     (a bare CR or LF is refused): BadRequest (400). Other control
//     characters in a value are left to whoever reads that header.
//   - more than max_headers header fields, or a request line and headers
//     longer than max_header_bytes together: HeadersTooLarge (431)
//   - framing that two readers could read two ways: two Content-Length values
//     that differ, a Content-Length that is not plain digits, a
//     Transfer-Encoding other than exactly "chunked", Transfer-Encoding
//     together with Content-Length, or Transfer-Encoding in HTTP/1.0: BadRequest
//   - a Content-Length over max_body, or a chunked body whose chunks pass
//     max_body (at the chunk size line that passes it, before its data):
//     BodyTooLarge (413); an Expect other than 100-continue: ExpectationFailed (417)
//   - a malformed chunk size line (hex digits, an optional extension, at most
//     max_chunk_line bytes), chunk data not followed by CRLF: BadRequest;
//     chunked trailers count against the header caps and are dropped.
// Empty lines before a request line are skipped (at most max_header_bytes).
// A request without Content-Length or Transfer-Encoding has no body.
//
// After a failure the parser stays failed; after Complete, take() hands over
// the request and the parser reads the next one from the next byte.
// Not thread-safe; one parser per connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace integrations::webhooks::request_parser {

struct Limits {
  std::size_t max_header_bytes = 64 * 1024;
  std::size_t max_headers = 100;
  std::size_t max_body = std::size_t{25} * 1024 * 1024;
  std::size_t max_chunk_line = 1024;

  friend bool operator==(const Limits&, const Limits&) = default;
};

enum class Failure { BadRequest, HeadersTooLarge, BodyTooLarge, ExpectationFailed };

// 400, 431, 413, 417.
[[nodiscard]] int http_status(Failure failure) noexcept;
// "bad request", "headers too large", "body too large", "expectation failed".
[[nodiscard]] std::string_view failure_name(Failure failure) noexcept;
std::ostream& operator<<(std::ostream& out, Failure failure);

struct Request {
  std::string method{};
  std::string target{};  // as sent: "/github?x=1"
  int minor_version = 1; // HTTP/1.<minor_version>
  std::vector<std::pair<std::string, std::string>> headers{};  // names as sent, values trimmed
  std::string body{};    // chunked bodies decoded
  bool keep_alive = true;

  // The value of the first header named `name`, matched without regard to case.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
  // The target without its query ("/github").
  [[nodiscard]] std::string_view path() const;

  friend bool operator==(const Request&, const Request&) = default;
};

enum class Outcome { NeedMore, Complete, Failed };

struct Step {
  std::size_t consumed = 0;
  Outcome outcome = Outcome::NeedMore;
  Failure failure = Failure::BadRequest;  // when Failed
};

class RequestParser {
 public:
  explicit RequestParser(Limits limits = {});

  // Reads from `bytes` up to the end of the current request (or the byte
  // that made it fail); bytes after a Complete are left for the next call.
  Step feed(std::string_view bytes);

  // The request line and headers are read (the body may still be coming).
  [[nodiscard]] bool headers_done() const noexcept;
  // The headers are read, ask for "Expect: 100-continue", and the body is
  // still to come: the client waits for an interim 100 before sending it.
  [[nodiscard]] bool continue_wanted() const noexcept;
  // No byte of a request has been read since the last take() (or the start).
  [[nodiscard]] bool idle() const noexcept;
  // The headers of the request being read (valid once headers_done()).
  [[nodiscard]] const Request& current() const noexcept { return request_; }
  // Body bytes taken so far.
  [[nodiscard]] std::size_t body_bytes() const noexcept { return request_.body.size(); }
  // The memory reserved for the body so far (a Content-Length body is
  // reserved whole when its headers are read).
  [[nodiscard]] std::size_t body_capacity() const noexcept { return request_.body.capacity(); }

  // The whole request after Complete; the parser starts on the next one.
  [[nodiscard]] Request take();

 private:
  enum class State {
    RequestLine, HeaderLine, Body, ChunkSize, ChunkData, ChunkDataEnd, Trailer, Complete, Failed
  };

  Step fail(std::size_t consumed, Failure failure);
  std::optional<Failure> request_line(std::string_view line);
  std::optional<Failure> header_line(std::string_view line);
  std::optional<Failure> headers_end();
  std::optional<Failure> chunk_size(std::string_view line);
  void append_body(std::string_view bytes);

  Limits limits_;
  State state_ = State::RequestLine;
  Request request_{};
  std::string line_{};            // the part of a line read so far
  std::size_t header_bytes_ = 0;  // request line, headers and trailers so far
  std::size_t fields_ = 0;
  std::uint64_t remaining_ = 0;   // body or chunk bytes still to read
  bool started_ = false;
  bool expect_continue_ = false;
  bool chunked_ = false;
  Failure failure_ = Failure::BadRequest;
};

}  // namespace integrations::webhooks::request_parser
