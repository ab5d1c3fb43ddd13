// The sending layer's readers of what services send back, with the input as
// header values and as whole answers:
//   - Retry-After values, HTTP dates, the shop's call-limit header and
//     Discord's seconds: waits are never negative nor above their caps, and
//     a call limit reads back the same when written again;
//   - answers scripted from the input (split at NUL bytes, one answer each:
//     a status line, header lines, an empty line, the body) sent to the
//     Discord client, the shop's REST listing and the GraphQL cost throttle,
//     all on a fake clock: every wait they take is within its cap, every
//     call ends with a result or a typed error, and the requests are bounded;
//   - what `gh api --include` prints, and the outcome it is sorted into: a
//     parsed answer written out again reads back the same, and a throttled
//     outcome's wait is never negative;
//   - a Link header's next page for gh: only ever a repository API path;
//   - the avatar download's image check reads only the bytes it is given.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "integrations/discord/discord_service.hpp"
#include "integrations/github/gh_service.hpp"
#include "integrations/github/internal/gh_runner.hpp"
#include "integrations/net/outcome.hpp"
#include "integrations/shopify/graphql_throttle.hpp"
#include "integrations/shopify/rest_service.hpp"
#include "integrations/testing/fake_clock.hpp"
#include "integrations/testing/fake_transport.hpp"

namespace {

using std::chrono::milliseconds;
using integrations::testing::FakeClock;
using integrations::testing::FakeTransport;
namespace net = integrations::net;
namespace discord = integrations::discord::discord_service;
namespace rest = integrations::shopify::rest_service;
namespace throttle = integrations::shopify::graphql_throttle;
namespace gh = integrations::github::gh_runner;
namespace gh_service = integrations::github::gh_service;

// "429\nRetry-After: 2\n\n{...}": a status line (200 when it is not a
// number), header lines up to an empty line, then the body.
net::Response scripted_answer(std::string_view text) {
  net::Response answer;
  answer.status = 200;
  auto take_line = [&text]() {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  };
  const std::string_view status = take_line();
  int number = 0;
  if (!status.empty() && status.size() <= 3 &&
      std::all_of(status.begin(), status.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    for (const char c : status) number = number * 10 + (c - '0');
    if (number >= 100) answer.status = number;
  }
  while (!text.empty()) {
    const std::string_view line = take_line();
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    answer.headers.add(std::string(line.substr(0, colon)), std::string(value));
  }
  answer.body = std::string(text);
  return answer;
}

std::vector<net::Response> scripted_answers(std::string_view input) {
  std::vector<net::Response> answers;
  while (answers.size() < 8) {
    const auto nul = input.find('\0');
    answers.push_back(scripted_answer(input.substr(0, nul)));
    if (nul == std::string_view::npos) break;
    input.remove_prefix(nul + 1);
  }
  return answers;
}

FakeTransport answering(const std::vector<net::Response>& answers) {
  std::vector<std::expected<net::Response, net::TransportFailure>> sequence(answers.begin(),
                                                                            answers.end());
  return FakeTransport::sequence(std::move(sequence));
}

void check_header_values(std::string_view value) {
  const auto now = FakeClock::START + std::chrono::hours(1);
  if (const auto wait = net::parse_retry_after(value, now)) {
    FUZZ_CHECK(*wait >= milliseconds(0) && *wait <= net::MAX_SERVER_WAIT);
  }
  if (const auto limit = rest::parse_call_limit(value)) {
    FUZZ_CHECK(limit->used >= 0 && limit->size > 0);
    const std::string again = std::to_string(limit->used) + "/" + std::to_string(limit->size);
    FUZZ_CHECK(rest::parse_call_limit(again) == limit);
  }
  if (const auto seconds = discord::parse_seconds(value)) FUZZ_CHECK(*seconds >= milliseconds(0));
  (void)rest::errors_message(value);
}

void check_discord(const std::vector<net::Response>& answers) {
  FakeClock clock;
  auto transport = answering(answers);
  discord::Options options;
  options.bot_token = "fuzz-token";
  options.api_base = "http://discord.test/api/v10";
  options.max_wait = std::chrono::seconds(60);
  options.random = [] { return 0.5; };
  discord::DiscordClient client(transport, clock, options);
  (void)client.get_user("1");
  (void)client.search_guild_member("2", "name", 10, "name");
  for (const auto& wait : client.waits()) {
    FUZZ_CHECK(wait.duration >= milliseconds(0) && wait.duration <= options.max_wait);
  }
  // Two calls, each at most its 429 attempts plus its retries.
  FUZZ_CHECK(transport.requests().size() <=
             2U * static_cast<unsigned>(options.max_throttled_attempts + options.retry.max_attempts));
}

void check_rest(const std::vector<net::Response>& answers) {
  FakeClock clock;
  auto transport = answering(answers);
  rest::Options options;
  options.admin_url = "http://shop.test/admin";
  options.max_pages = 4;
  options.random = [] { return 0.5; };
  rest::RestService service(integrations::shopify::Shop("fuzz", "fuzz-token"), transport, clock,
                            options);
  const auto orders = service.orders();
  if (!orders) FUZZ_CHECK(orders.error().message.find("fuzz-token") == std::string::npos);
  for (const auto& wait : service.waits()) {
    FUZZ_CHECK(wait.duration >= milliseconds(0));
    FUZZ_CHECK(wait.duration <= (wait.reason != "call_limit"
                                     ? options.retry.max_total_wait
                                     : milliseconds(1000 * 1000)));
  }
  FUZZ_CHECK(transport.requests().size() <=
             static_cast<std::size_t>(options.max_pages * options.retry.max_attempts));
}

void check_throttle(const std::vector<net::Response>& answers) {
  FakeClock clock;
  throttle::ThrottleOptions options;
  throttle::CostThrottle cost(clock, options);
  auto transport = answering(answers);
  auto send = cost.wrap([&transport](const net::Request& request) { return transport.send(request); });
  const net::Request request{.method = net::Method::Post, .url = "http://shop.test/graphql.json",
                             .body = R"({"query":"{ shop { name } }"})"};
  for (int round = 0; round < 3; ++round) (void)send(request);
  for (const auto& wait : cost.waits()) {
    FUZZ_CHECK(wait.duration >= milliseconds(0) && wait.duration <= options.max_wait);
  }
  FUZZ_CHECK(transport.requests().size() <= 3U * static_cast<unsigned>(options.max_attempts));
  if (const auto status = cost.last_status()) {
    const auto available = cost.available_now();
    FUZZ_CHECK(available.has_value());
  }
}

void check_gh(std::string_view printed, std::string_view error_output, int exit_status) {
  if (const auto answer = gh::parse_included(printed)) {
    // The status line holds the status as the three digits it was read from.
    char status[8];
    std::snprintf(status, sizeof status, "%03d", answer->status);
    std::string again = "HTTP/2.0 " + std::string(status) + "\r\n";
    for (const auto& [name, value] : answer->headers.fields()) again += name + ": " + value + "\r\n";
    again += "\r\n" + answer->body;
    FUZZ_CHECK(gh::parse_included(again) == answer);
  }
  integrations::core::platform::RunOutput run;
  run.exit_status = exit_status;
  run.output = std::string(printed);
  run.error_output = std::string(error_output);
  const auto answer = gh::response_of(run);
  if (!answer) return;
  const auto reading = gh::read_answer(*answer);
  if (reading.kind == integrations::net::OutcomeKind::Throttled) {
    const auto now = std::chrono::time_point_cast<std::chrono::seconds>(FakeClock::START);
    for (int attempt = 0; attempt < 6; ++attempt) {
      FUZZ_CHECK(gh::throttle_wait(reading, now, attempt) >= std::chrono::seconds(0));
    }
  }
}

// A Link header's next page is passed on to gh only as a repository API
// path: never an absolute address, a "." or ".." segment, a gh
// placeholder, an option or white space.
void check_next_page(std::string_view link) {
  const auto next = gh_service::next_page_path(link);
  if (!next || !*next) return;
  const std::string& path = **next;
  FUZZ_CHECK(path.starts_with("repos/") || path.starts_with("repositories/"));
  FUZZ_CHECK(path.find_first_of(" \t\r\n{}\\") == std::string::npos);
  const std::string_view route = std::string_view(path).substr(0, path.find('?'));
  FUZZ_CHECK(route.find("/../") == std::string_view::npos && !route.ends_with("/..") &&
             route.find("/./") == std::string_view::npos && !route.ends_with("/."));
  FUZZ_CHECK(route.find("//") == std::string_view::npos);
}

// The image check on the input, and on the same bytes as the start of a
// longer text that carries a WebP tag just past them where a short RIFF
// header would have it: a check that read past its input would tell the two
// apart (and the sanitizers see it read past the input itself).
void check_image_signature(std::string_view bytes) {
  const bool image = discord::looks_like_image(bytes);
  std::string longer(bytes);
  if (longer.size() < 8) longer.resize(8, '\0');
  longer += std::string_view("WEBP").substr(std::min<std::size_t>(longer.size() - 8, 4));
  FUZZ_CHECK(discord::looks_like_image(std::string_view(longer).substr(0, bytes.size())) == image);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = integrations::fuzz::text_of(data, size);
  const auto [first, second] = integrations::fuzz::split_at_nul(input);
  check_header_values(first);
  const auto answers = scripted_answers(input);
  check_discord(answers);
  check_rest(answers);
  check_throttle(answers);
  check_gh(first, second, size > 0 ? data[0] % 8 : 0);
  check_next_page(first);
  check_image_signature(input);
  return 0;
}
