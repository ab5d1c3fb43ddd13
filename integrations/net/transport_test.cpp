// The conformance suite of net::Transport, run against fake_services.py with
// the platform's transport (libcurl on Linux, WinHTTP on Windows).
#include "integrations/net/transport.hpp"

#include <doctest/doctest.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "integrations/core/json_access.hpp"
#include "integrations/net/outcome.hpp"
#include "integrations/net/retry.hpp"
#include "integrations/testing/fake_clock.hpp"
#include "integrations/testing/fake_services.hpp"

namespace integrations::net::transport::tests {
namespace {

using std::chrono::milliseconds;
namespace json = core::json_access;
using testing::unique_key;

// FAIL ends the test case, so the dereference below runs only when the fake services were found.
const testing::FakeServices& services() {
  const auto& found = testing::fake_services();
  if (!found) FAIL("fake services unavailable: " << found.error());
  return *found;
}

// The options pass through testing::trusting before the transport is made; either step failing
// ends the test case rather than returning null.
std::unique_ptr<Transport> transport(TransportOptions options = {}) {
  auto trusted = testing::trusting(std::move(options));
  if (!trusted) FAIL("cannot trust the fake services: " << trusted.error());
  auto made = make_transport(*trusted);
  if (!made) FAIL("no transport: " << made.error());
  return std::move(*made);
}

// Short time-outs: every exchange with the loopback server is quick.
Request get(std::string url) {
  // No stall time-out is set here; the stall tests set their own and turn the total time-out off.
  return {.method = Method::Get,
          .url = std::move(url),
          .connect_timeout = milliseconds(5'000),
          .total_timeout = milliseconds(20'000)};
}

// A failed exchange and a body that is not JSON both end the test case, so callers always get a
// parsed document.
json::Json body_of(const std::expected<Response, TransportFailure>& answer) {
  if (!answer) FAIL("exchange failed: " << answer.error());
  auto document = json::parse(answer->body);
  if (!document) FAIL("body is not JSON: " << document.error());
  return std::move(*document);
}

// The fake services' log of the requests made with `key`.
json::Json log_of(Transport& client, const std::string& key) {
  return body_of(client.send(get(services().http + "/log?key=" + key)));
}

// A missing or non-text value becomes "<missing>", so a CHECK against it fails with a readable
// value instead of throwing.
std::string text_at(const json::Json& document, std::string_view pointer) {
  return json::owned_text(json::at_pointer(document, pointer)).value_or("<missing>");
}

// With expects_json set, a 200 whose body is not JSON is classed as a bad answer, as the not-json
// case below shows.
Outcome outcome_of(const std::expected<Response, TransportFailure>& answer,
                   bool expects_json = false) {
  return classify(answer, std::chrono::system_clock::now(), expects_json);
}

}  // namespace

// Three checks do not hold for the WinHTTP transport under Wine, where the
// Windows suite runs: a chunked body cut short comes back as a short success
// (Wine's WinHTTP reports no missing last chunk); the throwaway authority
// added to the user's certificate store is not trusted; and a stalled
// exchange ends only when the stall does, since Wine honours neither the
// receive time-out while waiting for the headers nor the closing of the
// request handle from another thread (the transport's watchdog does that at
// the total deadline). They are left out there rather than reported as
// passing; the outcome kinds are still checked.
#ifdef _WIN32
constexpr bool KNOWN_WINHTTP_GAPS = true;
#else
constexpr bool KNOWN_WINHTTP_GAPS = false;
#endif

TEST_CASE("net::transport::tests::plain_request_and_every_method") {
  auto client = transport();
  const auto answer = client->send(get(services().http + "/echo"));
  REQUIRE(answer.has_value());
  CHECK(answer->status == 200);
  // The header is looked up by its lower-case name.
  CHECK(answer->headers.get("content-type") == std::optional<std::string_view>("application/json"));
  CHECK(text_at(body_of(answer), "/method") == "GET");

  for (const auto method : {Method::Post, Method::Put, Method::Patch, Method::Delete}) {
    CAPTURE(method);
    auto request = get(services().http + "/echo");
    request.method = method;
    // The non-ASCII character checks that the body's UTF-8 bytes go out and come back unchanged
    // for each method.
    request.body = R"({"n": "ü"})";
    request.headers.add("Content-Type", "application/json");
    const auto echoed = body_of(client->send(request));
    CHECK(text_at(echoed, "/method") == method_name(method));
    CHECK(text_at(echoed, "/body") == R"({"n": "ü"})");
  }
  // HEAD to the same path must come back 200 with no body, and the transport must not wait for
  // one.
  auto head = get(services().http + "/echo");
  head.method = Method::Head;
  const auto headed = client->send(head);
  REQUIRE(headed.has_value());
  CHECK(headed->status == 200);
  CHECK(headed->body.empty());
}

TEST_CASE("net::transport::tests::headers_travel_both_ways") {
  auto client = transport();
  // %3C and %3E are URL-encoded angle brackets: the echo service is asked to answer with two Link
  // headers, <a> and <b>.
  auto request = get(services().http + "/echo?header=Link:%3Ca%3E&header=Link:%3Cb%3E");
  // A repeated name and an empty value are the cases a transport most easily merges or drops.
  request.headers = {{"X-Repeated", "one"},
                     {"X-Repeated", "two"},
                     {"Authorization", "Bearer t0ken"},
                     {"X-Empty", ""}};
  const auto answer = client->send(request);
  const auto echoed = body_of(answer);
  std::vector<std::pair<std::string, std::string>> received;
  for (const auto& field : *json::array(json::member(echoed, "headers"))) {
    received.emplace_back(text_at(field, "/0"), text_at(field, "/1"));
  }
  const auto has = [&](std::string name, std::string value) {
    return std::ranges::find(received, std::pair{name, value}) != received.end();
  };
  CHECK(has("X-Repeated", "one"));
  CHECK(has("X-Repeated", "two"));
  // Comparing the two iterators checks that the repeated header kept its order on the wire, not
  // just that both arrived.
  CHECK(std::ranges::find(received, std::pair<std::string, std::string>{"X-Repeated", "one"}) <
        std::ranges::find(received, std::pair<std::string, std::string>{"X-Repeated", "two"}));
  CHECK(has("Authorization", "Bearer t0ken"));
  CHECK(has("X-Empty", ""));
  // get_all must return both Link values, in the order the server sent them.
  CHECK(answer->headers.get_all("link") == std::vector<std::string_view>{"<a>", "<b>"});
}

TEST_CASE("net::transport::tests::ten_megabyte_bodies_arrive_whole") {
  auto client = transport();
  // Mode "0" sends a Content-Length body and "1" a chunked one; 10485760 bytes is 10 MiB.
  for (const std::string mode : {"0", "1"}) {
    CAPTURE(mode);
    const auto answer = client->send(get(services().http + "/bytes?size=10485760&chunked=" + mode));
    REQUIRE(answer.has_value());
    CHECK(answer->status == 200);
    REQUIRE(answer->body.size() == 10'485'760);
    bool pattern = true;
    // Sampling every 4099th byte checks /bytes's pattern, byte i equal to i % 256: at index 4099
    // the byte must be 3.
    for (std::size_t index = 0; index < answer->body.size() && pattern; index += 4099) {
      pattern = static_cast<unsigned char>(answer->body[index]) == index % 256;
    }
    CHECK(pattern);
  }
  auto upload = get(services().http + "/echo");
  upload.method = Method::Post;
  // A 10 MiB upload checks the request body goes out whole, echoed back as one string.
  upload.body.assign(10'485'760, 'u');
  const auto echoed = body_of(client->send(upload));
  CHECK(text_at(echoed, "/body").size() == 10'485'760);
}

namespace {

// Takes the bodies of 200 answers, checks them against /bytes's 0..255
// pattern, and refuses more once it holds `refuse_after` bytes.
class PatternSink final : public BodySink {
 public:
  // The default SIZE_MAX never refuses a write.
  explicit PatternSink(std::size_t refuse_after = SIZE_MAX) : refuse_after_(refuse_after) {}
  bool accept(int status, const Headers&) override {
    statuses.push_back(status);
    // Only a 200's body is taken; any other status is buffered by the transport as usual.
    return status == 200;
  }
  bool write(std::string_view bytes) override {
    // The pattern is checked against the offset across all writes: a write starting at total 65536
    // must begin with byte 0.
    for (std::size_t index = 0; index < bytes.size() && pattern; index += 251) {
      pattern = static_cast<unsigned char>(bytes[index]) == (total + index) % 256;
    }
    total += bytes.size();
    // The write that crosses refuse_after is still counted, so after a refusal total is already
    // past the limit.
    return total <= refuse_after_;
  }

  std::vector<int> statuses;
  std::size_t total = 0;
  bool pattern = true;

 private:
  std::size_t refuse_after_;
};

}  // namespace

// A body through a sink is not held by the transport, so the body cap (1 MB
// here) does not limit it; a body the sink does not take is buffered, capped.
TEST_CASE("net::transport::tests::bodies_stream_through_a_sink") {
  // A 1,000,000-byte cap against a 20 MiB body: only streaming lets this exchange succeed.
  auto client = transport({.max_body_bytes = 1'000'000});
  for (const std::string mode : {"0", "1"}) {
    CAPTURE(mode);
    auto request = get(services().http + "/bytes?size=20971520&chunked=" + mode);
    auto sink = std::make_shared<PatternSink>();
    request.body_sink = sink;
    const auto answer = client->send(request);
    REQUIRE(answer.has_value());
    CHECK(answer->status == 200);
    // The sink took every byte, so the Response itself holds none.
    CHECK(answer->body.empty());
    CHECK(sink->statuses == std::vector<int>{200});
    CHECK(sink->total == 20'971'520);
    CHECK(sink->pattern);
  }

  // Not taken: a 404's body comes back as usual.
  auto refused = get(services().http + "/status/404");
  auto sink = std::make_shared<PatternSink>();
  refused.body_sink = sink;
  const auto not_found = client->send(refused);
  REQUIRE(not_found.has_value());
  CHECK(not_found->status == 404);
  CHECK_FALSE(not_found->body.empty());
  CHECK(sink->statuses == std::vector<int>{404});
  // The sink refused the 404 in accept(), so write() was never called.
  CHECK(sink->total == 0);

  // A sink that says no more ends the exchange there.
  for (const std::string mode : {"0", "1"}) {
    CAPTURE(mode);
    auto request = get(services().http + "/bytes?size=20971520&chunked=" + mode);
    // A sink that refuses once it holds more than 3,000,000 bytes.
    auto full = std::make_shared<PatternSink>(3'000'000);
    request.body_sink = full;
    const auto answer = client->send(request);
    REQUIRE_FALSE(answer.has_value());
    CHECK(answer.error().kind == FailureKind::BodyTooLarge);
    // The refusing write pushed the total past 3,000,000, and the exchange stopped within one more
    // megabyte.
    CHECK(full->total > 3'000'000);
    CHECK(full->total < 3'000'000 + 1'000'000);
  }
}

// The stall time-out ends an exchange whose bytes stop coming, however
// young; a body that keeps trickling in finishes, however long it takes.
TEST_CASE("net::transport::tests::a_stall_ends_an_exchange_a_steady_trickle_does_not") {
  auto client = transport();
  // The server stops after 100,000 of 1,000,000 bytes; a zero total time-out sets no overall
  // deadline, so only the 500 ms stall limit can end it.
  auto stalling = get(services().http + "/bytes?size=1000000&stall_after=100000");
  stalling.total_timeout = milliseconds(0);
  stalling.stall_timeout = milliseconds(500);
  auto sink = std::make_shared<PatternSink>();
  stalling.body_sink = sink;
  const auto started = std::chrono::steady_clock::now();
  const auto stalled = client->send(stalling);
  const auto took = std::chrono::steady_clock::now() - started;
  REQUIRE_FALSE(stalled.has_value());
  // Under Wine the stall ends only when the server gives up on it (the
  // receive time-out is not honoured there; see KNOWN_WINHTTP_GAPS).
  if (!KNOWN_WINHTTP_GAPS) {
    CHECK(stalled.error().kind == FailureKind::TimedOut);
    // The sink holds exactly the bytes sent before the stall.
    CHECK(sink->total == 100'000);
    // At least the stall time-out, and well short of the server giving up.
    CHECK(took >= milliseconds(500));
    CHECK(took < std::chrono::seconds(5));
  }

  // 10 pieces, one every 150 ms: 1.35 s in all, never 500 ms without a byte.
  for (const bool through_sink : {true, false}) {
    CAPTURE(through_sink);
    // 10,000 bytes every 150 ms stays under the 500 ms stall limit, with or without a sink.
    auto steady = get(services().http + "/bytes?size=100000&every=150&piece=10000");
    steady.total_timeout = milliseconds(0);
    steady.stall_timeout = milliseconds(500);
    auto steady_sink = std::make_shared<PatternSink>();
    if (through_sink) steady.body_sink = steady_sink;
    const auto answer = client->send(steady);
    REQUIRE(answer.has_value());
    CHECK(answer->status == 200);
    // Through the sink the bytes are counted by the sink; buffered, they are in the body.
    CHECK((through_sink ? steady_sink->total : answer->body.size()) == 100'000);
    // When the body is buffered the sink gets no writes, so its pattern stays true.
    CHECK(steady_sink->pattern);
  }
}

TEST_CASE("net::transport::tests::faults_map_to_outcome_kinds") {
  // The 1,000,000-byte cap makes the 1,000,001-byte bodies one byte too large and the
  // 1,000,000-byte chunked body fit exactly.
  auto client = transport({.max_body_bytes = 1'000'000});
  const auto& http = services().http;
  // status 0 and an empty failure are what the classification holds when the side that does not
  // apply is absent.
  struct Case {
    std::string path;
    OutcomeKind kind;
    int status;
    std::optional<FailureKind> failure;
    bool expects_json = false;
  };
  // Each burst path gets its own key from unique_key.
  const Case cases[] = {
      {"/fault/burst?status=503&count=1&key=" + unique_key("burst"),
       OutcomeKind::Unavailable,
       503,
       {}},
      {"/fault/burst?status=502&count=1&key=" + unique_key("burst"),
       OutcomeKind::Unavailable,
       502,
       {}},
      {"/status/429?retry_after=2", OutcomeKind::Throttled, 429, {}},
      {"/status/401", OutcomeKind::Unauthorized, 401, {}},
      {"/status/403", OutcomeKind::Forbidden, 403, {}},
      {"/status/404", OutcomeKind::NotFound, 404, {}},
      {"/status/422", OutcomeKind::BadAnswer, 422, {}},
      {"/fault/reset", OutcomeKind::TransportFailure, 0, FailureKind::ProtocolError},
      {"/fault/truncated", OutcomeKind::TransportFailure, 0, FailureKind::ProtocolError},
      {"/fault/wrong-length", OutcomeKind::TransportFailure, 0, FailureKind::ProtocolError},
      {"/fault/not-json", OutcomeKind::BadAnswer, 200, {}, true},
      {"/bytes?size=1000001", OutcomeKind::TransportFailure, 0, FailureKind::BodyTooLarge},
      {"/bytes?size=1000001&chunked=1", OutcomeKind::TransportFailure, 0,
       FailureKind::BodyTooLarge},
      {"/bytes?size=1000000&chunked=1", OutcomeKind::Success, 200, {}},
  };
  for (const auto& test : cases) {
    CAPTURE(test.path);
    // Wine reports a chunked body cut short as a success; see KNOWN_WINHTTP_GAPS.
    if (KNOWN_WINHTTP_GAPS && test.path == "/fault/truncated") continue;
    const auto answer = client->send(get(http + test.path));
    const auto outcome = outcome_of(answer, test.expects_json);
    CHECK(outcome.kind == test.kind);
    CHECK(outcome.status == test.status);
    CHECK(outcome.failure == test.failure);
    // A failure message must not echo the request's path.
    if (!answer) CHECK(answer.error().message.find(test.path) == std::string::npos);
  }
  // A fractional Retry-After of "2.0" must still read as 2,000 ms.
  const auto throttled = client->send(get(http + "/status/429?retry_after=2.0"));
  CHECK(outcome_of(throttled).server_wait == milliseconds(2'000));

  // Nothing listens on port 1 of loopback.
  const auto refused = client->send(get("http://127.0.0.1:1/"));
  CHECK(outcome_of(refused).failure == FailureKind::ConnectFailed);
}

TEST_CASE("net::transport::tests::time_outs_and_cancelling_end_a_stalled_exchange") {
  auto client = transport();
  // The server stalls 5 s; the 300 ms total time-out must end the exchange first.
  auto request = get(services().http + "/fault/stall?seconds=5");
  request.total_timeout = milliseconds(300);
  const auto started = std::chrono::steady_clock::now();
  const auto answer = client->send(request);
  const auto took = std::chrono::steady_clock::now() - started;
  REQUIRE_FALSE(answer.has_value());
  CHECK(answer.error().kind == FailureKind::TimedOut);
  if (!KNOWN_WINHTTP_GAPS) CHECK(took < std::chrono::seconds(3));

  // The same stalling request, now ended by a stop request from another thread 200 ms in.
  std::stop_source stop;
  request.total_timeout = milliseconds(10'000);
  request.cancel = stop.get_token();
  // A jthread joins when it goes out of scope, so the canceller is always finished before the test
  // case returns.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(milliseconds(200));
    stop.request_stop();
  });
  const auto cancel_started = std::chrono::steady_clock::now();
  const auto cancelled = client->send(request);
  const auto cancel_took = std::chrono::steady_clock::now() - cancel_started;
  REQUIRE_FALSE(cancelled.has_value());
  CHECK(cancelled.error().kind == FailureKind::Cancelled);
  // The stop wakes the wait at once: within 200 ms of the stop request.
  if (!KNOWN_WINHTTP_GAPS) CHECK(cancel_took < milliseconds(400));
}

TEST_CASE("net::transport::tests::certificates_are_verified") {
  const auto& https = services().https;
  // The HTTPS checks need the fake services to run with TLS.
  REQUIRE_MESSAGE(!https.empty(), "the fake services run without TLS");
  auto trusting = transport();
  // The same server reached by its address and by the name with_localhost gives; both must pass
  // verification.
  for (const auto& url : {https + "/echo", testing::with_localhost(https) + "/echo"}) {
    if (KNOWN_WINHTTP_GAPS) break;
    CAPTURE(url);
    const auto answer = trusting->send(get(url));
    REQUIRE_MESSAGE(answer.has_value(), answer.error());
    CHECK(answer->status == 200);
  }
  // A certificate issued for another host name must be refused.
  const auto wrong_host = trusting->send(get(services().https_wrong_host + "/echo"));
  CHECK(outcome_of(wrong_host).failure == FailureKind::TlsRefused);

  // A certificate from an authority that is not trusted must be refused.
  const auto unknown_authority = trusting->send(get(services().https_unknown_ca + "/echo"));
  CHECK(outcome_of(unknown_authority).failure == FailureKind::TlsRefused);
}

TEST_CASE("net::transport::tests::redirects_to_another_host_are_not_followed") {
  auto client = transport();
  const auto key = unique_key("redirect");
  // The redirect target is the same server under another host name, so a followed redirect would
  // show up in the log for `key`.
  const auto target = testing::with_localhost(services().http) + "/echo?key=" + key;
  auto request = get(services().http + "/fault/redirect?to=" + target);
  request.headers.add("Authorization", "Bearer must-stay-home");
  const auto answer = client->send(request);
  REQUIRE(answer.has_value());
  CHECK(answer->status == 302);
  CHECK(answer->headers.get("Location") == std::optional<std::string_view>(target));
  // A 3xx that comes back is classed as a bad answer.
  CHECK(outcome_of(answer).kind == OutcomeKind::BadAnswer);
  // An empty log for the key shows no request, and so no Authorization header, reached the target.
  CHECK(log_of(*client, key).empty());
}

TEST_CASE("net::transport::tests::connections_are_reused_and_shared_between_threads") {
  auto client = transport();
  const auto key = unique_key("reuse");
  for (int index = 0; index < 3; ++index) {
    const auto answer = client->send(get(services().http + "/echo?key=" + key));
    REQUIRE(answer.has_value());
  }
  const auto log = log_of(*client, key);
  REQUIRE(log.size() == 3);
  // The same client port on all three requests means one connection was kept and reused.
  CHECK(log[0]["client_port"] == log[1]["client_port"]);
  CHECK(log[1]["client_port"] == log[2]["client_port"]);

  const auto parallel = unique_key("parallel");
  std::atomic<int> successes{0};
  {
    // The block makes all four jthreads join before successes is read.
    std::vector<std::jthread> threads;
    for (int thread = 0; thread < 4; ++thread) {
      threads.emplace_back([&] {
        for (int index = 0; index < 10; ++index) {
          const auto answer = client->send(get(services().http + "/echo?key=" + parallel));
          if (answer && answer->status == 200) ++successes;
        }
      });
    }
  }
  // 4 threads × 10 requests = 40, each a 200.
  CHECK(successes == 40);
  CHECK(log_of(*client, parallel).size() == 40);
}

TEST_CASE("net::transport::tests::retry_loop_rides_out_a_burst_without_real_waits") {
  auto client = transport();
  testing::FakeClock clock;
  const auto key = unique_key("retry");
  const auto request =
      get(services().http + "/fault/burst?status=503&count=2&retry_after=3&key=" + key);
  // The fake clock records sleeps instead of waiting, and the last argument is a function that
  // returns 0.0 every time.
  const auto exchange = send_with_retries(*client, request, {}, clock, [] { return 0.0; });
  CHECK(exchange.succeeded());
  CHECK(exchange.attempts == 3);
  // count=2 gives two 503s and then a success: 3 attempts, each wait the burst's retry_after of 3
  // s.
  CHECK(clock.sleeps() == std::vector<milliseconds>{milliseconds(3'000), milliseconds(3'000)});
  CHECK(log_of(*client, key).size() == 3);

  // A POST that was reset is not sent again.
  const auto reset_key = unique_key("reset");
  auto post = get(services().http + "/fault/reset?count=1&key=" + reset_key);
  post.method = Method::Post;
  post.body = "{}";
  // A reset POST may have reached the server, so the loop must give up after the first attempt
  // instead of resending it.
  const auto posted = send_with_retries(*client, post, {}, clock, {});
  CHECK(posted.gave_up == GiveUpReason::NotSafeToRepeat);
  CHECK(log_of(*client, reset_key).size() == 1);
}

}  // namespace integrations::net::transport::tests
