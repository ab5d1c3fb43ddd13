#include "integrations/github/gh_service.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "integrations/github/internal/gh_runner.hpp"
#include "integrations/github/product_images_branch_client.hpp"
#include "integrations/testing/fake_clock.hpp"
#include "integrations/testing/gh_stand_in.hpp"
#include "integrations/testing/test_support.hpp"

namespace integrations::github::gh_service::tests {
namespace {

using core::json_access::Json;
using gh_runner::Method;
using testing::included;
using namespace std::chrono_literals;

constexpr std::string_view TOKEN = "ghp_s3rv1c3t0k3n";

// A wait the cases expect: its reason and its length.
enum class WaitReason { RateLimit, Unavailable, WriteSpacing };
// A wait a case expects, compared exactly, in order, with both service.waits() and the fake
// clock's sleeps.
struct ExpectedWait {
  WaitReason reason;
  std::chrono::milliseconds duration;
};

// Gives the string the service records as Wait::reason for each expected reason; the switch covers
// all three values, so the final return is reached only for a value outside the enum.
std::string_view reason_name(WaitReason reason) {
  switch (reason) {
    case WaitReason::RateLimit:
      return "throttled";
    case WaitReason::Unavailable:
      return "retry";
    case WaitReason::WriteSpacing:
      return "write_spacing";
  }
  return "";
}

// A service running the stand-in gh with a scenario, on a fake clock.
struct Setup {
  testing::GhStandIn stand_in;
  // Starts at FakeClock::START; its sleeps take no real time and are kept for check_waits.
  testing::FakeClock clock;

  // The scenario always holds TOKEN while the service gets `token`, so a case can pass a different
  // token to see how a refused login is reported; the "not logged in" case expects Unauthorized.
  GhService service(Json scenario, std::string token = std::string(TOKEN)) {
    scenario["token"] = std::string(TOKEN);
    Options options;
    options.program = testing::stand_in_gh();
    options.token = std::move(token);
    options.environment = {{"INTEGRATIONS_FAKE_GH_SCENARIO", stand_in.write(std::move(scenario))}};
    // Long enough that no recorded answer here hits the time limit; the stall and stop cases build
    // their own Options instead.
    options.time_limit = 30s;
    return GhService(std::move(options), clock);
  }

  // The clock's sleeps are exactly the recorded waits.
  void check_waits(const GhService& service, const std::vector<ExpectedWait>& expected) const {
    // The reasons and durations must match the expected list in order; the clock's sleeps must
    // then equal the durations alone, so every recorded wait was slept and no sleep went
    // unrecorded.
    std::vector<std::pair<std::string, std::chrono::milliseconds>> taken;
    for (const auto& wait : service.waits()) taken.emplace_back(wait.reason, wait.duration);
    std::vector<std::pair<std::string, std::chrono::milliseconds>> wanted;
    for (const auto& wait : expected) wanted.emplace_back(reason_name(wait.reason), wait.duration);
    CHECK(taken == wanted);
    std::vector<std::chrono::milliseconds> durations;
    for (const auto& wait : expected) durations.push_back(wait.duration);
    CHECK(clock.sleeps() == durations);
    CHECK(stand_in.never_shown(TOKEN));
  }
};

// An answer given at most `times` times (0: any number of times).
Json answer(std::vector<std::string> with, int exit_status, std::string output,
            std::string error_output = {}, int times = 0, std::vector<std::string> without = {}) {
  Json made = testing::stand_in_answer(std::move(with), std::move(without), exit_status,
                                       std::move(output), std::move(error_output));
  // Without a "times" key the answer matches any number of runs, so a limited answer is used up
  // and later runs fall through to the next match.
  if (times > 0) made["times"] = times;
  return made;
}

Json ok(std::vector<std::string> with, std::string_view body, int times = 0,
        std::string_view headers = "", std::vector<std::string> without = {}) {
  // A successful run: exit status 0 and gh's --include form of a 200 answer with the given headers
  // and body.
  return answer(std::move(with), 0, included("HTTP/2.0 200 OK", headers, body), {}, times,
                std::move(without));
}

// Zero-padded to four digits (index 7 gives "PVTI_0007"), so sorting the ids as strings puts them
// in index order, which the 1,000-item case relies on after its sort; the 16-byte buffer holds the
// 9 characters and the terminator.
std::string item_id(int index) {
  char text[16];
  std::snprintf(text, sizeof text, "PVTI_%04d", index);
  return text;
}

// Items without a title or profile address: the mapping warns about them.
const std::set<int> UNKEYED{3, 517, 998};

// Page `page` (of 10) of a board of 1,000 items: even items carry a profile
// address, odd ones only a title.
std::string board_page(int page) {
  Json nodes = Json::array();
  // Page p holds items p*100 to p*100+99; page 3, for example, gives items 300 to 399.
  for (int index = page * 100; index < page * 100 + 100; ++index) {
    Json values = Json::array();
    // An unkeyed item gets only a Status value, with neither a Title nor a profile address, so the
    // mapping warns about it.
    if (UNKEYED.contains(index)) {
      values.push_back({{"name", "Todo"}, {"color", "GREEN"}, {"field", {{"name", "Status"}}}});
    } else if (index % 2 == 0) {
      // The 1,000-item case expects the mapping to give item 0 the key "user-0" from this address.
      values.push_back({{"text", "https://github.com/User-" + std::to_string(index) + "/"},
                        {"field", {{"name", "github_profile_url"}}}});
    } else {
      values.push_back(
          {{"text", "Person " + std::to_string(index)}, {"field", {{"name", "Title"}}}});
    }
    nodes.push_back({{"id", item_id(index)}, {"fieldValues", {{"nodes", values}}}});
  }
  // hasNextPage is true on pages 0 to 8 and false on page 9; each endCursor ends with its page
  // number, which the next page's request must echo.
  const Json document = {
      {"data",
       {{"node",
         {{"items",
           {{"pageInfo",
             {{"hasNextPage", page < 9}, {"endCursor", "Y3Vyc29y" + std::to_string(page)}}},
            {"nodes", nodes}}}}}}}};
  return document.dump();
}

// Page 0 must be asked for without any "cursor=" argument; page p must carry page p-1's cursor. A
// page left out through missing_pages leaves its request with no recorded answer.
Json board_answers(std::set<int> missing_pages = {}) {
  Json answers = Json::array();
  for (int page = 0; page < 10; ++page) {
    if (missing_pages.contains(page)) continue;
    if (page == 0) {
      answers.push_back(ok({"query=query ProjectItems", "projectId=PVT_big"}, board_page(0), 0, "",
                           {"cursor="}));
    } else {
      answers.push_back(ok({"query=query ProjectItems", "projectId=PVT_big",
                            "cursor=Y3Vyc29y" + std::to_string(page - 1)},
                           board_page(page)));
    }
  }
  return answers;
}

}  // namespace

// path_segment keeps the unreserved bytes, percent-encodes every other byte (each byte of a
// multi-byte character on its own) and refuses only the empty text, "." and ".."; next_page_path
// follows only an https rel="next" address to a repository's API path.
TEST_CASE("github::gh_service::tests::path_segments_and_next_links_keep_outside_text_in_place") {
  struct Segment {
    std::string_view text;
    std::optional<std::string_view> encoded;  // absent: refused
  };
  // "{owner}" becomes "%7Bowner%7D", so gh cannot fill it in as a placeholder; "Zoë " gives both
  // UTF-8 bytes of the ë and a %20 for the space; "..." is kept, since only "." and ".."
  // themselves are refused.
  for (const auto& [text, encoded] : std::vector<Segment>{
           {"octo-cat_1.x~", "octo-cat_1.x~"},
           {"-X", "-X"},  // harmless: the endpoint comes after "--"
           {"a/b", "a%2Fb"},
           {"x?y=1#z", "x%3Fy%3D1%23z"},
           {"{owner}", "%7Bowner%7D"},
           {"Zoë ", "Zo%C3%AB%20"},
           {"...", "..."},
           {"", std::nullopt},
           {".", std::nullopt},
           {"..", std::nullopt}}) {
    CAPTURE(text);
    const auto made = path_segment(text);
    if (encoded) {
      CHECK(made == std::expected<std::string, GhError>(std::string(*encoded)));
    } else {
      REQUIRE_FALSE(made.has_value());
      CHECK(made.error().code == ErrorCode::InvalidArgument);
    }
  }

  struct Link {
    std::optional<std::string_view> header;
    std::optional<std::string_view> path;  // the next page's endpoint
    bool refused = false;
  };
  // Covered in turn: no header, a prev link only, the next link among several, an "api/v3/" prefix
  // removed, http instead of https, a path outside a repository, dot segments both literal and
  // percent-encoded, gh placeholders, a space, and an empty segment.
  for (const auto& [header, path, refused] : std::vector<Link>{
           {std::nullopt, std::nullopt},
           {R"(<https://api.github.com/repositories/9/issues/7/comments?per_page=100&page=1>; rel="prev")",
            std::nullopt},
           {R"(<https://api.github.com/repositories/9/issues/7/comments?per_page=100&page=3>; rel="next", )"
            R"(<https://api.github.com/repositories/9/issues/7/comments?per_page=100&page=9>; rel="last")",
            "repositories/9/issues/7/comments?per_page=100&page=3"},
           {R"(<https://ghe.example/api/v3/repos/o/r/issues/7/comments?page=2>; rel="next")",
            "repos/o/r/issues/7/comments?page=2"},
           {R"(<http://api.github.com/repos/o/r/issues/7/comments?page=2>; rel="next")", {}, true},
           {R"(<https://api.github.com/user/keys>; rel="next")", {}, true},
           {R"(<https://api.github.com/repos/o/r/../../user>; rel="next")", {}, true},
           {R"(<https://api.github.com/repos/o/r/%2e%2E/x>; rel="next")", {}, true},
           {R"(<https://api.github.com/repos/{owner}/r/issues>; rel="next")", {}, true},
           {R"(<https://api.github.com/repos/o/r/issues?q=a b>; rel="next")", {}, true},
           {R"(<https://api.github.com/repos/o//issues>; rel="next")", {}, true}}) {
    CAPTURE(header);
    const auto next = next_page_path(header);
    if (refused) {
      REQUIRE_FALSE(next.has_value());
      CHECK(next.error().code == ErrorCode::BadAnswer);
    } else {
      REQUIRE(next.has_value());
      // An absent header or one without rel="next" gives an absent path, not an error.
      CHECK(*next == (path ? std::optional<std::string>(*path) : std::nullopt));
    }
  }
}

// Unauthorized and NotFound keep their own forms; any other code becomes a transport error whose
// text is "gh", the code's name, a colon and the message.
TEST_CASE("github::gh_service::tests::errors_keep_their_kind_in_the_project_clients_form") {
  using project_client::ProjectClientError;
  GhError throttled = GhError::make(ErrorCode::Throttled, "rate limited");
  throttled.server_wait = 60s;
  const GhError denied = GhError::make(ErrorCode::Unauthorized, "");
  const GhError missing = GhError::make(ErrorCode::NotFound, "");
  CHECK(to_project_client_error(denied) == ProjectClientError::unauthorized());
  CHECK(to_project_client_error(missing) == ProjectClientError::not_found());
  CHECK(to_project_client_error(throttled) ==
        ProjectClientError::transport("gh throttled: rate limited"));
  // The rendering gives server_wait in milliseconds, so the 60 s set here reads as 60000ms.
  CHECK(integrations::tests::render(throttled) ==
        R"(Error{throttled, status: 0, "rate limited", server_wait: 60000ms, attempts: 0})");
}

// Ten pages of 100 items must come from exactly ten runs of gh and map to 997 recipients and three
// warnings.
TEST_CASE("github::gh_service::tests::a_board_of_1000_items_is_read_whole_and_mapped") {
  Setup setup;
  auto service = setup.service(Json{{"answers", board_answers()}});
  const auto mapped = service.read_recipients("PVT_big");
  REQUIRE_VALUE(mapped, "the board should be read");

  const auto calls = setup.stand_in.calls();
  REQUIRE(calls.size() == 10);
  // Run k, for k from 1, carries the cursor of page k-1 as its last argument, which shows the
  // pages were read in order.
  for (std::size_t page = 1; page < calls.size(); ++page) {
    CHECK(calls[page].at("arguments").back() == "cursor=Y3Vyc29y" + std::to_string(page - 1));
  }
  // Every item once and in order: the keyed ones as recipients, the others
  // as warnings.
  std::vector<std::string> seen;
  for (const auto& recipient : mapped->recipients) seen.push_back(recipient.item_id);
  for (const auto& warning : mapped->warnings) {
    CHECK(warning.message == project_mapping::MISSING_KEY_MESSAGE);
    seen.push_back(warning.item_id);
  }
  // After sorting, the ids of recipients and warnings together equal all 1,000 ids, so every item
  // was mapped exactly once, with none dropped or repeated.
  std::sort(seen.begin(), seen.end());
  std::vector<std::string> all;
  for (int index = 0; index < 1000; ++index) all.push_back(item_id(index));
  CHECK(seen == all);
  // 1,000 items minus the three unkeyed ones.
  REQUIRE(mapped->recipients.size() == 997);
  CHECK(mapped->recipients.front().item_id == "PVTI_0000");
  CHECK(mapped->recipients.front().recipient_key == "user-0");
  // An odd item has no profile address and is keyed by its title.
  CHECK(mapped->recipients[1].recipient_key == "Person 1");
  CHECK(mapped->recipients.back().item_id == "PVTI_0999");
  std::vector<std::string> warned;
  for (const auto& warning : mapped->warnings) warned.push_back(warning.item_id);
  CHECK(warned == std::vector<std::string>{"PVTI_0003", "PVTI_0517", "PVTI_0998"});
  // Reads are not spaced and nothing was retried, so no wait is taken.
  setup.check_waits(service, {});

  // A page that fails makes the whole read fail, saying how far it got.
  Setup broken;
  // With page 4 left out, pages 0 to 3 are read and the fifth run finds no answer; the call fails
  // as a whole with Transport, and pages_read says four pages had been read.
  auto partial = broken.service(Json{{"answers", board_answers({4})}});
  const auto failed = partial.read_board("PVT_big");
  REQUIRE_FALSE(failed.has_value());
  CHECK(failed.error().code == ErrorCode::Transport);
  CHECK(failed.error().pages_read == 4);
  CHECK(failed.error().message == "stand-in gh: no recorded answer for these arguments");
}

TEST_CASE("github::gh_service::tests::each_outcome_is_retried_or_reported_as_github_says") {
  // A field list whose only field, Status, has the id the read cases expect.
  const std::string fields = R"({"data":{"node":{"fields":{"nodes":[{"id":"PVTF_1","name":"Status"}]}}}})";
  // The mutation's answer with the new item's id, which the write cases expect.
  const std::string added = R"({"data":{"addProjectV2DraftIssue":{"projectItem":{"id":"PVTI_new"}}}})";
  // A failed run: exit status 1, the HTTP answer in gh's --include form, and gh's error line,
  // whose status code is taken from characters 9 to 11 of the status line ("HTTP/2.0 502 Bad
  // Gateway" gives "502").
  const auto failing = [](std::string status_line, std::string headers, std::string body,
                          int times = 0) {
    return answer({"query="}, 1, included(status_line, headers, body),
                  "gh: " + body + " (HTTP " + status_line.substr(9, 3) + ")\n", times);
  };
  // With no times limit this answer matches every run, so the success queued after it is never
  // reached.
  const auto bad_gateway = failing("HTTP/2.0 502 Bad Gateway", "", "");
  const auto bad_gateway_once = failing("HTTP/2.0 502 Bad Gateway", "", "", 1);
  // No requests left and a reset 600 s after the fake clock's start, so the expected wait is 600
  // s.
  const std::string reset_in_ten_minutes =
      "X-Ratelimit-Remaining: 0\r\nX-Ratelimit-Reset: " +
      std::to_string(std::chrono::sys_seconds(testing::FakeClock::START).time_since_epoch().count() +
                     600) +
      "\r\n";
  // A rate limit reported in the body of a 200 answer, as GraphQL errors are.
  const std::string rate_limited =
      R"({"errors":[{"type":"RATE_LIMITED","message":"API rate limit exceeded"}]})";
  // `calls` is the expected number of gh runs, `error_wait` the expected server_wait, and `token`
  // what the service is given.
  struct Case {
    std::string name;
    bool write;
    std::vector<Json> answers;  // tried in order; the success last
    std::optional<ErrorCode> error;
    std::vector<ExpectedWait> waits;
    std::size_t calls;
    std::optional<std::chrono::seconds> error_wait{};
    std::string token{TOKEN};
  };
  using enum WaitReason;
  // The waits follow DEFAULT_RETRY: after "no wait given" the throttle waits are 60 s and then 120
  // s; a Retry-After of 3600 s exceeds the 20-minute total and is not taken, so the call fails at
  // once with server_wait 3600 s; five attempts against a steady 502 wait 1, 2, 4 and 8 s, all
  // below the 30 s cap; a 502 to a mutation ends after one run; and a secondary limit with 4990
  // requests left ignores its reset time.
  const std::vector<Case> cases{
      {"not logged in", false, {}, ErrorCode::Unauthorized, {}, 1, {}, "ghp_other"},
      {"bad credentials",
       false,
       {failing("HTTP/2.0 401 Unauthorized", "", R"({"message":"Bad credentials"})")},
       ErrorCode::Unauthorized,
       {},
       1},
      {"not found",
       false,
       {failing("HTTP/2.0 404 Not Found", "", R"({"message":"Not Found"})")},
       ErrorCode::NotFound,
       {},
       1},
      {"retry-after",
       false,
       {failing("HTTP/2.0 429 Too Many Requests", "Retry-After: 45\r\n", "{}", 1)},
       std::nullopt,
       {{RateLimit, 45s}},
       2},
      {"reset time only",
       false,
       {failing("HTTP/2.0 403 Forbidden", reset_in_ten_minutes, "{}", 1)},
       std::nullopt,
       {{RateLimit, 600s}},
       2},
      {"no wait given: a minute, then two",
       false,
       {answer({"query="}, 1, included("HTTP/2.0 200 OK", "", rate_limited), "", 2)},
       std::nullopt,
       {{RateLimit, 60s}, {RateLimit, 120s}},
       3},
      {"a wait beyond the budget is not taken",
       false,
       {failing("HTTP/2.0 429 Too Many Requests", "Retry-After: 3600\r\n", "{}")},
       ErrorCode::Throttled,
       {},
       1,
       3600s},
      {"502 then success", false, {bad_gateway_once}, std::nullopt,
       {{Unavailable, 1s}}, 2},
      {"502 until the attempts run out",
       false,
       {bad_gateway},
       ErrorCode::Unavailable,
       {{Unavailable, 1s}, {Unavailable, 2s}, {Unavailable, 4s}, {Unavailable, 8s}},
       5},
      {"502 for a mutation is not repeated", true, {bad_gateway}, ErrorCode::Unavailable, {}, 1},
      {"a throttled mutation is",
       true,
       {failing("HTTP/2.0 429 Too Many Requests", "Retry-After: 45\r\n", "{}", 1)},
       std::nullopt,
       {{RateLimit, 45s}},
       2},
      // Without retry-after or a spent primary limit: a minute, then longer;
      // the reset time of a limit with requests left is not the wait.
      {"a secondary limit without headers",
       false,
       {failing("HTTP/2.0 403 Forbidden",
                "X-Ratelimit-Remaining: 4990\r\nX-Ratelimit-Reset: " +
                    std::to_string(std::chrono::sys_seconds(testing::FakeClock::START)
                                       .time_since_epoch()
                                       .count() +
                                   3000) +
                    "\r\n",
                R"({"message":"You have exceeded a secondary rate limit."})", 2)},
       std::nullopt,
       {{RateLimit, 60s}, {RateLimit, 120s}},
       3},
      {"a bare 429", false, {failing("HTTP/2.0 429 Too Many Requests", "", "", 1)}, std::nullopt,
       {{RateLimit, 60s}}, 2},
      {"a token without the scope is not retried",
       false,
       {answer({"query="}, 1,
               included("HTTP/2.0 200 OK", "",
                        R"({"errors":[{"type":"INSUFFICIENT_SCOPES","message":"The 'id' field )"
                        R"(requires one of the following scopes: ['read:project'], but ..."}]})"))},
       ErrorCode::Forbidden,
       {},
       1},
  };
  // Each case's answers are followed by a success that matches any GraphQL run, so a case ends
  // with success once its limited answers are used up.
  for (const auto& [name, write, answers, error, waits, calls, error_wait, token] : cases) {
    CAPTURE(name);
    Json scenario_answers = Json::array();
    for (const auto& given : answers) scenario_answers.push_back(given);
    scenario_answers.push_back(ok({"query="}, write ? added : fields));
    Setup setup;
    auto service = setup.service(Json{{"answers", scenario_answers}}, token);
    std::optional<GhError> failure;
    if (write) {
      // Writes go through add_draft_item (a mutation) and reads through field_id (a query), so the
      // same answers exercise both retry rules.
      const auto id = service.add_draft_item("PVT_x", "A title", "A body");
      if (id) CHECK(*id == "PVTI_new");
      else failure = id.error();
    } else {
      const auto id = service.field_id("PVT_x", "Status");
      if (id) CHECK(*id == std::optional<std::string>("PVTF_1"));
      else failure = id.error();
    }
    // A case expects an error exactly when its `error` is set; on a success the result's value was
    // already checked above.
    CHECK(failure.has_value() == error.has_value());
    if (failure && error) {
      CHECK(failure->code == *error);
      CHECK(failure->server_wait == error_wait);
    }
    // The number of runs shows which answers were retried and which ended the call at once.
    CHECK(setup.stand_in.calls().size() == calls);
    setup.check_waits(service, waits);
  }
}

TEST_CASE("github::gh_service::tests::errors_name_the_missing_scope_and_when_a_limit_resets") {
  // 3723 s is 1 h 2 min 3 s after the fake clock's start, which the expected reset time in the
  // message shows.
  const auto reset = std::chrono::sys_seconds(testing::FakeClock::START) + 3723s;
  struct Case {
    std::string name;
    Json answer;
    ErrorCode code;
    std::string reason;
    std::string needed_scope;
    std::string message_part;
    bool resets;
  };
  const std::vector<Case> cases{
      {"missing scope",
       answer({"query="}, 1,
              included("HTTP/2.0 200 OK", "",
                       R"({"errors":[{"type":"INSUFFICIENT_SCOPES","message":"The 'addProjectV2DraftIssue' )"
                       R"(field requires one of the following scopes: ['project'], but your token )"
                       R"(has only been granted the: ['read:project'] scopes."}]})")),
       ErrorCode::Forbidden, std::string(reasons::MISSING_SCOPE), "project",
       "the token lacks the project scope", false},
      {"primary limit",
       answer({"query="}, 1,
              included("HTTP/2.0 403 Forbidden",
                       "X-Ratelimit-Remaining: 0\r\nX-Ratelimit-Reset: " +
                           std::to_string(reset.time_since_epoch().count()) + "\r\n",
                       R"({"message":"API rate limit exceeded for user ID 1."})")),
       ErrorCode::Throttled, "", "", "; the limit resets at 2026-01-01T01:02:03Z", true},
      {"retry-after",
       answer({"query="}, 1,
              included("HTTP/2.0 429 Too Many Requests", "Retry-After: 7200\r\n",
                       R"({"message":"You have exceeded a secondary rate limit."})")),
       ErrorCode::Throttled, "", "", "secondary rate limit; GitHub asked to wait 7200 s", false},
  };
  // Each case has one answer and no success behind it; add_draft_item must fail with the given
  // code, reason, scope, message text and reset time.
  for (const auto& [name, given, code, reason, needed_scope, message_part, resets] : cases) {
    CAPTURE(name);
    Setup setup;
    auto service = setup.service(Json{{"answers", Json::array({given})}});
    const auto added = service.add_draft_item("PVT_x", "A title");
    REQUIRE_ERROR(added, "the call fails");
    CAPTURE(added.error());
    CHECK(added.error().code == code);
    CHECK(added.error().reason == reason);
    CHECK(added.error().needed_scope == needed_scope);
    // In the missing-scope case, needed_scope is "project", taken from the scopes the message says
    // the field needs; a Retry-After of 7200 s exceeds the wait budget, so the message carries the
    // requested wait instead.
    CHECK(added.error().message.find(message_part) != std::string::npos);
    CHECK(added.error().resets_at.has_value() == resets);
    if (resets) CHECK(*added.error().resets_at == reset);
  }
}

// Two threads each post two notes: four writes that must not overlap and that each start a second
// after the previous one ended.
TEST_CASE("github::gh_service::tests::writes_go_one_at_a_time_a_second_apart_with_bodies_on_input") {
  Setup setup;
  auto service = setup.service(Json{
      {"answers", Json::array({answer({"POST", "repos/octo/rec%20ords/issues/7/comments"}, 0,
                                      included("HTTP/2.0 201 Created", "", R"({"id":1})"))})}});
  const Repository repository{"octo", "rec ords"};
  std::vector<std::thread> writers;
  for (int writer = 0; writer < 2; ++writer) {
    writers.emplace_back([&service, &repository, writer] {
      for (int note = 0; note < 2; ++note) {
        const auto added = service.add_note(repository, 7,
                                            "note " + std::to_string(writer) + std::to_string(note));
        CHECK(added.has_value());
      }
    });
  }
  for (auto& writer : writers) writer.join();

  // The first write starts at once; each later one a second after the one before.
  setup.check_waits(service, std::vector<ExpectedWait>(3, ExpectedWait{WaitReason::WriteSpacing, 1s}));
  const auto calls = setup.stand_in.calls();
  REQUIRE(calls.size() == 4);
  std::set<std::string> notes;
  for (const auto& call : calls) {
    // Every run has the same arguments, a POST to the comments path read from standard input, so
    // no note text reaches the command line.
    CHECK(call.at("arguments") == Json(gh_runner::rest_arguments(
                                      Method::Post, "repos/octo/rec%20ords/issues/7/comments", true)));
    const Json input = integrations::tests::parsed(call.at("input").get<std::string>());
    notes.insert(input.at("body").get<std::string>());
  }
  // A set, since the order of the two threads' writes is not fixed; each body is
  // format_note_comment's form of its note.
  CHECK(notes == std::set<std::string>{"`ff-note`\n\n> _note 00_", "`ff-note`\n\n> _note 01_",
                                       "`ff-note`\n\n> _note 10_", "`ff-note`\n\n> _note 11_"});
}

TEST_CASE("github::gh_service::tests::a_write_gh_may_have_sent_unanswered_is_reported_once_as_unknown") {
  const std::string issue = R"({"number":7,"body":""})";
  // The PATCH stalls for 5 s, longer than the 1.5 s time limit, so gh is ended before any answer.
  Json stalled = ok({"PATCH"}, "{}");
  stalled["stall_ms"] = 5'000;
  // gh fails after the request went out, with a reset connection, so the write may have been
  // carried out.
  const Json broken = answer({"POST"}, 1, "",
                             "Post \"https://api.github.com/repos/octo/records/issues/7/comments\": "
                             "read tcp 10.0.0.2:51234->140.82.121.6:443: read: connection reset by peer\n");
  // A read that stalls the same way, to show that a timed-out read is reported as Transport, not
  // as OutcomeUnknown.
  Json slow_read = ok({"GET"}, issue);
  slow_read["stall_ms"] = 5'000;
  testing::GhStandIn stand_in;
  Options options;
  options.program = testing::stand_in_gh();
  options.environment = {{"INTEGRATIONS_FAKE_GH_SCENARIO",
                          stand_in.write(Json{{"answers", Json::array({stalled, broken, slow_read})}})}};
  // Long enough for the stand-in to start and log its call on a loaded
  // machine under a sanitizer; the stalls outlast it.
  options.time_limit = 1500ms;
  // No spacing, so these cases take no waits between the two writes.
  options.write_spacing = 0ms;
  testing::FakeClock clock;
  GhService service(options, clock);
  const Repository repository{"octo", "records"};

  // Reported as OutcomeUnknown with failure TimedOut after a single attempt; the write is not
  // repeated.
  const auto timed_out = service.write_issue_body(repository, 7, "new body");
  REQUIRE_ERROR(timed_out, "no answer within the time limit");
  CHECK(timed_out.error().code == ErrorCode::OutcomeUnknown);
  CHECK(timed_out.error().failure == net::FailureKind::TimedOut);
  CHECK(timed_out.error().attempts == 1);
  const auto reset = service.add_note(repository, 7, "shipped");
  REQUIRE_ERROR(reset, "the connection broke");
  CHECK(reset.error().code == ErrorCode::OutcomeUnknown);
  CHECK(reset.error().attempts == 1);
  // Each write ran gh once: neither was repeated.
  CHECK(stand_in.calls().size() == 2);

  // A read that times out is not a write of unknown outcome.
  const auto read = service.read_issue(repository, 7);
  REQUIRE_ERROR(read, "no answer within the time limit");
  CHECK(read.error().code == ErrorCode::Transport);
  CHECK(read.error().failure == net::FailureKind::TimedOut);

  // A gh that cannot be started sent nothing.
  options.program = (std::filesystem::temp_directory_path() / "no-such-gh-program").string();
  GhService missing(options, clock);
  const auto not_run = missing.add_note(repository, 7, "shipped");
  REQUIRE_ERROR(not_run, "no gh to run");
  CHECK(not_run.error().code == ErrorCode::Transport);
}

TEST_CASE("github::gh_service::tests::an_issue_is_read_with_every_comment_page") {
  const issues_client::CardIssueBody card{.schema_version = 1,
                                          .card_id = "pkg_1",
                                          .recipient_key = "john-doe",
                                          .product_refs = {{.product_id = "prod_1"}}};
  // The issue's body is a card body, which must survive the read unchanged so parse_card_body
  // gives back the same card.
  const Json issue = {{"number", 7}, {"body", issues_client::format_card_body(card)}};
  // Comment n carries created_at on day n, so the notes can be checked with their times.
  const auto comment = [](int id, std::string login, std::string body) {
    return Json{{"id", id},
                {"user", {{"login", login}}},
                {"created_at", "2026-01-0" + std::to_string(id) + "T10:00:00Z"},
                {"body", body}};
  };
  const Json first_page = Json::array({comment(1, "alice", "Looks good"),
                                       comment(2, "bob", issues_client::format_note_comment("Shipped"))});
  const Json second_page = Json::array({comment(3, "carol", issues_client::format_note_comment("Arrived"))});
  // The next page is given as a repositories/99 address, which next_page_path turns into the path
  // the third answer matches.
  const std::string next =
      R"(Link: <https://api.github.com/repositories/99/issues/7/comments?per_page=100&page=2>; rel="next", )"
      R"(<https://api.github.com/repositories/99/issues/7/comments?per_page=100&page=2>; rel="last")"
      "\r\n";
  Setup setup;
  // The issue answer excludes "comments" so it does not also match the comment-list requests; the
  // first comment request carries per_page=100.
  auto service = setup.service(Json{
      {"answers",
       Json::array({ok({"GET", "repos/octo/records/issues/7"}, issue.dump(), 0, "", {"comments"}),
                    ok({"GET", "repos/octo/records/issues/7/comments?per_page=100"},
                       first_page.dump(), 0, next),
                    ok({"GET", "repositories/99/issues/7/comments?per_page=100&page=2"},
                       second_page.dump()),
                    ok({"GET", "repos/octo/elsewhere/issues/7/comments"}, "[]", 0,
                       "Link: <https://api.github.com/user/keys>; rel=\"next\"\r\n"),
                    ok({"GET", "repos/octo/elsewhere/issues/7"}, issue.dump())})}});

  const auto thread = service.read_issue({"octo", "records"}, 7);
  REQUIRE_VALUE(thread, "the issue should be read");
  CHECK(issues_client::parse_card_body(thread->body) ==
        std::expected<issues_client::CardIssueBody, std::string>(card));
  std::vector<std::string> authors;
  for (const auto& read : thread->comments) authors.push_back(read.author);
  CHECK(authors == std::vector<std::string>{"alice", "bob", "carol"});
  CHECK(thread->notes == std::vector<issues_client::GhNoteComment>{
                             {"bob", "2026-01-02T10:00:00Z", "Shipped"},
                             {"carol", "2026-01-03T10:00:00Z", "Arrived"}});
  // One run for the issue and one for each of the two comment pages.
  CHECK(setup.stand_in.calls().size() == 3);

  // A next link away from the repository's API is not followed.
  const auto elsewhere = service.read_issue({"octo", "elsewhere"}, 7);
  REQUIRE_FALSE(elsewhere.has_value());
  CHECK(elsewhere.error().code == ErrorCode::BadAnswer);
  CHECK(setup.stand_in.calls().size() == 5);

  // Names that would leave the repository's path, and issue 0, are refused
  // before gh runs.
  for (const auto& [repository, number] : std::vector<std::pair<Repository, std::uint64_t>>{
           {{"octo", ".."}, 7}, {{"", "records"}, 7}, {{"octo", "records"}, 0}}) {
    const auto refused = service.read_issue(repository, number);
    REQUIRE_FALSE(refused.has_value());
    CHECK(refused.error().code == ErrorCode::InvalidArgument);
  }
  CHECK(setup.stand_in.calls().size() == 5);

  // Answers of the wrong shape are bad answers that say what is wrong.
  Setup shapes;
  // Issue 1 answers with a list, issue 2 with truncated JSON, and issue 3 has a comment list that
  // is an object.
  auto shaped = shapes.service(Json{
      {"answers",
       Json::array({ok({"GET", "repos/octo/shapes/issues/1"}, "[]"),
                    ok({"GET", "repos/octo/shapes/issues/2"}, R"({"body": "x")"),
                    ok({"GET", "repos/octo/shapes/issues/3"}, issue.dump()),
                    ok({"GET", "repos/octo/shapes/issues/3/comments?per_page=100"}, "{}")})}});
  for (const auto& [number, message] : std::vector<std::pair<std::uint64_t, std::string>>{
           {1, "the issue is not an object"},
           {2, "answer is not JSON: " + core::json_access::parse(R"({"body": "x")").error()},
           {3, "the comment list is not a list"}}) {
    CAPTURE(number);
    const auto wrong = shaped.read_issue({"octo", "shapes"}, number);
    REQUIRE_FALSE(wrong.has_value());
    CHECK(wrong.error().code == ErrorCode::BadAnswer);
    CHECK(wrong.error().message.find(message) != std::string::npos);
  }
  setup.check_waits(service, {});
}

TEST_CASE("github::gh_service::tests::an_upload_rereads_the_sha_once_after_a_conflict") {
  // The product-image path on the product images repository; the GET adds "?ref=product-images".
  const std::string image_path = "repos/Velmorra/corvane-outgoing/contents/images/PROD-1.jpg";
  const auto contents = [](std::string sha) {
    return Json{{"name", "PROD-1.jpg"}, {"content", "AAAA\n"}, {"sha", sha}}.dump();
  };
  // A failed PUT: exit status 1 with GitHub's message in the body and in gh's error line.
  const auto refusal = [](std::string status_line, std::string message) {
    return answer({"PUT"}, 1, included(status_line, "", Json{{"message", message}}.dump()),
                  "gh: " + message + "\n");
  };
  const std::string stored =
      included("HTTP/2.0 201 Created", "", R"({"content":{"name":"x","sha":"sha-new"}})");
  // The sha an upload's PUT sent in its body, or absent when it sent none, as for a new file.
  const auto sha_sent = [](const Json& call) {
    const Json input = integrations::tests::parsed(call.at("input").get<std::string>());
    return input.contains("sha") ? std::optional(input.at("sha").get<std::string>())
                                 : std::nullopt;
  };

  {  // A conflict: the sha is read again and the upload tried once more.
    Setup setup;
    auto conflicted = refusal("HTTP/2.0 409 Conflict", "images/PROD-1.jpg does not match sha-1");
    conflicted["times"] = 1;
    // The first GET gives sha-1 and every later GET sha-2; the first PUT gets a 409, and the
    // second is stored, giving sha-new.
    auto service = setup.service(Json{
        {"answers",
         Json::array({ok({"GET", image_path + "?ref=product-images"}, contents("sha-1"), 1),
                      ok({"GET", image_path + "?ref=product-images"}, contents("sha-2")),
                      conflicted, answer({"PUT", image_path}, 0, stored)})}});
    const auto sha = service.upload_product_image("PROD-1", "QUJD");
    CHECK(sha == std::expected<std::string, GhError>("sha-new"));
    const auto calls = setup.stand_in.calls();
    // GET, PUT with sha-1, GET, PUT with sha-2: a single re-read and a single retry.
    REQUIRE(calls.size() == 4);
    CHECK(calls[1].at("arguments") == Json(gh_runner::rest_arguments(Method::Put, image_path, true)));
    CHECK(integrations::tests::parsed(calls[3].at("input").get<std::string>()) ==
          product_images_branch_client::build_upload_json("PROD-1", "QUJD", "sha-2"));
    CHECK(sha_sent(calls[1]) == std::optional<std::string>("sha-1"));
    // The reads take no spacing; the second PUT waits the full second after the first PUT ended,
    // because the fake clock does not move during the re-read.
    setup.check_waits(service, {{WaitReason::WriteSpacing, 1s}});
  }
  {  // A new file (404) is stored without a sha; a second conflict is an error.
    Setup setup;
    // The user id "a/b" becomes the single segment "a%2Fb", so it cannot add a folder to the path.
    const std::string avatar_path = "repos/octo/avatars/contents/avatars/a%2Fb.png";
    // The 404 and the 422 have no times limit, so both reads find no file and both PUTs are
    // refused for the missing sha.
    auto service = setup.service(Json{
        {"answers",
         Json::array({answer({"GET", avatar_path + "?ref=recipient-avatars"}, 1,
                             included("HTTP/2.0 404 Not Found", "", R"({"message":"Not Found"})"),
                             "gh: Not Found (HTTP 404)\n"),
                      refusal("HTTP/2.0 422 Unprocessable Entity",
                              "Invalid request.\n\n\"sha\" wasn't supplied.")})}});
    const auto sha = service.upload_avatar({"octo", "avatars"}, "a/b", "QUJD");
    REQUIRE_FALSE(sha.has_value());
    CHECK(sha.error().code == ErrorCode::Conflict);
    // The second conflict gives Conflict with the 422 status, after four runs in which neither PUT
    // sent a sha.
    CHECK(sha.error().status == 422);
    const auto calls = setup.stand_in.calls();
    REQUIRE(calls.size() == 4);
    CHECK(sha_sent(calls[1]) == std::nullopt);
    CHECK(sha_sent(calls[3]) == std::nullopt);
  }
  {  // A refusal that is not about the sha is not retried.
    Setup setup;
    auto service = setup.service(Json{
        {"answers", Json::array({ok({"GET"}, contents("sha-1")),
                                 refusal("HTTP/2.0 422 Unprocessable Entity",
                                         "content is not valid Base64")})}});
    const auto sha = service.upload_product_image("PROD-1", "not base64");
    REQUIRE_FALSE(sha.has_value());
    CHECK(sha.error().code == ErrorCode::Rejected);
    CHECK(setup.stand_in.calls().size() == 2);
  }
}

// A stop ends a 30 s wait GitHub asked for, and a run of gh that stalls,
// within 200 ms of real time, with Cancelled; a stop asked for before the
// call runs no gh at all.
TEST_CASE("github::gh_service::tests::a_stop_ends_a_long_wait_or_a_stalled_run_promptly") {
  const std::string fields = R"({"data":{"node":{"fields":{"nodes":[]}}}})";
  // Asks for a 30 s wait; the stop must end that wait early.
  const auto throttled = answer({"query="}, 1,
                                included("HTTP/2.0 429 Too Many Requests", "Retry-After: 30\r\n", "{}"),
                                "gh: rate limited (HTTP 429)\n");
  Json stalled = ok({"query="}, fields);
  // A run that would take 30 s; the 60 s time limit below keeps the time limit from ending it
  // before the stop does.
  stalled["stall_ms"] = 30'000;
  for (const auto& [name, first] : {std::pair{std::string_view("a 30 s wait"), throttled},
                                    std::pair{std::string_view("a stalled run"), stalled}}) {
    CAPTURE(name);
    testing::GhStandIn stand_in;
    Options options;
    options.program = testing::stand_in_gh();
    options.token = std::string(TOKEN);
    options.environment = {{"INTEGRATIONS_FAKE_GH_SCENARIO",
                            stand_in.write(Json{{"token", std::string(TOKEN)},
                                                {"answers", Json::array({first, ok({"query="}, fields)})}})}};
    options.time_limit = 60s;
    // The call runs on the real clock and is stopped 300 ms after it starts; after_stop is how
    // long it took to end once the stop was asked for.
    const auto stopped =
        integrations::tests::call_stopped_after(std::chrono::milliseconds(300), [&](std::stop_token stop) {
          options.stop = std::move(stop);
          GhService service(options, net::system_clock());
          return service.field_id("PVT_x", "Status");
        });
    REQUIRE_ERROR(stopped.result, "a stopped call has no answer");
    CHECK(stopped.result.error().code == ErrorCode::Cancelled);
    CHECK(stopped.after_stop < std::chrono::milliseconds(200));
    // No run after the stop: the first one only, or none where starting a
    // program is slow enough (Wine) for the stop to end it before it logged.
    CHECK(stand_in.calls().size() <= 1);
  }
  testing::GhStandIn stand_in;
  Options options;
  options.program = testing::stand_in_gh();
  options.environment = {{"INTEGRATIONS_FAKE_GH_SCENARIO", stand_in.write(Json{{"answers", Json::array()}})}};
  std::stop_source already;
  already.request_stop();
  options.stop = already.get_token();
  GhService service(options, net::system_clock());
  const auto none = service.field_id("PVT_x", "Status");
  REQUIRE_ERROR(none, "a call stopped before it starts does nothing");
  CHECK(none.error().code == ErrorCode::Cancelled);
  CHECK(stand_in.calls().empty());
}

}  // namespace integrations::github::gh_service::tests
