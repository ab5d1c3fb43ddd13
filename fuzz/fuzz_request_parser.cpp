// The receiver's HTTP request reader: the input is a stream of requests,
// fed whole and again in pieces whose sizes come from its first byte. Both
// feedings must agree request by request, never read past what they were
// given, and keep every body within the cap.
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "integrations/webhooks/request_parser.hpp"

namespace request_parser = integrations::webhooks::request_parser;

namespace {

constexpr request_parser::Limits LIMITS{.max_header_bytes = 2048, .max_headers = 16, .max_body = 4096,
                                        .max_chunk_line = 64};

struct Outcome {
  std::vector<request_parser::Request> requests;
  bool failed = false;
  request_parser::Failure failure = request_parser::Failure::BadRequest;
};

Outcome read_all(std::string_view input, std::size_t piece) {
  Outcome outcome;
  request_parser::RequestParser parser(LIMITS);
  std::size_t offset = 0;
  // Each round consumes a byte or ends a request; bounded by the input.
  for (std::size_t round = 0; round <= 2 * input.size() + 2 && !outcome.failed; ++round) {
    if (offset >= input.size()) break;
    const std::string_view slice = input.substr(offset, piece);
    const auto step = parser.feed(slice);
    FUZZ_CHECK(step.consumed <= slice.size());
    offset += step.consumed;
    FUZZ_CHECK(parser.body_capacity() <= LIMITS.max_body);
    if (step.outcome == request_parser::Outcome::Complete) {
      auto request = parser.take();
      FUZZ_CHECK(request.body.size() <= LIMITS.max_body);
      FUZZ_CHECK(request.target.starts_with("/"));
      outcome.requests.push_back(std::move(request));
    } else if (step.outcome == request_parser::Outcome::Failed) {
      outcome.failed = true;
      outcome.failure = step.failure;
    } else {
      FUZZ_CHECK(step.consumed == slice.size());
    }
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 17;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome whole = read_all(input, input.size() + 1);
  const Outcome pieces = read_all(input, piece);
  FUZZ_CHECK(whole.requests == pieces.requests);
  FUZZ_CHECK(whole.failed == pieces.failed);
  if (whole.failed) FUZZ_CHECK(whole.failure == pieces.failure);
  return 0;
}
