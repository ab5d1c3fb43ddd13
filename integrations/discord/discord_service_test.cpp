// DiscordClient against hand-built answers (FakeTransport) and a fake clock:
// request forms, the rate-limit rules, the stops and the avatar cache; then
// the same client through the real transport against the fake Discord that
// fake_services.py serves on loopback (fake_discord.py).
#include "integrations/discord/discord_service.hpp"

#include <doctest/doctest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

#include "integrations/core/json_access.hpp"
#include "integrations/testing/fake_clock.hpp"
#include "integrations/testing/fake_services.hpp"
#include "integrations/testing/fake_transport.hpp"
#include "integrations/testing/test_support.hpp"

namespace integrations::discord::discord_service::tests {
namespace {

using std::chrono::milliseconds;
using testing::FakeClock;
using testing::FakeTransport;
using Answer = std::expected<net::Response, net::TransportFailure>;

constexpr std::string_view TOKEN = "test-token-1f2e3d";
constexpr std::string_view BASE = "http://discord.test/api/v10";

// The error's service-specific reason when it has one, else its code's
// name: what the cases below tell failures apart by.
std::string kind_of(const DiscordError& error) {
  // A non-empty reason wins, so a service-specific failure such as "throttled" or "not_an_image"
  // is told apart from the generic code name that would otherwise stand for it.
  if (!error.reason.empty()) return error.reason;
  return std::string(net::error_code_name(error.code));
}

// Client settings for the FakeTransport cases: the test token, an API base and a CDN base that are
// never resolved, because FakeTransport answers every request itself.
Options options() {
  Options result;
  result.bot_token = std::string(TOKEN);
  result.api_base = std::string(BASE);
  result.cdn_base = "http://cdn.test";
  return result;
}

// A 200 user answer that echoes `id` into both the id and the username, with avatar "abc", so a
// caller can check which request an answer belongs to.
net::Response user_answer(std::string_view id) {
  return {.status = 200,
          .body = R"({"id": ")" + std::string(id) + R"(", "username": "user)" + std::string(id) +
                  R"(", "avatar": "abc"})"};
}

// A 429 body carrying retry_after in seconds and the global flag. For example, throttled(0.75,
// false) is a route 429 that the client should wait out for 750 ms.
net::Response throttled(double retry_after, bool global) {
  std::ostringstream body;
  body << R"({"message": "You are being rate limited.", "retry_after": )" << retry_after
       << R"(, "global": )" << (global ? "true" : "false") << "}";
  return {.status = 429, .body = body.str()};
}

// A folder of its own under the system's temporary folder, removed at the end.
struct TemporaryFolder {
  std::filesystem::path path;
  TemporaryFolder() {
    static std::atomic<int> counter{0};
    path = std::filesystem::temp_directory_path() /
           ("discord-service-test-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + "-" +
            std::to_string(++counter));
    std::filesystem::remove_all(path);
  }
  // The error-code overload is used so that a failed removal never throws from the destructor.
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  // The names of the entries in the folder, or in `inside` of it.
  [[nodiscard]] std::vector<std::string> names(const std::filesystem::path& inside = {}) const {
    std::vector<std::string> found;
    std::error_code code;
    // A folder that was never created reads as empty. That is how the failure cases show the
    // client left nothing behind, not even the cache folder.
    if (!std::filesystem::exists(path / inside, code)) return found;
    for (const auto& entry : std::filesystem::directory_iterator(path / inside)) {
      found.push_back(entry.path().filename().string());
    }
    return found;
  }
};

// Reads in binary so the image bytes compare exactly with what was served.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Eight signature bytes followed by filler text, 29 bytes in all. The cases below expect
// looks_like_image to accept it.
const std::string PNG_BYTES = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a small image";

}  // namespace

// Inputs that must never become a path or change the route are refused rather than encoded.
TEST_CASE("discord::discord_service::tests::path_segments_and_query_values_are_percent_encoded") {
  struct Case {
    std::string_view input;
    std::optional<std::string> segment;
  };
  // Only unreserved characters stay as they are. '/', space, '?' and '#' are escaped so an id
  // cannot add segments or start a query or fragment. Each byte of a multi-byte sequence gets its
  // own uppercase %XX. Empty, "." and ".." are refused, because even escaped they would name the
  // current or parent path.
  const Case cases[] = {
      {"80351110224678912", "80351110224678912"},
      {"a/b", "a%2Fb"},
      {"../x", "..%2Fx"},
      {"a b?c#d", "a%20b%3Fc%23d"},
      {"A-z_0.9~", "A-z_0.9~"},
      {"\xc3\xbc", "%C3%BC"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
  };
  for (const auto& item : cases) {
    CAPTURE(item.input);
    const auto encoded = encode_path_segment(item.input);
    if (item.segment) {
      REQUIRE(encoded.has_value());
      CHECK(*encoded == *item.segment);
    } else {
      REQUIRE_FALSE(encoded.has_value());
      CHECK(kind_of(encoded.error()) == "invalid_argument");
    }
  }
  // Unlike a path segment, an empty query value is allowed. '&' and '=' are escaped so a search
  // text cannot add its own parameters, such as limit=5.
  CHECK(encode_query_value("") == "");
  CHECK(encode_query_value("al ice&limit=5") == "al%20ice%26limit%3D5");
}

TEST_CASE("discord::discord_service::tests::seconds_and_image_signatures_are_read_strictly") {
  struct SecondsCase {
    std::string_view text;
    std::optional<milliseconds> expected;
  };
  // Fractions round up to whole milliseconds: 1.2341 s is 1234.1 ms, which becomes 1235.
  // Surrounding blanks are trimmed. 100000 s is capped at 86,400,000 ms, one day. A sign, an
  // exponent, inf, nan, a unit, a second dot or a lone dot all give nullopt.
  const SecondsCase seconds[] = {
      {"1", milliseconds(1000)},
      {"0", milliseconds(0)},
      {"0.25", milliseconds(250)},
      {"2.5", milliseconds(2500)},
      {"1.2341", milliseconds(1235)},
      {" 64.57 ", milliseconds(64570)},
      {"100000", milliseconds(86'400'000)},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1e3", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"1.2.3", std::nullopt},
      {"2s", std::nullopt},
      {".", std::nullopt},
  };
  for (const auto& item : seconds) {
    CAPTURE(item.text);
    CHECK(parse_seconds(item.text) == item.expected);
  }

  struct ImageCase {
    std::string bytes;
    bool image;
  };
  // WebP needs both the "RIFF" start and the "WEBP" tag at offset 8, so a WAVE file with the same
  // start is refused. So are an 11-byte WebP start and a 6-byte PNG start, because the whole
  // signature must be present. HTML, JSON error bodies and empty input are not images.
  const ImageCase images[] = {
      {PNG_BYTES, true},
      {std::string("\xff\xd8\xff\xe0", 4) + "JFIF", true},
      {"GIF89a....", true},
      {"GIF87a", true},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), true},
      {std::string("RIFF\x10\x00\x00\x00WAVEfmt ", 16), false},
      {std::string("RIFF\x10\x00\x00\x00WEB", 11), false},
      {std::string("\x89PNG\r\n", 6), false},
      {"<html><body>Not found</body></html>", false},
      {"{\"message\": \"404: Not Found\"}", false},
      {"", false},
  };
  for (const auto& item : images) {
    CAPTURE(item.bytes);
    CHECK(looks_like_image(item.bytes) == item.image);
  }
  // Every shorter start of a WebP image, each a view into the whole one: a
  // reader that looked past the end of what it was given would find the tag.
  const std::string_view webp("RIFF\x10\x00\x00\x00WEBPVP8 ", 16);
  // The RIFF start plus the WEBP tag take 12 bytes, so every length from 0 to 11 must be refused.
  for (std::size_t length = 0; length < 12; ++length) {
    CAPTURE(length);
    CHECK_FALSE(looks_like_image(webp.substr(0, length)));
  }
}

TEST_CASE("discord::discord_service::tests::requests_carry_the_token_agent_and_encoded_ids") {
  FakeClock clock;
  // Search answers carry one member named "Alice". Every other request gets a user whose id
  // contains a slash, to show the answer's id is kept exactly as sent.
  FakeTransport transport([](const net::Request& request) -> Answer {
    if (request.url.find("/members/search") != std::string::npos) {
      return net::Response{.status = 200,
                           .body = R"([{"user": {"id": "7", "username": "Alice"}}])"};
    }
    return user_answer("1/2");
  });
  Options settings = options();
  // These two settings feed the User-Agent header checked below.
  settings.agent_url = "https://example.invalid/app";
  settings.agent_version = "2.1";
  DiscordClient client(transport, clock, settings);

  const auto user = client.get_user("1/2");
  REQUIRE(user.has_value());
  CHECK(user->id == "1/2");
  // The wanted name "ALICE" matches the member "Alice", so the match ignores case. The member has
  // no avatar field, so avatar_hash stays empty.
  const auto found = client.search_guild_member("99", "al ice&x", 1000, "ALICE");
  REQUIRE(found.has_value());
  CHECK(*found ==
        std::optional<DiscordUser>(DiscordUser{.id = "7", .username = "Alice", .avatar_hash = {}}));

  const auto requests = transport.requests();
  REQUIRE(requests.size() == 2);
  // The id "1/2" is one escaped segment, not two. The search text is escaped in the query, and
  // limit is passed through as given.
  CHECK(requests[0].url == std::string(BASE) + "/users/1%2F2");
  CHECK(requests[1].url ==
        std::string(BASE) + "/guilds/99/members/search?query=al%20ice%26x&limit=1000");
  for (const auto& request : requests) {
    CHECK(request.method == net::Method::Get);
    CHECK(request.headers.get("Authorization") ==
          std::optional<std::string_view>("Bot test-token-1f2e3d"));
    CHECK(request.headers.get("User-Agent") ==
          std::optional<std::string_view>("DiscordBot (https://example.invalid/app, 2.1)"));
    // Printing a request must not show the bot token, even though the Authorization header carries
    // it.
    std::ostringstream rendering;
    rendering << request;
    CHECK(rendering.str().find(TOKEN) == std::string::npos);
  }
}

// In each case, the empty transport log proves the call failed before any exchange.
TEST_CASE(
    "discord::discord_service::tests::arguments_that_cannot_be_sent_are_refused_before_sending") {
  FakeClock clock;
  FakeTransport transport([](const net::Request&) -> Answer { return user_answer("1"); });
  DiscordClient client(transport, clock, options());
  CHECK(kind_of(client.get_user("").error()) == "invalid_argument");
  CHECK(kind_of(client.get_user("..").error()) == "invalid_argument");
  // An empty guild id is refused like an empty user id. The limit must be between 1 and 1000: 0
  // and 1001 are both refused.
  CHECK(kind_of(client.search_guild_member("", "a", 1, "a").error()) == "invalid_argument");
  CHECK(kind_of(client.search_guild_member("1", "a", 0, "a").error()) == "invalid_argument");
  CHECK(kind_of(client.search_guild_member("1", "a", 1001, "a").error()) == "invalid_argument");
  CHECK(transport.requests().empty());

  Options broken = options();
  // A token holding CR LF could inject a header line. It is refused when a request is built, and
  // the error message does not echo the token.
  broken.bot_token = "abc\r\nX-Injected: 1";
  DiscordClient injected(transport, clock, broken);
  const auto refused = injected.get_user("1");
  REQUIRE_FALSE(refused.has_value());
  CHECK(kind_of(refused.error()) == "invalid_argument");
  CHECK(refused.error().message.find("abc") == std::string::npos);
  CHECK(transport.requests().empty());
}

TEST_CASE("discord::discord_service::tests::statuses_become_typed_errors") {
  struct Case {
    Answer answer;
    std::string_view kind;
  };
  // Each status maps to its own kind: 403 forbidden, 404 not_found, 502 unavailable. A redirect, a
  // 200 that is not JSON, and a user without an id are all bad_answer. A transport failure such as
  // a timeout is kept as transport.
  const Case cases[] = {
      {net::Response{.status = 403, .body = "{}"}, "forbidden"},
      {net::Response{.status = 404, .body = R"({"message": "Unknown User", "code": 10013})"},
       "not_found"},
      {net::Response{.status = 502, .body = "bad gateway"}, "unavailable"},
      {net::Response{.status = 302}, "bad_answer"},
      {net::Response{.status = 200, .body = "<html>"}, "bad_answer"},
      {net::Response{.status = 200, .body = R"({"username": "no id"})"}, "bad_answer"},
      {std::unexpected(net::TransportFailure{net::FailureKind::TimedOut, "timed out"}),
       "transport"},
  };
  for (const auto& item : cases) {
    CAPTURE(item.kind);
    FakeClock clock;
    auto transport = FakeTransport::sequence({item.answer});
    // With a single attempt, a retryable 502 or timeout is reported as it stands and not retried,
    // so each case sends exactly one request.
    Options no_retries = options();
    no_retries.retry.max_attempts = 1;
    DiscordClient client(transport, clock, no_retries);
    const auto user = client.get_user("1");
    REQUIRE_FALSE(user.has_value());
    CHECK(kind_of(user.error()) == item.kind);
    // No error message may carry the token, whatever the server answered.
    CHECK(user.error().message.find(TOKEN) == std::string::npos);
    CHECK(transport.requests().size() == 1);
  }
}

TEST_CASE("discord::discord_service::tests::a_200_that_is_not_the_answer_says_what_it_is") {
  struct Case {
    bool search;
    std::string body;
    std::string message;
  };
  // Every malformed search answer gives this one message, whether it is an object, an unterminated
  // array or null.
  const std::string not_array = "GET /guilds/{guild_id}/members/search: the answer is not a JSON "
                                "array of members";
  // Trailing content after a complete JSON value counts as "not JSON". A username that is present
  // but not a string is reported as missing.
  const Case cases[] = {
      {false, "<html>", "GET /users/{id}: the answer is not JSON"},
      {false, R"({"id": "1"} {})", "GET /users/{id}: the answer is not JSON"},
      {false, R"({"username": "no id"})", "GET /users/{id}: Missing 'id' field in user response"},
      {false, R"({"id": "1", "username": 7})",
       "GET /users/{id}: Missing 'username' field in user response"},
      {true, R"({"members": []})", not_array},
      {true, R"([{"user": {"id": "1", "username": "ann"}})", not_array},
      {true, "null", not_array},
  };
  for (const auto& [search, body, message] : cases) {
    CAPTURE(body);
    FakeClock clock;
    auto transport = FakeTransport::sequence({net::Response{.status = 200, .body = body}});
    Options no_retries = options();
    no_retries.retry.max_attempts = 1;
    DiscordClient client(transport, clock, no_retries);
    // Only the error is taken, because each case expects the call to fail.
    const auto error = search ? client.search_guild_member("9", "ann", 10, "ann").error()
                              : client.get_user("1").error();
    CHECK(kind_of(error) == "bad_answer");
    CHECK(error.message == message);
  }
  // An empty array is an answer: nobody of that name.
  FakeClock clock;
  // Default options are fine here, because a 200 with an empty array is not retried.
  auto transport = FakeTransport::sequence({net::Response{.status = 200, .body = "[]"}});
  DiscordClient client(transport, clock, options());
  const auto found = client.search_guild_member("9", "ann", 10, "ann");
  REQUIRE(found.has_value());
  CHECK_FALSE(found->has_value());
}

TEST_CASE("discord::discord_service::tests::unavailable_answers_and_failed_exchanges_are_retried") {
  // A 503 with Retry-After "2", a 502 and a reset connection are the three retryable failures.
  const Answer unavailable = net::Response{.status = 503, .headers = {{"Retry-After", "2"}}};
  const Answer bad_gateway = net::Response{.status = 502, .body = "bad gateway"};
  const Answer reset =
      std::unexpected(net::TransportFailure{net::FailureKind::ProtocolError, "connection reset"});

  SUBCASE("until an answer comes") {
    FakeClock clock;
    auto transport = FakeTransport::sequence({unavailable, bad_gateway, reset, user_answer("7")});
    Options with_jitter = options();
    // A jitter source that always returns 0 makes the backoff waits exact and repeatable.
    with_jitter.random = [] { return 0.0; };
    DiscordClient client(transport, clock, with_jitter);
    const auto user = client.get_user("7");
    REQUIRE_MESSAGE(user.has_value(), user.error());
    CHECK(transport.requests().size() == 4);
    // The server's Retry-After as given, then backoff from 500 ms doubling
    // (jitter 0 takes half of each step).
    CHECK(client.waits() ==
          std::vector<Wait>{{milliseconds(2000), "retry", "GET /users/{id}"},
                            {milliseconds(500), "retry", "GET /users/{id}"},
                            {milliseconds(1000), "retry", "GET /users/{id}"}});
    // Retried 5xx answers and transport failures do not count toward the invalid-request guard.
    CHECK(client.invalid_requests() == 0);
  }
  SUBCASE("until the policy gives up, typed by the last attempt") {
    struct Case {
      Answer answer;
      std::string_view kind;
    };
    // The sequence repeats its single answer, so every attempt fails the same way. With default
    // options the policy makes four attempts and three waits between them. The error kind comes
    // from the last attempt.
    for (const auto& item :
         {Case{bad_gateway, "unavailable"}, Case{reset, "transport"}}) {
      CAPTURE(item.kind);
      FakeClock clock;
      auto transport = FakeTransport::sequence({item.answer});
      DiscordClient client(transport, clock, options());
      const auto user = client.get_user("7");
      REQUIRE_FALSE(user.has_value());
      CHECK(kind_of(user.error()) == item.kind);
      CHECK(transport.requests().size() == 4);
      CHECK(client.waits().size() == 3);
    }
  }
}

// A route bucket as Discord runs one: `limit` requests per `window`, the
// headers counting down, and a 429 for a request the client should not have
// sent. Time is the client's fake clock.
struct BucketedUsers {
  FakeClock& clock;
  int limit;
  milliseconds window;
  int remaining;
  std::chrono::system_clock::time_point reset_at{};
  int refused = 0;  // 429s: requests the client should not have sent

  // When the clock reaches reset_at, a fresh window opens with `limit` requests. The count is
  // taken on arrival, so two requests sent together both see the decrement.
  Answer operator()(const net::Request& request) {
    const auto now = clock.now();
    if (now >= reset_at) {
      remaining = limit;
      reset_at = now + window;
    }
    // The seconds left in the window, sent back in the Reset-After header and in the 429.
    const double reset_after = std::chrono::duration<double>(reset_at - now).count();
    if (remaining == 0) {
      ++refused;
      auto answer = throttled_answer(reset_after);
      return answer;
    }
    --remaining;
    // The id is the last path segment, so the answer matches the request.
    const auto id = request.url.substr(request.url.rfind('/') + 1);
    net::Response answer = user_answer(id);
    // The headers name the bucket and give its limit, what is left after this request, and when it
    // resets.
    answer.headers = {{"X-RateLimit-Bucket", "users-bucket"},
                      {"X-RateLimit-Limit", std::to_string(limit)},
                      {"X-RateLimit-Remaining", std::to_string(remaining)},
                      {"X-RateLimit-Reset-After", std::to_string(reset_after)}};
    return answer;
  }

  // A refusal reports the bucket as empty until the reset, in both the body and the headers.
  static net::Response throttled_answer(double reset_after) {
    net::Response answer = throttled(reset_after, false);
    answer.headers = {{"X-RateLimit-Remaining", "0"},
                      {"X-RateLimit-Reset-After", std::to_string(reset_after)}};
    return answer;
  }
};

TEST_CASE("discord::discord_service::tests::an_empty_bucket_waits_for_its_reset") {
  FakeClock clock;
  // Five requests per 2500 ms window, starting full.
  BucketedUsers bucket{.clock = clock, .limit = 5, .window = milliseconds(2500), .remaining = 5};
  FakeTransport transport([&bucket](const net::Request& request) { return bucket(request); });
  DiscordClient client(transport, clock, options());
  // Twelve requests through a bucket of five: 5 go out, the client waits 2500 ms, 5 more go, it
  // waits again, and the last 2 go. That is two waits, and the bucket never has to refuse a
  // request.
  for (int index = 0; index < 12; ++index) {
    const auto user = client.get_user(std::to_string(index));
    REQUIRE_MESSAGE(user.has_value(), user.error());
    CHECK(user->id == std::to_string(index));
  }
  CHECK(bucket.refused == 0);
  CHECK(transport.requests().size() == 12);
  const std::vector<Wait> expected = {
      {milliseconds(2500), "route_bucket", "GET /users/{id}"},
      {milliseconds(2500), "route_bucket", "GET /users/{id}"},
  };
  CHECK(client.waits() == expected);
  // The fake clock recorded exactly the two bucket waits, and no pacing sleeps.
  CHECK(clock.sleeps() == std::vector<milliseconds>{milliseconds(2500), milliseconds(2500)});
}

TEST_CASE("discord::discord_service::tests::threads_sharing_a_client_never_overrun_a_bucket") {
  FakeClock clock;
  std::mutex guard;
  BucketedUsers bucket{.clock = clock, .limit = 5, .window = milliseconds(2500), .remaining = 5};
  // The lock keeps the bucket's counters consistent while four threads send at once.
  FakeTransport transport([&](const net::Request& request) {
    std::lock_guard lock(guard);
    return bucket(request);
  });
  DiscordClient client(transport, clock, options());
  std::atomic<int> succeeded{0};
  {
    std::vector<std::jthread> threads;
    for (int thread = 0; thread < 4; ++thread) {
      threads.emplace_back([&client, &succeeded, thread] {
        for (int index = 0; index < 15; ++index) {
          if (client.get_user(std::to_string(thread * 100 + index)).has_value()) ++succeeded;
        }
      });
    }
  }
  CHECK(succeeded.load() == 60);
  CHECK(bucket.refused == 0);
  CHECK(transport.requests().size() == 60);
  // Sixty requests in windows of five need at least twelve windows, and so at least eleven waits.
  // Threads can interleave into more.
  CHECK(client.waits().size() >= 11);  // 60 requests through a bucket of 5
}

TEST_CASE("discord::discord_service::tests::buckets_of_guild_routes_are_kept_per_guild") {
  FakeClock clock;
  // Every answer says the "search" bucket is empty for 3 s, whichever guild was asked.
  FakeTransport transport([](const net::Request&) -> Answer {
    return net::Response{.status = 200,
                         .headers = {{"X-RateLimit-Bucket", "search"},
                                     {"X-RateLimit-Remaining", "0"},
                                     {"X-RateLimit-Reset-After", "3"}},
                         .body = "[]"};
  });
  DiscordClient client(transport, clock, options());
  REQUIRE(client.search_guild_member("1", "a", 10, "a").has_value());
  // The empty bucket belongs to guild 1, so a search in guild 2 goes out without waiting.
  REQUIRE(client.search_guild_member("2", "a", 10, "a").has_value());  // another guild: no wait
  CHECK(client.waits().empty());
  // A second search in guild 1 finds its bucket empty and waits the 3000 ms it was told.
  REQUIRE(client.search_guild_member("1", "a", 10, "a").has_value());
  CHECK(client.waits() == std::vector<Wait>{{milliseconds(3000), "route_bucket",
                                             "GET /guilds/{guild_id}/members/search"}});
}

TEST_CASE("discord::discord_service::tests::requests_are_paced_to_fifty_a_second") {
  FakeClock clock;
  std::vector<std::chrono::system_clock::time_point> sent;
  // Records the fake-clock time of each send. The clock moves only when the client waits, so the
  // recorded times show the client's pacing alone.
  FakeTransport transport([&](const net::Request&) -> Answer {
    sent.push_back(clock.now());
    return user_answer("1");
  });
  DiscordClient client(transport, clock, options());
  for (int index = 0; index < 120; ++index) REQUIRE(client.get_user("1").has_value());
  REQUIRE(sent.size() == 120);
  // No second of the clock holds more than 50 requests.
  for (std::size_t first = 0; first + 50 < sent.size(); ++first) {
    CHECK(sent[first + 50] - sent[first] >= std::chrono::seconds(1));
  }
  // With 120 sends at 50 per second, the 51st and the 101st each wait 1000 ms.
  const std::vector<Wait> expected = {
      {milliseconds(1000), "global_pace", "GET /users/{id}"},
      {milliseconds(1000), "global_pace", "GET /users/{id}"},
  };
  CHECK(client.waits() == expected);
}

TEST_CASE("discord::discord_service::tests::a_route_429_is_waited_and_retried") {
  FakeClock clock;
  auto transport = FakeTransport::sequence({throttled(0.75, false), user_answer("5")});
  DiscordClient client(transport, clock, options());
  const auto user = client.get_user("5");
  REQUIRE_MESSAGE(user.has_value(), user.error());
  CHECK(transport.requests().size() == 2);
  // The body's retry_after of 0.75 s becomes a 750 ms wait before the same request is sent again.
  CHECK(client.waits() ==
        std::vector<Wait>{{milliseconds(750), "throttled", "GET /users/{id}"}});
  // The 429 counts as one invalid request toward the guard.
  CHECK(client.invalid_requests() == 1);
}

TEST_CASE(
    "discord::discord_service::tests::a_global_429_pauses_every_route_a_route_429_only_its_own") {
  struct Case {
    bool global;
    std::vector<Wait> waits_of_the_other_route;
  };
  // A global 429 on the users route makes the next search wait out the same 2500 ms. A route 429
  // leaves other routes free, so the search goes out at once.
  const Case cases[] = {
      {true,
       {{milliseconds(2500), "global_retry_after",
         "GET /guilds/{guild_id}/members/search"}}},
      {false, {}},
  };
  for (const auto& item : cases) {
    CAPTURE(item.global);
    FakeClock clock;
    auto transport = FakeTransport::sequence(
        {throttled(2.5, item.global), net::Response{.status = 200, .body = "[]"}});
    Options settings = options();
    settings.max_throttled_attempts = 1;  // the 429 comes back to the caller
    DiscordClient client(transport, clock, settings);
    const auto user = client.get_user("5");
    REQUIRE_FALSE(user.has_value());
    CHECK(kind_of(user.error()) == "throttled");
    // The refused call reports how long the server asked it to wait.
    CHECK(user.error().server_wait == std::optional<milliseconds>(milliseconds(2500)));
    REQUIRE(client.search_guild_member("9", "a", 1, "a").has_value());
    CHECK(client.waits() == item.waits_of_the_other_route);
    // One request is the 429 and the other the search, so the search was not refused.
    CHECK(transport.requests().size() == 2);
  }
  // The global flag may also come as a header.
  FakeClock clock;
  net::Response header_global = throttled(1.0, false);
  // The body says global is false, but the global header and scope mark this 429 as global. The
  // retry of the same call is recorded as a 1000 ms throttled wait.
  header_global.headers = {{"X-RateLimit-Global", "true"}, {"X-RateLimit-Scope", "global"}};
  auto transport =
      FakeTransport::sequence({header_global, net::Response{.status = 200, .body = "[]"}});
  DiscordClient client(transport, clock, options());
  REQUIRE(client.search_guild_member("9", "a", 1, "a").has_value());
  CHECK(client.waits() == std::vector<Wait>{{milliseconds(1000), "throttled",
                                             "GET /guilds/{guild_id}/members/search"}});
}

TEST_CASE("discord::discord_service::tests::waits_longer_than_allowed_and_repeated_429s_give_up") {
  // A retry_after longer than the client will wait is not slept. The call fails at once with the
  // server's wait.
  SUBCASE("an hour's retry_after is not waited") {
    FakeClock clock;
    auto transport = FakeTransport::sequence({throttled(3600, false), user_answer("1")});
    DiscordClient client(transport, clock, options());
    const auto user = client.get_user("1");
    REQUIRE_FALSE(user.has_value());
    CHECK(kind_of(user.error()) == "throttled");
    CHECK(user.error().server_wait == std::optional<milliseconds>(std::chrono::hours(1)));
    CHECK(transport.requests().size() == 1);
    CHECK(clock.sleeps().empty());
    // The bucket stays empty: the next call is refused without a request.
    const auto again = client.get_user("1");
    REQUIRE_FALSE(again.has_value());
    CHECK(kind_of(again.error()) == "throttled");
    CHECK(transport.requests().size() == 1);
  }
  // The sequence repeats the 429, and by default a call gives up after three throttled attempts,
  // with two 500 ms sleeps between them.
  SUBCASE("429 on every attempt") {
    FakeClock clock;
    auto transport = FakeTransport::sequence({throttled(0.5, false)});
    DiscordClient client(transport, clock, options());
    const auto user = client.get_user("1");
    REQUIRE_FALSE(user.has_value());
    CHECK(kind_of(user.error()) == "throttled");
    CHECK(transport.requests().size() == 3);
    CHECK(clock.sleeps() == std::vector<milliseconds>{milliseconds(500), milliseconds(500)});
  }
}

// The sequence holds a user answer after the 401, but no later call may reach it.
TEST_CASE("discord::discord_service::tests::a_401_stops_the_client_after_one_request") {
  FakeClock clock;
  auto transport = FakeTransport::sequence(
      {net::Response{.status = 401, .body = R"({"message": "401: Unauthorized", "code": 0})"},
       user_answer("1")});
  DiscordClient client(transport, clock, options());
  const auto first = client.get_user("1");
  REQUIRE_FALSE(first.has_value());
  CHECK(kind_of(first.error()) == "unauthorized");
  // Every later call, on any route, is refused as stopped without a request.
  for (int index = 0; index < 3; ++index) {
    const auto later = client.search_guild_member("1", "a", 1, "a");
    REQUIRE_FALSE(later.has_value());
    CHECK(kind_of(later.error()) == "stopped");
  }
  CHECK(transport.requests().size() == 1);
  // The count of API requests sent includes the one that got the 401.
  CHECK(client.api_requests_sent() == 1);
}

TEST_CASE("discord::discord_service::tests::the_invalid_request_guard_trips_well_before_the_ban") {
  SUBCASE("a small limit, and the window moving on") {
    FakeClock clock;
    // Every answer is a 403, which counts as an invalid request.
    auto transport = FakeTransport::sequence({net::Response{.status = 403, .body = "{}"}});
    Options settings = options();
    settings.invalid_request_limit = 20;
    DiscordClient client(transport, clock, settings);
    // The 20 allowed invalid requests all reach the server, and the 21st call is refused before it
    // sends.
    for (int index = 0; index < 20; ++index)
      CHECK(kind_of(client.get_user("1").error()) == "forbidden");
    const auto refused = client.get_user("1");
    REQUIRE_FALSE(refused.has_value());
    CHECK(kind_of(refused.error()) == "invalid_request_limit");
    CHECK(refused.error().message.find("20 invalid requests") != std::string::npos);
    CHECK(transport.requests().size() == 20);
    // Once ten minutes have passed, the earlier 403s are out of the guard's window, and requests
    // are sent again.
    clock.advance(std::chrono::minutes(10));
    CHECK(kind_of(client.get_user("1").error()) == "forbidden");
    CHECK(transport.requests().size() == 21);
  }
  SUBCASE("the default limit") {
    FakeClock clock;
    auto transport = FakeTransport::sequence({net::Response{.status = 403, .body = "{}"}});
    DiscordClient client(transport, clock, options());
    int sent_before_refusal = 0;
    // The loop stops at the first refusal. It could not run to the ban limit, because the guard
    // trips far sooner.
    for (int index = 0; index < DISCORD_INVALID_REQUEST_BAN; ++index) {
      const auto result = client.get_user("1");
      REQUIRE_FALSE(result.has_value());
      if (kind_of(result.error()) == "invalid_request_limit") break;
      ++sent_before_refusal;
    }
    CHECK(sent_before_refusal == Options{}.invalid_request_limit);
    // The default limit stays at a tenth of the ban limit or below.
    CHECK(sent_before_refusal <= DISCORD_INVALID_REQUEST_BAN / 10);
    CHECK(transport.requests().size() == static_cast<std::size_t>(sent_before_refusal));
  }
  SUBCASE("404 is not an invalid request, a shared-scope 429 is not either") {
    FakeClock clock;
    net::Response shared = throttled(0.1, false);
    shared.headers = {{"X-RateLimit-Scope", "shared"}};
    // A 404 is an ordinary answer. A 429 with shared scope is retried and then answered, and
    // neither raises the invalid count.
    auto transport = FakeTransport::sequence(
        {net::Response{.status = 404, .body = "{}"}, shared, user_answer("1")});
    DiscordClient client(transport, clock, options());
    CHECK(kind_of(client.get_user("1").error()) == "not_found");
    CHECK(client.get_user("1").has_value());
    CHECK(client.invalid_requests() == 0);
  }
}

TEST_CASE(
    "discord::discord_service::tests::an_avatar_is_downloaded_once_then_served_from_the_cache") {
  TemporaryFolder folder;
  FakeClock clock;
  auto transport = FakeTransport::sequence({net::Response{
      .status = 200, .headers = {{"Content-Type", "image/png"}}, .body = PNG_BYTES}});
  Options settings = options();
  // The cache folder does not exist yet, so the download must create it.
  settings.cache_dir = folder.path / "avatars";
  DiscordClient client(transport, clock, settings);
  // The hash starts with "a_", yet the file is saved as .png, as the URL below shows.
  const DiscordUser user{.id = "42", .username = "a", .avatar_hash = "a_1f2e"};

  const auto first = client.download_avatar(user);
  REQUIRE_MESSAGE(first.has_value(), first.error());
  CHECK(*first == folder.path / "avatars" / "42.png");
  CHECK(read_file(*first) == PNG_BYTES);
  // The second call is served from disk. The sequence would answer it too, but only one request is
  // logged.
  const auto second = client.download_avatar(user);
  REQUIRE(second.has_value());
  CHECK(*second == *first);

  const auto requests = transport.requests();
  REQUIRE(requests.size() == 1);
  // The CDN URL is built from the user id and the hash, and asks for size 256. It carries no
  // Authorization header, and it is not counted among the API requests.
  CHECK(requests[0].url == "http://cdn.test/avatars/42/a_1f2e.png?size=256");
  CHECK_FALSE(requests[0].headers.contains("Authorization"));
  CHECK(folder.names("avatars") == std::vector<std::string>{"42.png"});
  CHECK(client.api_requests_sent() == 0);
}

TEST_CASE("discord::discord_service::tests::a_failed_avatar_download_leaves_nothing_behind") {
  struct Case {
    std::string_view name;
    Answer answer;
    std::string_view kind;
  };
  // Each failure must leave the cache folder empty: HTML, JSON labelled image/png, a 129-byte body
  // over the 64-byte limit, a connection closed mid-body, and a 404.
  const Case cases[] = {
      {"html",
       net::Response{
           .status = 200, .headers = {{"Content-Type", "text/html"}}, .body = "<html>nope</html>"},
       "not_an_image"},
      {"json claiming to be a png",
       net::Response{.status = 200, .headers = {{"Content-Type", "image/png"}}, .body = "{}"},
       "not_an_image"},
      {"too large", net::Response{.status = 200, .body = PNG_BYTES + std::string(100, 'x')},
       "too_large"},
      {"cut off",
       std::unexpected(net::TransportFailure{net::FailureKind::ProtocolError, "connection closed"}),
       "transport"},
      {"not found", net::Response{.status = 404, .body = "{}"}, "not_found"},
  };
  for (const auto& item : cases) {
    CAPTURE(item.name);
    TemporaryFolder folder;
    FakeClock clock;
    auto transport = FakeTransport::sequence({item.answer});
    Options settings = options();
    settings.cache_dir = folder.path;
    // The 29-byte image fits under this limit, but PNG_BYTES plus 100 filler bytes does not.
    settings.max_avatar_bytes = 64;
    DiscordClient client(transport, clock, settings);
    const auto result = client.download_avatar({.id = "42", .username = "a", .avatar_hash = "abc"});
    REQUIRE_FALSE(result.has_value());
    CHECK(kind_of(result.error()) == item.kind);
    CHECK(folder.names() == std::vector<std::string>{});
  }
}

TEST_CASE(
    "discord::discord_service::tests::avatars_that_cannot_be_cached_are_refused_without_a_"
    "request") {
  // A missing or empty hash has nothing to fetch. Ids with slashes, "..", a reserved name such as
  // CON, or a '?' cannot be used safely as a cache file name, and neither can a hash that holds
  // path parts.
  const DiscordUser cases[] = {
      {.id = "42", .username = "a", .avatar_hash = std::nullopt},
      {.id = "42", .username = "a", .avatar_hash = ""},
      {.id = "../42", .username = "a", .avatar_hash = "abc"},
      {.id = "..", .username = "a", .avatar_hash = "abc"},
      {.id = "CON", .username = "a", .avatar_hash = "abc"},
      {.id = "42?x=", .username = "a", .avatar_hash = "abc"},
      {.id = "42", .username = "a", .avatar_hash = "abc/../../x"},
  };
  TemporaryFolder folder;
  FakeClock clock;
  auto transport = FakeTransport::sequence({net::Response{.status = 200, .body = PNG_BYTES}});
  Options settings = options();
  settings.cache_dir = folder.path;
  DiscordClient client(transport, clock, settings);
  for (const auto& user : cases) {
    CAPTURE(user.id);
    const auto result = client.download_avatar(user);
    REQUIRE_FALSE(result.has_value());
    CHECK(kind_of(result.error()) == "invalid_argument");
  }
  // No request is sent and no folder is created for any of these users.
  CHECK(transport.requests().empty());
  CHECK(folder.names() == std::vector<std::string>{});
}

// -- against the fake Discord on loopback -------------------------------------

namespace {

namespace json = core::json_access;

// The token the fake Discord accepts, as the cases below rely on.
constexpr std::string_view FAKE_TOKEN = "fake-discord-token";
constexpr std::string_view GUILD_ID = "613425648685547541";
constexpr std::string_view ALICE_ID = "80351110224678912";

// Fails the test when the fake services cannot be reached, instead of testing against nothing.
const testing::FakeServices& services() {
  const auto& found = testing::fake_services();
  if (!found) FAIL("fake services unavailable: " << found.error());
  return *found;
}

// A transport with default settings, used both for the client and for the test's own control
// requests.
std::unique_ptr<net::Transport> loopback_transport() {
  auto made = net::make_transport({});
  if (!made) FAIL("no transport: " << made.error());
  return std::move(*made);
}

// One test's corner of the fake Discord: its own key, clock and counters.
struct FakeDiscord {
  // The key is unique per object, and `root` puts this test's state under a path of its own, so
  // tests cannot share counters or settings.
  std::unique_ptr<net::Transport> transport = loopback_transport();
  std::string key = testing::unique_key("discord");
  std::string root = services().http + "/discord/" + key;

  // Any control request that fails, answers other than 200, or answers with anything but JSON ends
  // the test.
  json::Json get(const std::string& path) const {
    auto answer = transport->send({.url = root + path,
                                   .connect_timeout = milliseconds(5'000),
                                   .total_timeout = milliseconds(20'000)});
    if (!answer) FAIL("fake Discord unreachable: " << answer.error());
    auto document = json::parse(answer->body);
    if (answer->status != 200 || !document) FAIL("fake Discord answered " << answer->status);
    return std::move(*document);
  }
  // The answer is parsed only to check it.
  void setup(const std::string& query) const { (void)get("/setup?" + query); }

  // The statuses of every API answer so far, in order.
  std::vector<int> statuses() const {
    std::vector<int> result;
    const auto document = get("/stats");
    // A status that is not an integer shows up as -1, so the comparison fails visibly.
    if (const auto* list = json::array(json::member(document, "statuses"))) {
      for (const auto& status : *list) result.push_back(json::integer<int>(&status).value_or(-1));
    }
    return result;
  }
  int cdn_requests() const {
    return json::integer<int>(json::member(get("/stats"), "cdn_requests")).value_or(-1);
  }
  // The logged requests whose path contains `part`.
  std::vector<json::Json> logged(std::string_view part) const {
    // The log is fetched by key and filtered by path substring. For example, "/api/v10/" keeps API
    // calls and drops CDN ones.
    std::vector<json::Json> found;
    auto answer = transport->send({.url = services().http + "/log?key=" + key,
                                   .connect_timeout = milliseconds(5'000),
                                   .total_timeout = milliseconds(20'000)});
    if (!answer) FAIL("no log: " << answer.error());
    const auto document = json::parse(answer->body);
    if (!document || !document->is_array()) FAIL("the log is not a list");
    for (const auto& entry : *document) {
      if (json::text(json::member(entry, "path")).value_or("").find(part) !=
          std::string_view::npos) {
        found.push_back(entry);
      }
    }
    return found;
  }

  // Both bases sit under this test's root, so every client request lands in its own corner.
  // Timeouts are set so a hung server fails the test.
  Options options() const {
    Options result;
    result.bot_token = std::string(FAKE_TOKEN);
    result.api_base = root + "/api/v10";
    result.cdn_base = root + "/cdn";
    result.connect_timeout = milliseconds(5'000);
    result.total_timeout = milliseconds(20'000);
    return result;
  }
};

// A fake clock whose waits also move the fake Discord's clock on, so that
// the server sees the time the client waited without anyone waiting.
class SharedClock final : public testing::AdvancingClock {
 public:
  // Each wait the client makes is forwarded as milliseconds to /advance, so the server's windows
  // and retry-afters expire in step with the client.
  explicit SharedClock(const FakeDiscord& discord)
      : AdvancingClock([&discord](milliseconds duration) {
          (void)discord.get("/advance?ms=" + std::to_string(duration.count()));
        }) {}
};

// Headers are logged as [name, value] pairs. Names are lowercased before comparing, so `name` must
// be given in lowercase. The first match wins.
std::optional<std::string> header_of(const json::Json& entry, std::string_view name) {
  if (const auto* headers = json::array(json::member(entry, "headers"))) {
    for (const auto& field : *headers) {
      if (core::text::ascii_lower(json::text(json::at_pointer(field, "/0")).value_or("")) == name) {
        return json::owned_text(json::at_pointer(field, "/1"));
      }
    }
  }
  return std::nullopt;
}

}  // namespace

TEST_CASE(
    "discord::discord_service::tests::fake_discord_search_through_a_thousand_members_follows_the_"
    "bucket") {
  FakeDiscord discord;
  // Three searches per 2.5 s window on the fake server.
  discord.setup("bucket_limit=3&reset_after=2.5");
  SharedClock clock(discord);
  DiscordClient client(*discord.transport, clock, discord.options());

  struct Search {
    std::string_view query;
    std::string_view name;
    std::string_view id;
  };
  // Names are matched case-insensitively among the members the search returns, as "MEMBER0001"
  // shows. The "al" query finds alice among the other members.
  const Search searches[] = {
      {"member", "member0999", "900000000000000999"},
      {"member", "MEMBER0001", "900000000000000001"},
      {"member", "member0500", "900000000000000500"},
      {"al", "alice", ALICE_ID},
      {"member", "member0998", "900000000000000998"},
      {"member0", "member0002", "900000000000000002"},
      {"member", "member0777", "900000000000000777"},
  };
  for (const auto& search : searches) {
    CAPTURE(search.name);
    const auto found = client.search_guild_member(GUILD_ID, search.query, 1000, search.name);
    REQUIRE_MESSAGE(found.has_value(), found.error());
    REQUIRE(found->has_value());
    CHECK((*found)->id == search.id);
  }
  // Beyond the first 1000 members the search does not reach.
  const auto beyond = client.search_guild_member(GUILD_ID, "member", 1000, "member1100");
  REQUIRE(beyond.has_value());
  CHECK_FALSE(beyond->has_value());

  const auto route = "GET /guilds/{guild_id}/members/search";
  // Eight searches in windows of three go 3, 3 and 2, with two 2500 ms waits between the groups.
  const std::vector<Wait> expected = {{milliseconds(2500), "route_bucket", route},
                                      {milliseconds(2500), "route_bucket", route}};
  CHECK(client.waits() == expected);
  CHECK(discord.statuses() == std::vector<int>(8, 200));  // no 429 provoked
  const auto sent = discord.logged("/api/v10/");
  CHECK(sent.size() == 8);
  for (const auto& entry : sent) {
    CHECK(header_of(entry, "authorization") ==
          std::optional<std::string>("Bot fake-discord-token"));
    CHECK(header_of(entry, "user-agent").value_or("").starts_with("DiscordBot ("));
  }
  // The waits are printed to the test output for inspection.
  MESSAGE("8 searches, bucket of 3 per 2.5 s: waits " << doctest::toString(client.waits()));
}

TEST_CASE("discord::discord_service::tests::fake_discord_route_and_global_429s_are_honoured") {
  SUBCASE("a route 429 is waited and the request sent again") {
    FakeDiscord discord;
    // The server's first users request gets one route 429 with retry_after 0.75 s.
    discord.setup("route_429=1&retry_after=0.75");
    SharedClock clock(discord);
    DiscordClient client(*discord.transport, clock, discord.options());
    const auto user = client.get_user(ALICE_ID);
    REQUIRE_MESSAGE(user.has_value(), user.error());
    CHECK(user->username == "Alice");
    CHECK(client.waits() ==
          std::vector<Wait>{{milliseconds(750), "throttled", "GET /users/{id}"}});
    // The 429 and then the retried request's 200 are all the server saw.
    CHECK(discord.statuses() == std::vector<int>{429, 200});
  }
  SUBCASE("a global 429 pauses the client's other routes too") {
    FakeDiscord discord;
    discord.setup("global_429=1&retry_after=1.25");
    SharedClock clock(discord);
    Options settings = discord.options();
    // A single throttled attempt hands the 429 back to the caller instead of retrying.
    settings.max_throttled_attempts = 1;
    DiscordClient client(*discord.transport, clock, settings);
    const auto user = client.get_user(ALICE_ID);
    REQUIRE_FALSE(user.has_value());
    CHECK(kind_of(user.error()) == "throttled");
    CHECK(user.error().server_wait == std::optional<milliseconds>(milliseconds(1250)));
    // The search is held back for the global 1250 ms before it is sent, and is then answered.
    const auto found = client.search_guild_member(GUILD_ID, "al", 10, "Alice");
    REQUIRE_MESSAGE(found.has_value(), found.error());
    CHECK(found->has_value());
    CHECK(client.waits() == std::vector<Wait>{{milliseconds(1250), "global_retry_after",
                                               "GET /guilds/{guild_id}/members/search"}});
    CHECK(discord.statuses() == std::vector<int>{429, 200});
  }
}

TEST_CASE(
    "discord::discord_service::tests::fake_discord_a_401_stops_the_client_after_one_request") {
  struct Case {
    std::string_view name;
    std::string_view setup;
    std::string_view token;
  };
  // One case has the server refuse the right token, and the other sends a token the server does
  // not accept, with no setup at all.
  const Case cases[] = {{"refused token", "unauthorized=1", FAKE_TOKEN},
                        {"wrong token", "", "wrong-token"}};
  for (const auto& item : cases) {
    CAPTURE(item.name);
    FakeDiscord discord;
    if (!item.setup.empty()) discord.setup(std::string(item.setup));
    SharedClock clock(discord);
    Options settings = discord.options();
    settings.bot_token = std::string(item.token);
    DiscordClient client(*discord.transport, clock, settings);
    const auto first = client.get_user(ALICE_ID);
    REQUIRE_FALSE(first.has_value());
    CHECK(kind_of(first.error()) == "unauthorized");
    for (int index = 0; index < 5; ++index) {
      CHECK(kind_of(client.get_user(ALICE_ID).error()) == "stopped");
      CHECK(kind_of(client.search_guild_member(GUILD_ID, "a", 1, "a").error()) == "stopped");
    }
    // Only the first call ever reached the API, whatever came after.
    CHECK(discord.logged("/api/v10/").size() == 1);
    CHECK(discord.statuses() == std::vector<int>{401});
  }
}

TEST_CASE("discord::discord_service::tests::fake_discord_the_invalid_request_guard_trips") {
  FakeDiscord discord;
  // The server answers 1000 requests with 429, enough to outlast any retrying, with waits of 10
  // ms.
  discord.setup("route_429=1000&retry_after=0.01");
  SharedClock clock(discord);
  Options settings = discord.options();
  settings.invalid_request_limit = 10;
  DiscordClient client(*discord.transport, clock, settings);
  int calls = 0;
  std::optional<DiscordError> last;
  // Each call fails as throttled until the guard trips. The loop is bounded at 20 calls so a guard
  // that never trips fails the test instead of spinning.
  for (; calls < 20; ++calls) {
    const auto user = client.get_user(ALICE_ID);
    REQUIRE_FALSE(user.has_value());
    last = user.error();
    if (kind_of(*last) == "invalid_request_limit") break;
    CHECK(kind_of(*last) == "throttled");
  }
  REQUIRE(last.has_value());
  CHECK(kind_of(*last) == "invalid_request_limit");
  // The server received exactly as many requests as the guard allows, and all of them were 429s.
  CHECK(discord.statuses() == std::vector<int>(10, 429));
  MESSAGE("guard tripped on call " << calls + 1 << " after " << discord.statuses().size()
                                   << " requests: " << last->message);
}

TEST_CASE("discord::discord_service::tests::fake_discord_avatar_download_and_cache") {
  const DiscordUser alice{
      .id = std::string(ALICE_ID), .username = "Alice", .avatar_hash = "a_1f2e3d"};
  SUBCASE("downloaded once, then served from the cache") {
    FakeDiscord discord;
    TemporaryFolder folder;
    SharedClock clock(discord);
    Options settings = discord.options();
    // The cache folder is two levels deep and not yet created, so the download makes every missing
    // level.
    settings.cache_dir = folder.path / "nested" / "avatars";
    DiscordClient client(*discord.transport, clock, settings);
    const auto first = client.download_avatar(alice);
    REQUIRE_MESSAGE(first.has_value(), first.error());
    CHECK(*first == folder.path / "nested" / "avatars" / "80351110224678912.png");
    const std::string bytes = read_file(*first);
    CHECK(looks_like_image(bytes));
    // A real image from the CDN, larger than any signature alone.
    CHECK(bytes.size() > 40);
    const auto second = client.download_avatar(alice);
    REQUIRE(second.has_value());
    CHECK(*second == *first);
    // The second call made no CDN request.
    CHECK(discord.cdn_requests() == 1);
    const auto sent = discord.logged("/cdn/avatars/");
    REQUIRE(sent.size() == 1);
    CHECK(header_of(sent[0], "authorization") == std::nullopt);
    CHECK(folder.names("nested/avatars") == std::vector<std::string>{"80351110224678912.png"});
  }
  SUBCASE("a cut-off body or a page that is no image leaves nothing") {
    struct Case {
      std::string_view cdn;
      std::string_view kind;
    };
    // "truncated" cuts the body off mid-exchange and "html" serves a page. In both cases exactly
    // one CDN request is made and nothing stays in the folder.
    for (const Case item :
         {Case{"truncated", "transport"}, Case{"html", "not_an_image"}}) {
      CAPTURE(item.cdn);
      FakeDiscord discord;
      discord.setup("cdn=" + std::string(item.cdn));
      TemporaryFolder folder;
      SharedClock clock(discord);
      Options settings = discord.options();
      settings.cache_dir = folder.path;
      DiscordClient client(*discord.transport, clock, settings);
      const auto result = client.download_avatar(alice);
      REQUIRE_FALSE(result.has_value());
      CHECK(kind_of(result.error()) == item.kind);
      CHECK(folder.names() == std::vector<std::string>{});
      CHECK(discord.cdn_requests() == 1);
    }
  }
}

// A stop ends a 30 s wait a 429 asked for, and an exchange Discord stalls,
// within 200 ms of real time, with Cancelled.
TEST_CASE("discord::discord_service::tests::a_stop_ends_a_long_wait_or_a_stalled_exchange_promptly") {
  auto transport = loopback_transport();
  // Each route is a fake server path whose API stalls or answers with a long wait. The stop comes
  // 300 ms into the call.
  for (const std::string_view route : integrations::tests::LONG_WAITS) {
    CAPTURE(route);
    Options settings = options();
    // The base points at the stalling route, not at the per-test fake Discord.
    settings.api_base = services().http + "/" + std::string(route) + "/api/v10";
    const auto stopped =
        integrations::tests::call_stopped_after(milliseconds(300), [&](std::stop_token stop) {
          settings.stop = std::move(stop);
          // The real system clock is used, because the stop must end an actual sleep or exchange.
          DiscordClient client(*transport, net::system_clock(), settings);
          return client.get_user("80351110224678912");
        });
    REQUIRE_ERROR(stopped.result, "a stopped call has no user");
    CHECK(stopped.result.error().code == ErrorCode::Cancelled);
    // after_stop measures how long the call took to return after the stop was requested.
    CHECK(stopped.after_stop < milliseconds(200));
  }
}

TEST_CASE(
    "discord::discord_service::tests::an_answer_that_counted_fewer_requests_never_refills_the_"
    "bucket") {
  // A bucket of 4 a window. Requests a and b are out together; the server
  // counted a before b arrived, so a's answer says 2 remain, while a and b
  // leave 1. Were that 2 believed, c and d would both go out before b's
  // answer, and the server would refuse d with a 429.
  FakeClock clock;
  // A window of four requests. The first call makes the bucket known with three left.
  BucketedUsers bucket{.clock = clock, .limit = 4, .window = milliseconds(2500), .remaining = 4};
  // The server counts each request as it arrives; its answer goes back when
  // the test releases its number, or all of them (0). Each wait is bounded.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    // Request 1 is released from the start, so the main thread's call returns without help.
    std::set<int> released{1};
    bool open = false;
    // Waits up to 10 s until `count` requests have reached the server, and reports whether they
    // did.
    bool arrivals(int count) {
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= count; });
    }
    void release(int number) {
      {
        const std::lock_guard lock(mutex);
        // 0 opens the gate for every request, present and later.
        if (number == 0) open = true;
        released.insert(number);
      }
      changed.notify_all();
    }
  } gate;
  // The bucket counts the request on arrival, while the gate's lock is held, so its answer
  // reflects only earlier arrivals. The answer is held until its number is released.
  FakeTransport transport([&](const net::Request& request) {
    std::unique_lock lock(gate.mutex);
    const int number = ++gate.arrived;
    Answer answer = bucket(request);
    gate.changed.notify_all();
    gate.changed.wait_for(lock, std::chrono::seconds(10),
                          [&] { return gate.open || gate.released.contains(number); });
    return answer;
  });
  DiscordClient client(transport, clock, options());
  std::atomic<int> succeeded{0};
  // Each reader runs one get_user on its own thread and counts a success.
  const auto reader = [&](std::string id) {
    return std::jthread([&client, &succeeded, id] {
      if (client.get_user(id).has_value()) ++succeeded;
    });
  };
  {
    std::vector<std::jthread> readers;
    // Every answer goes back before the readers are joined, also when a
    // check below ends the case early.
    struct OpenAtEnd {
      // Declared after `readers`, so it is destroyed first and releases every answer before the
      // jthreads join.
      Gate& gate;
      ~OpenAtEnd() { gate.release(0); }
    } open_at_end{gate};
    REQUIRE(client.get_user("1").has_value());  // the bucket becomes known: 3 left
    readers.push_back(reader("2"));
    // Request 2 is counted: the server has 2 left and says so in 2's held answer.
    REQUIRE(gate.arrivals(2));
    readers.push_back(reader("3"));
    // Request 3 is counted: the server has 1 left, while 2's answer still says 2.
    REQUIRE(gate.arrivals(3));
    // Only 2's answer goes back, with its remaining of 2. The client must keep its own count of 1.
    gate.release(2);
    readers.front().join();
    readers.push_back(reader("4"));
    REQUIRE(gate.arrivals(4));
    // With one request of the window left in the client's count, request 4 took it. Reader 5 waits
    // 2500 ms on the fake clock, which resets the server's window, so it is not refused.
    readers.push_back(reader("5"));  // waits for the bucket's reset before it goes out
    // Request 5 arrived after the wait, so the refill came from the reset and not from a stale
    // answer.
    REQUIRE(gate.arrivals(5));
  }
  CHECK(bucket.refused == 0);
  // Readers 2 to 5. The main thread's first call is not counted here.
  CHECK(succeeded.load() == 4);
  CHECK(client.waits() ==
        std::vector<Wait>{{milliseconds(2500), "route_bucket", "GET /users/{id}"}});
}

#ifndef _WIN32
TEST_CASE(
    "discord::discord_service::tests::an_avatar_cut_off_while_written_is_never_served_from_the_"
    "cache") {
  // A process that ends while it writes an avatar (here at the file size
  // limit, which ends it with SIGXFSZ half-way through the image) must leave
  // nothing at the cache path: whatever is there is served, without a
  // request, from then on.
  TemporaryFolder folder;
  // 29 bytes of PNG_BYTES plus 256 KiB of filler, so half of it cuts the write off well inside the
  // image.
  const std::string image = PNG_BYTES + std::string(std::size_t{256} * 1024, 'p');
  const DiscordUser user{.id = "42", .username = "a", .avatar_hash = "abc"};
  // Each download adds the requests its own transport logged. The child's additions stay in the
  // child's memory.
  int requests = 0;
  const auto download = [&] {
    FakeClock clock;
    auto transport = FakeTransport::sequence({net::Response{.status = 200, .body = image}});
    Options settings = options();
    settings.cache_dir = folder.path;
    DiscordClient client(transport, clock, settings);
    auto path = client.download_avatar(user);
    requests += static_cast<int>(transport.requests().size());
    return path;
  };
  // The child downloads under a file size limit. The parent then checks what the child left in the
  // shared folder.
  const pid_t child = ::fork();
  REQUIRE(child >= 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_DFL);
    // Half the image size, 131,086 bytes, for both the soft and the hard limit. With SIGXFSZ at
    // its default action, writing past it ends the child.
    const rlimit half{image.size() / 2, image.size() / 2};
    ::setrlimit(RLIMIT_FSIZE, &half);
    (void)download();
    ::_exit(0);
  }
  int status = 0;
  pid_t ended = 0;
  // Polls every 10 ms, up to 2000 times, which gives the child 20 s to end.
  for (int round = 0; round < 2000 && ended == 0; ++round) {
    ended = ::waitpid(child, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(milliseconds(10));
  }
  // A child still running after 20 s is killed and reaped before the test fails.
  if (ended == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL("the downloading process did not end within 20 s");
  }
  REQUIRE(ended == child);
  // The child must have been ended by a signal, and SIGXFSZ in particular. An ordinary exit means
  // the write was never cut off.
  REQUIRE_MESSAGE(WIFSIGNALED(status), "the download was not cut off while written");
  CHECK(WTERMSIG(status) == SIGXFSZ);

  // The parent downloads again into the same folder.
  const auto again = download();
  REQUIRE_MESSAGE(again.has_value(), again.error());
  // Only the parent's request is counted. Since it is 1, the client fetched the image again
  // instead of serving whatever the child left.
  CHECK(requests == 1);
  const std::string cached = read_file(*again);
  // The file served from the cache must be the whole image, byte for byte.
  const bool whole = cached == image;
  CHECK_MESSAGE(whole, "the cached file holds " << cached.size() << " bytes of the "
                                                << image.size() << "-byte image");
}
#endif

}  // namespace integrations::discord::discord_service::tests
