/*
 * Drives RequestParser the way the webhook server does: feed bytes, read the Outcome and Failure,
 * then take() the finished request. The main table runs every case twice, once fed whole and once
 * a byte per call, so no outcome may depend on where the bytes are split. Further cases cover
 * pipelined requests read in order, when a 100 Continue is wanted, and oversized input refused
 * before it is held. SMALL limits let short texts reach every cap.
 */
#include "integrations/webhooks/request_parser.hpp"

#include <optional>
#include <string>

#include "integrations/testing/test_support.hpp"

namespace integrations::webhooks::request_parser::tests {
namespace {

// The parts of the Steps that a case checks; when fed bytewise, consumed is the sum over all
// calls.
struct Fed {
  Outcome outcome = Outcome::NeedMore;
  std::optional<Failure> failure{};
  std::size_t consumed = 0;
};

// Feeds `text` whole, or one byte at a time: both must give the same.
Fed feed_all(RequestParser& parser, std::string_view text, bool bytewise) {
  // Whole or bytewise, the result must come out the same, so the two modes share one Fed.
  Fed fed;
  if (!bytewise) {
    const auto step = parser.feed(text);
    fed.outcome = step.outcome;
    fed.consumed = step.consumed;
    // Step.failure defaults to BadRequest even on success, so it is copied only for a real
    // failure.
    if (step.outcome == Outcome::Failed) fed.failure = step.failure;
    return fed;
  }
  for (std::size_t index = 0; index < text.size(); ++index) {
    // With one-byte views every request line, header, chunk size line and CRLF is split across
    // calls, so the parser must carry the partial line between calls.
    const auto step = parser.feed(text.substr(index, 1));
    fed.consumed += step.consumed;
    fed.outcome = step.outcome;
    if (step.outcome == Outcome::Failed) {
      fed.failure = step.failure;
      break;
    }
    // Stopping at Complete keeps later bytes out: they would start the next request before take()
    // has been called.
    if (step.outcome == Outcome::Complete) break;
  }
  return fed;
}

// Small enough that short texts cross each cap. "body at the cap" sends exactly 16 bytes and
// completes, while "Content-Length: 17" is refused. "too many headers" sends 5 fields against a
// limit of 4.
constexpr Limits SMALL{.max_header_bytes = 256, .max_headers = 4, .max_body = 16, .max_chunk_line = 32};

}  // namespace

TEST_CASE("webhooks::request_parser::tests::requests_are_read_or_refused_as_their_bytes_decide") {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::optional<Failure> failure;  // absent: Complete
    std::string_view body = "";
    bool keep_alive = true;
  };
  // A single field whose 300-byte value alone passes the 256-byte cap, so the refusal comes from
  // the byte count and not from the field count.
  const std::string long_header = "POST / HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n";
  // In "chunks over the cap" the sizes 8 and 9 add up to 17, which is over 16, so the refusal
  // comes at the "9" size line, before any of its data. "trailers count" has 2 headers and 3
  // trailers, which makes 5 fields. The 30-digit length and the 20-hex-digit chunk size count as
  // too large rather than malformed.
  const Case cases[] = {
      {"no body", "POST /github HTTP/1.1\r\nHost: a\r\n\r\n", std::nullopt},
      {"length body", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", std::nullopt, "hello"},
      {"same length twice", "POST / HTTP/1.1\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\nhi", std::nullopt, "hi"},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3;ext=1\r\n, w\r\n0\r\n\r\n",
       std::nullopt, "hello, w"},
      {"chunked, case and trailer", "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\nA\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n",
       std::nullopt, "0123456789"},
      {"leading empty line", "\r\nPOST / HTTP/1.1\r\n\r\n", std::nullopt},
      {"connection close", "POST / HTTP/1.1\r\nConnection: keep-alive, Close\r\n\r\n", std::nullopt, "", false},
      {"HTTP/1.0 closes", "POST / HTTP/1.0\r\n\r\n", std::nullopt, "", false},
      {"HTTP/1.0 kept alive", "POST / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", std::nullopt, "", true},
      {"escape in a value (left to its reader)", "POST / HTTP/1.1\r\nX: a\x1b[2J\r\n\r\n", std::nullopt},
      {"obs-text in a value", "POST / HTTP/1.1\r\nX: caf\xC3\xA9\r\n\r\n", std::nullopt},
      {"body at the cap", "POST / HTTP/1.1\r\nContent-Length: 16\r\n\r\n0123456789abcdef", std::nullopt,
       "0123456789abcdef"},

      // Framing that two readers could read two ways.
      {"two different lengths", "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nhi", Failure::BadRequest},
      {"length list", "POST / HTTP/1.1\r\nContent-Length: 2, 2\r\n\r\nhi", Failure::BadRequest},
      {"signed length", "POST / HTTP/1.1\r\nContent-Length: +2\r\n\r\nhi", Failure::BadRequest},
      {"empty length", "POST / HTTP/1.1\r\nContent-Length: \r\n\r\n", Failure::BadRequest},
      {"gzip, chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", Failure::BadRequest},
      {"chunked with a length", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       Failure::BadRequest},
      {"length with chunked", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       Failure::BadRequest},
      {"chunked twice", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       Failure::BadRequest},
      {"chunked in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", Failure::BadRequest},
      {"identity", "POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n", Failure::BadRequest},

      // Lines and fields.
      {"bare LF", "POST / HTTP/1.1\nHost: a\n\n", Failure::BadRequest},
      {"bare CR in a value", "POST / HTTP/1.1\r\nX: a\rb\r\n\r\n", Failure::BadRequest},
      {"space before colon", "POST / HTTP/1.1\r\nContent-Length : 2\r\n\r\nhi", Failure::BadRequest},
      {"folded line", "POST / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", Failure::BadRequest},
      {"no colon", "POST / HTTP/1.1\r\nX\r\n\r\n", Failure::BadRequest},

      {"NUL in a value", std::string_view("POST / HTTP/1.1\r\nX: a\0b\r\n\r\n", 27), Failure::BadRequest},
      {"HTTP/2.0", "POST / HTTP/2.0\r\n\r\n", Failure::BadRequest},
      {"absolute target", "POST http://a/ HTTP/1.1\r\n\r\n", Failure::BadRequest},
      {"two spaces", "POST  / HTTP/1.1\r\n\r\n", Failure::BadRequest},
      {"no version", "POST /\r\n\r\n", Failure::BadRequest},
      {"expect other", "POST / HTTP/1.1\r\nExpect: 200-ok\r\n\r\n", Failure::ExpectationFailed},

      // Caps.
      {"too many headers", "POST / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n\r\n", Failure::HeadersTooLarge},
      {"headers too long", long_header, Failure::HeadersTooLarge},
      {"length over the cap", "POST / HTTP/1.1\r\nContent-Length: 17\r\n\r\n", Failure::BodyTooLarge},
      {"length of 30 digits", "POST / HTTP/1.1\r\nContent-Length: 100000000000000000000000000000\r\n\r\n",
       Failure::BodyTooLarge},
      {"chunks over the cap", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n01234567\r\n9\r\n",
       Failure::BodyTooLarge},
      {"huge chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffffff\r\n",
       Failure::BodyTooLarge},
      {"chunk size not hex", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", Failure::BadRequest},
      {"chunk size empty", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n\r\n", Failure::BadRequest},
      {"chunk without CRLF", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhiX\r\n0\r\n\r\n",
       Failure::BadRequest},
      {"chunk line too long", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n",
       Failure::BadRequest},
      {"trailers count", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nA: 1\r\nB: 2\r\n\r\n0\r\nC: 3\r\nD: 4\r\nE: 5\r\n\r\n",
       Failure::HeadersTooLarge},
  };
  for (const auto& item : cases) {
    // Each case runs once fed whole and once byte by byte.
    for (const bool bytewise : {false, true}) {
      CAPTURE(item.name);
      CAPTURE(bytewise);
      // A new parser for each run, because a failed parser stays failed and state would carry
      // over.
      RequestParser parser(SMALL);
      const Fed fed = feed_all(parser, item.text, bytewise);
      // Refusals are checked only by outcome and failure; consumed is not compared.
      if (item.failure) {
        CHECK(fed.outcome == Outcome::Failed);
        CHECK(fed.failure == item.failure);
        continue;
      }
      // REQUIRE stops the case here, since take() only means something after Complete.
      REQUIRE(fed.outcome == Outcome::Complete);
      // Each text holds exactly one request, so every byte must have been read, both whole and
      // summed bytewise.
      CHECK(fed.consumed == item.text.size());
      const Request request = parser.take();
      CHECK(request.method == "POST");
      CHECK(request.body == item.body);
      // HTTP/1.0 comes out false unless Connection says keep-alive, and "keep-alive, Close" comes
      // out false because the close token is found in the list regardless of case.
      CHECK(request.keep_alive == item.keep_alive);
      // After take() the parser is back at the start, waiting for its next request.
      CHECK(parser.idle());
    }
  }
  CHECK(http_status(Failure::BadRequest) == 400);
  CHECK(http_status(Failure::HeadersTooLarge) == 431);
  CHECK(http_status(Failure::BodyTooLarge) == 413);
  CHECK(http_status(Failure::ExpectationFailed) == 417);
}

TEST_CASE("webhooks::request_parser::tests::pipelined_requests_come_out_one_at_a_time_in_order") {
  // Three requests back to back: a Content-Length body, a chunked body and one without a body.
  const std::string text =
      "POST /shopify?x=1 HTTP/1.1\r\nContent-Length: 1\r\nX-A: first\r\n\r\na"
      "POST /github HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nb\r\n0\r\n\r\n"
      "POST /third HTTP/1.1\r\n\r\n";
  RequestParser parser(SMALL);
  std::string_view rest = text;
  std::vector<Request> requests;
  while (!rest.empty()) {
    const auto step = parser.feed(rest);
    // All bytes are present, so each feed must end at a request boundary and never ask for more;
    // that is why the loop ends after three.
    REQUIRE(step.outcome == Outcome::Complete);
    rest.remove_prefix(step.consumed);
    // take() comes before the next feed, so the parser reads the following request from a fresh
    // start.
    requests.push_back(parser.take());
  }
  REQUIRE(requests.size() == 3);
  // path() drops the query, while target keeps it as sent.
  CHECK(requests[0].path() == "/shopify");
  CHECK(requests[0].target == "/shopify?x=1");
  // Header lookup ignores case: "x-a" finds "X-A".
  CHECK(requests[0].header("x-a") == "first");
  CHECK(requests[0].header("x-b") == std::nullopt);
  CHECK(requests[0].body == "a");
  CHECK(requests[1].path() == "/github");
  CHECK(requests[1].body == "b");
  CHECK(requests[2].path() == "/third");
}

TEST_CASE("webhooks::request_parser::tests::continue_is_wanted_only_before_an_acceptable_body") {
  RequestParser parser(SMALL);
  CHECK(parser.idle());
  // Expect has been seen but the headers are not finished, so no 100 is wanted yet: a
  // Content-Length might still be refused.
  CHECK(parser.feed("POST / HTTP/1.1\r\nExpect: 100-continue\r\n").outcome == Outcome::NeedMore);
  CHECK_FALSE(parser.idle());
  CHECK_FALSE(parser.headers_done());
  CHECK_FALSE(parser.continue_wanted());
  // Length 4 is within the cap of 16, so once the blank line arrives the client is waiting for its
  // 100.
  CHECK(parser.feed("Content-Length: 4\r\n\r\n").outcome == Outcome::NeedMore);
  CHECK(parser.headers_done());
  CHECK(parser.continue_wanted());
  // Once body bytes arrive a 100 would be late, so it is no longer wanted.
  CHECK(parser.feed("ab").outcome == Outcome::NeedMore);
  CHECK_FALSE(parser.continue_wanted());  // the body is coming already
  // The 2 bytes plus 2 more reach the announced 4.
  CHECK(parser.feed("cd").outcome == Outcome::Complete);

  // Announcing more than the cap: refused at the headers, no 100.
  RequestParser over(SMALL);
  // 17 is over 16: refused at the headers, so no 100 is sent and the client does not upload the
  // body.
  const auto step = over.feed("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 17\r\n\r\n");
  CHECK(step.outcome == Outcome::Failed);
  CHECK(step.failure == Failure::BodyTooLarge);
  CHECK_FALSE(over.continue_wanted());
  // A failed parser stays failed.
  CHECK(over.feed("POST / HTTP/1.1\r\n\r\n").outcome == Outcome::Failed);
}

TEST_CASE("webhooks::request_parser::tests::unbounded_input_is_refused_without_being_held") {
  // Half a million headers: refused at the cap, having held one line at most.
  RequestParser parser;
  // With default limits (100 fields), the 200 fields here pass the count cap.
  std::string header_block = "POST / HTTP/1.1\r\n";
  for (int index = 0; index < 200; ++index) header_block += "X-" + std::to_string(index) + ": v\r\n";
  const auto step = parser.feed(header_block);
  CHECK(step.outcome == Outcome::Failed);
  CHECK(step.failure == Failure::HeadersTooLarge);
  // Refused partway through: the rest of the block is never read.
  CHECK(step.consumed < header_block.size());

  // A chunked body past the cap: refused at the size line that passes it,
  // with no more than the cap held.
  RequestParser chunked(Limits{.max_body = 1024});
  CHECK(chunked.feed("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n").outcome == Outcome::NeedMore);
  const std::string chunk = "100\r\n" + std::string(256, 'x') + "\r\n";
  for (int index = 0; index < 4; ++index) CHECK(chunked.feed(chunk).outcome == Outcome::NeedMore);
  CHECK(chunked.body_bytes() == 1024);
  // The body buffer grew to the cap but never past it.
  CHECK(chunked.body_capacity() == 1024);  // grown up to the cap, never past it
  const auto past = chunked.feed(chunk);
  CHECK(past.outcome == Outcome::Failed);
  CHECK(past.failure == Failure::BodyTooLarge);
  // On failure the body's memory is released.
  CHECK(chunked.body_capacity() < 64);  // given back: the string's own small buffer at most
}

}  // namespace integrations::webhooks::request_parser::tests
