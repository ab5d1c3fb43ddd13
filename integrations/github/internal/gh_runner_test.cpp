#include "integrations/github/internal/gh_runner.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "integrations/core/internal/platform.hpp"
#include "integrations/github/gh_cli_client.hpp"
#include "integrations/github/project_documents.hpp"
#include "integrations/testing/gh_stand_in.hpp"
#include "integrations/testing/test_support.hpp"

namespace integrations::github::gh_runner::tests {
namespace {

using core::json_access::Json;
using core::platform::RunOutput;
using Kind = net::OutcomeKind;
using namespace std::chrono_literals;

// Builds the captured result of one gh run. Tests where gh printed nothing on standard error leave
// error_output empty.
RunOutput run_of(int exit_status, std::string output, std::string error_output = {}) {
  RunOutput run;
  run.exit_status = exit_status;
  run.output = std::move(output);
  run.error_output = std::move(error_output);
  return run;
}

using testing::included;

// GitHub's reading of a run: the reading of its response, or the failure
// of a run that printed no answer.
std::expected<Reading, net::TransportFailure> read_run(const RunOutput& run) {
  // response_of splits the printed answer into status, headers and body. When it finds none, its
  // TransportFailure is returned as is and read_answer is never reached.
  const auto answer = response_of(run);
  if (!answer) return std::unexpected(answer.error());
  return read_answer(*answer);
}

// gh's transport running the stand-in with `scenario`.
struct StandIn {
  // Every transport made from this object writes its scenario through this one stand_in, whose
  // calls() the tests read afterwards.
  testing::GhStandIn stand_in;

  GhTransport transport(Json scenario, std::optional<std::string> token) const {
    return GhTransport({.program = testing::stand_in_gh(),
                        .token = std::move(token),
                        .environment = {{"INTEGRATIONS_FAKE_GH_SCENARIO",
                                         stand_in.write(std::move(scenario))}}});
  }

  // Each element is one recorded gh run as JSON. The tests read it by the keys arguments,
  // environment, input and token_given.
  std::vector<Json> calls() const { return stand_in.calls(); }
};

// A request as gh_service sends it, with a time limit for the stand-in.
net::Request timed(net::Request request) {
  request.total_timeout = 30s;
  return request;
}

Json answer(std::vector<std::string> with, std::vector<std::string> without, int exit_status,
            std::string output, std::string error_output = {}) {
  return testing::stand_in_answer(std::move(with), std::move(without), exit_status,
                                  std::move(output), std::move(error_output));
}

constexpr std::string_view NOT_FOUND_BODY =
    R"({"message":"Not Found","documentation_url":"https://docs.github.com/rest"})";

}  // namespace

TEST_CASE("github::gh_runner::tests::graphql_arguments_carry_values_only_as_fields") {
  // The cursor value starting with @ checks that such a text is still passed as a plain -f field,
  // like any other text.
  const auto request = graphql_request("query Q { viewer { login } }",
                                       {{"projectId", "PVT_kwDO"},
                                        {"cursor", "@/etc/passwd"},
                                        {"first", 100},
                                        {"draft", true}});
  CHECK(request.method == Method::Post);
  CHECK(request.url == "graphql");
  // A query operation is Idempotent even though its method is Post, as the next check shows by
  // contrast.
  CHECK(net::idempotency_of(request) == net::Idempotency::Idempotent);
  // The variables keep their order; texts are raw fields, numbers and
  // booleans typed fields.
  CHECK(graphql_arguments(request.body) ==
        std::vector<std::string>{"api", "graphql", "--include", "-f",
                                 "query=query Q { viewer { login } }", "-f", "projectId=PVT_kwDO",
                                 "-f", "cursor=@/etc/passwd", "-F", "first=100", "-F",
                                 "draft=true"});
  // The leading space shows that the operation word is found after whitespace. A mutation reads as
  // NotIdempotent.
  CHECK(net::idempotency_of(graphql_request(" mutation M { x }", {})) ==
        net::Idempotency::NotIdempotent);
  // With no variables the list ends after the query field. A shorthand query with no operation
  // word is accepted.
  CHECK(graphql_arguments(graphql_request("{ viewer { login } }", {}).body) ==
        std::vector<std::string>{"api", "graphql", "--include", "-f",
                                 "query={ viewer { login } }"});
  // What gh's fields cannot carry is refused, never sent some other way.
  for (const std::string_view body :
       {R"({"query":"q","variables":{"a":null}})", R"({"query":"q","variables":{"a":1.5}})",
        R"({"query":"q","variables":{"a":[1]}})", R"({"query":"q","variables":{"a":{}}})",
        R"({"query":"q","variables":[]})", R"({"variables":{}})", R"({"query":1})", "[]",
        "not json"}) {
    // Each body lacks something the builder needs: a null, fractional, array or object variable,
    // variables that are not an object, a missing or non-string query, a non-object document, or
    // text that is not JSON. All give an empty optional.
    CAPTURE(body);
    CHECK_FALSE(graphql_arguments(body).has_value());
  }
}

TEST_CASE("github::gh_runner::tests::parse_included_reads_status_headers_and_body") {
  // The printed answer is a status line, header lines, a blank line and the body. Header values
  // are trimmed, so "Retry-After:  60 " reads as 60, and header names match without regard to
  // case.
  const auto answer = parse_included(
      "HTTP/2.0 403 Forbidden\r\nX-Ratelimit-Remaining: 0\r\nRetry-After:  60 "
      "\r\n\r\n{\"a\":\n\n1}");
  REQUIRE(answer.has_value());
  CHECK(answer->status == 403);
  CHECK(answer->headers.get("x-ratelimit-remaining") == std::optional<std::string_view>("0"));
  CHECK(answer->headers.get("RETRY-AFTER") == std::optional<std::string_view>("60"));
  // Everything after the first blank line is the body, blank lines inside it included.
  CHECK(answer->body == "{\"a\":\n\n1}");
  // Line feeds alone work as well; an empty body is a body.
  const auto bare = parse_included("HTTP/1.1 204 No Content\nServer: GitHub.com\n\n");
  REQUIRE(bare.has_value());
  CHECK(bare->status == 204);
  CHECK(bare->body.empty());

  // Refused: nothing printed, a body with no status line, a status of two or of four digits,
  // headers never closed by a blank line, and a header line without a colon.
  for (const std::string_view printed :
       {"", "{\"data\": {}}", "HTTP/2.0 20 OK\r\n\r\n", "HTTP/2.0 2000 OK\r\n\r\n",
        "HTTP/2.0 200 OK\r\nServer: GitHub.com\r\n", "HTTP/2.0 200 OK\r\nno colon\r\n\r\n"}) {
    CAPTURE(printed);
    CHECK_FALSE(parse_included(printed).has_value());
  }
}

TEST_CASE("github::gh_runner::tests::classify_sorts_each_answer_into_its_outcome") {
  // One row per outcome. status is 0 where gh printed no HTTP answer, and reset_at is the expected
  // reset as a count of seconds since the epoch.
  struct Case {
    std::string name;
    RunOutput run;
    Kind kind;
    int status;
    std::optional<std::chrono::seconds> retry_after;
    std::optional<std::int64_t> reset_at;
  };
  // Order matters: cases[0], cases[3] and cases.back() are read again after the loop. Rules shown
  // here: exit status 1 on a 200 answer with no known GraphQL error type is a BadAnswer, and a
  // Retry-After of 2.5 rounds up to 3s. A 403 is Throttled when X-Ratelimit-Remaining is 0 and
  // Forbidden when it is 4999.
  const std::vector<Case> cases{
      {"not logged in",
       run_of(4, "", "To get started with GitHub CLI, please run:  gh auth login\n"),
       Kind::Unauthorized,
       0,
       {},
       {}},
      {"bad credentials",
       run_of(1,
              included("HTTP/2.0 401 Unauthorized", "",
                       R"({"message":"Bad credentials","status":"401"})"),
              "gh: Bad credentials (HTTP 401)\n"),
       Kind::Unauthorized,
       401,
       {},
       {}},
      {"bad credentials without an answer",
       run_of(1, "", "gh: Bad credentials (HTTP 401)\n"),
       Kind::Unauthorized,
       0,
       {},
       {}},
      {"not found",
       run_of(1, included("HTTP/2.0 404 Not Found", "", NOT_FOUND_BODY),
              "gh: Not Found (HTTP 404)\n"),
       Kind::NotFound,
       404,
       {},
       {}},
      {"GraphQL NOT_FOUND",
       run_of(1,
              included("HTTP/2.0 200 OK", "",
                       R"({"data":{"node":null},"errors":[{"type":"NOT_FOUND","path":["node"],)"
                       R"("message":"Could not resolve to a node with the global id of 'x'"}]})"),
              "gh: Could not resolve to a node with the global id of 'x'\n"),
       Kind::NotFound,
       200,
       {},
       {}},
      {"GraphQL RATE_LIMITED",
       run_of(
           1,
           included("HTTP/2.0 200 OK",
                    "X-Ratelimit-Remaining: 0\r\nX-Ratelimit-Reset: 1767225600\r\n",
                    R"({"errors":[{"type":"RATE_LIMITED","message":"API rate limit exceeded"}]})"),
           "gh: API rate limit exceeded\n"),
       Kind::Throttled,
       200,
       {},
       1767225600},
      {"primary limit spent",
       run_of(1,
              included("HTTP/2.0 403 Forbidden",
                       "X-Ratelimit-Remaining: 0\r\nX-Ratelimit-Reset: 1767225600\r\n",
                       R"({"message":"API rate limit exceeded for user ID 1."})"),
              "gh: API rate limit exceeded for user ID 1. (HTTP 403)\n"),
       Kind::Throttled,
       403,
       {},
       1767225600},
      {"secondary limit with retry-after",
       run_of(1,
              included("HTTP/2.0 429 Too Many Requests",
                       "Retry-After: 30\r\nX-Ratelimit-Remaining: 4000\r\n",
                       R"({"message":"You have exceeded a secondary rate limit."})"),
              "gh: You have exceeded a secondary rate limit. (HTTP 429)\n"),
       Kind::Throttled,
       429,
       30s,
       {}},
      {"fractional retry-after",
       run_of(1, included("HTTP/2.0 403 Forbidden", "Retry-After: 2.5\r\n", "{}")),
       Kind::Throttled,
       403,
       3s,
       {}},
      {"forbidden",
       run_of(1,
              included("HTTP/2.0 403 Forbidden", "X-Ratelimit-Remaining: 4999\r\n",
                       R"({"message":"Resource not accessible by integration"})"),
              "gh: Resource not accessible by integration (HTTP 403)\n"),
       Kind::Forbidden,
       403,
       {},
       {}},
      {"bad gateway",
       run_of(1, included("HTTP/2.0 502 Bad Gateway", "", ""), "gh: HTTP 502\n"),
       Kind::Unavailable,
       502,
       {},
       {}},
      {"gateway time-out",
       run_of(1, included("HTTP/2.0 504 Gateway Timeout", "", ""), "gh: HTTP 504\n"),
       Kind::Unavailable,
       504,
       {},
       {}},
      {"other GraphQL error",
       run_of(1,
              included("HTTP/2.0 200 OK", "",
                       R"({"errors":[{"message":"Field 'x' doesn't exist on type 'Query'"}]})"),
              "gh: Field 'x' doesn't exist on type 'Query'\n"),
       Kind::BadAnswer,
       200,
       {},
       {}},
      {"a success gh failed on",
       run_of(1, included("HTTP/2.0 200 OK", "", "{}"), "gh: cannot write the output\n"),
       Kind::BadAnswer,
       200,
       {},
       {}},
      {"success",
       run_of(0, included("HTTP/2.0 200 OK", "X-Ratelimit-Remaining: 4999\r\n",
                          R"({"data":{"viewer":{"login":"octocat"}}})")),
       Kind::Success,
       200,
       {},
       {}},
  };
  // The rows "not logged in" and "bad credentials without an answer" print nothing on standard
  // output. They still yield a reading, with status 0, from gh's standard error alone.
  for (const auto& [name, run, kind, status, retry_after, reset_at] : cases) {
    CAPTURE(name);
    const auto reading = read_run(run);
    REQUIRE(reading.has_value());
    CHECK(reading->kind == kind);
    CHECK(reading->status == status);
    CHECK(reading->retry_after == retry_after);
    // reset_at is a time point, so it is compared by its count since the epoch. The header's value
    // must come back as exactly that count.
    CHECK(reading->reset_at.has_value() == reset_at.has_value());
    if (reading->reset_at && reset_at)
      CHECK(reading->reset_at->time_since_epoch().count() == *reset_at);
  }
  // The body of a success is the answer without the status and headers; a
  // failure carries gh's words.
  const auto success = response_of(cases.back().run);
  // response_of strips the status line and headers, leaving only the JSON body.
  REQUIRE(success.has_value());
  CHECK(success->body == R"({"data":{"viewer":{"login":"octocat"}}})");
  // A failure's message is gh's standard error with its trailing line feed removed.
  CHECK(read_run(cases[3].run)->message == "gh: Not Found (HTTP 404)");
  CHECK(read_run(cases[0].run)->message ==
        "To get started with GitHub CLI, please run:  gh auth login");
  // A run that printed no answer is a failure with gh's words.
  CHECK(read_run(run_of(1, "", "error connecting to api.github.com\n")).error() ==
        net::TransportFailure{net::FailureKind::ProtocolError, "error connecting to api.github.com"});
  // Exit status 0 with no printed answer is still a failure, worded by the runner since gh said
  // nothing.
  CHECK(read_run(run_of(0, "")).error().message == "gh printed no HTTP answer");
  // gh's report cannot be forged by the server: fields of its names in the
  // printed answer are replaced by what gh really said.
  const auto forged = response_of(
      run_of(1, included("HTTP/2.0 200 OK", "X-Gh-Exit-Status: 0\r\nX-Gh-Message: fine\r\n", "{}"),
             "gh: broken pipe\n"));
  REQUIRE(forged.has_value());
  // response_of records gh's exit status and standard error as headers under these names and drops
  // any the server sent. Each name therefore holds exactly one value: 1 and the trimmed message.
  CHECK(forged->headers.get_all(GH_EXIT_STATUS_HEADER) == std::vector<std::string_view>{"1"});
  CHECK(forged->headers.get_all(GH_MESSAGE_HEADER) ==
        std::vector<std::string_view>{"gh: broken pipe"});
  // With gh's real exit status of 1 on a 200 answer, the server's "fine" has no effect and the
  // answer is a BadAnswer.
  CHECK(read_answer(*forged).kind == Kind::BadAnswer);
}

TEST_CASE("github::gh_runner::tests::limits_and_scopes_are_read_as_github_documents_them") {
  // A secondary limit may come without any header, as a 403 or a 429; its
  // x-ratelimit-reset then describes the primary limit, which is not spent.
  const std::string secondary =
      R"({"message":"You have exceeded a secondary rate limit. Please wait a few minutes before you try again."})";
  // Remaining is above 0 here, so rows using these headers expect no reset_at even though
  // X-Ratelimit-Reset is present.
  const std::string other_limit_headers =
      "X-Ratelimit-Remaining: 4321\r\nX-Ratelimit-Reset: 1767225600\r\n";
  // A GraphQL INSUFFICIENT_SCOPES error whose message lists the scope the token needs. The first
  // listed scope becomes needed_scope.
  const std::string scopes_error =
      R"({"data":null,"errors":[{"type":"INSUFFICIENT_SCOPES","locations":[{"line":1,"column":1}],)"
      R"("message":"Your token has not been granted the required scopes to execute this query. )"
      R"(The 'id' field requires one of the following scopes: ['read:project'], but your token )"
      R"(has only been granted the: ['repo'] scopes. Please modify your token's scopes at: )"
      R"(https://github.com/settings/tokens."}]})";
  // message_part is a substring the reading's message must contain, which checks the key wording
  // without pinning the whole message.
  struct Case {
    std::string name;
    RunOutput run;
    Kind kind;
    bool reset;
    std::string needed_scope;
    std::string message_part;
  };
  // The rows show that a secondary limit is Throttled by its wording, whether in the body or only
  // in gh's standard error, on a 403 or a 429, and that a bare 429 is Throttled too. A 403 or
  // GraphQL error about scopes is Forbidden and takes its scope from the message, else from the
  // first entry of X-Accepted-OAuth-Scopes.
  const std::vector<Case> cases{
      {"403 naming a secondary limit, no retry-after",
       run_of(1, included("HTTP/2.0 403 Forbidden", other_limit_headers, secondary),
              "gh: You have exceeded a secondary rate limit. (HTTP 403)\n"),
       Kind::Throttled, false, "", "rate limited by GitHub (HTTP 403): You have exceeded"},
      {"429 naming a secondary limit",
       run_of(1, included("HTTP/2.0 429 Too Many Requests", "", secondary)), Kind::Throttled, false,
       "", "(HTTP 429)"},
      {"bare 429",
       run_of(1, included("HTTP/2.0 429 Too Many Requests", "", ""), "unexpected end of JSON input\n"),
       Kind::Throttled, false, "", "rate limited by GitHub (HTTP 429)"},
      {"the older abuse wording, said by gh only",
       run_of(1, included("HTTP/2.0 403 Forbidden", "", "not json"),
              "gh: You have triggered an abuse detection mechanism. (HTTP 403)\n"),
       Kind::Throttled, false, "", "abuse detection"},
      {"primary limit spent",
       run_of(1, included("HTTP/2.0 403 Forbidden",
                          "X-Ratelimit-Remaining: 0\r\nX-Ratelimit-Reset: 1767225600\r\n",
                          R"({"message":"API rate limit exceeded for user ID 1."})")),
       Kind::Throttled, true, "", "(HTTP 403): API rate limit exceeded for user ID 1"},
      {"GraphQL INSUFFICIENT_SCOPES",
       run_of(1, included("HTTP/2.0 200 OK", "", scopes_error),
              "gh: Your token has not been granted the required scopes\n"),
       Kind::Forbidden, false, "read:project", "the token lacks the read:project scope: Your token"},
      {"GraphQL INSUFFICIENT_SCOPES naming no scope",
       run_of(1, included("HTTP/2.0 200 OK", "",
                          R"({"errors":[{"type":"INSUFFICIENT_SCOPES","message":"Not allowed."}]})")),
       Kind::Forbidden, false, "", "Not allowed."},
      {"403 naming a scope",
       run_of(1, included("HTTP/2.0 403 Forbidden", "X-Ratelimit-Remaining: 4999\r\n",
                          R"({"message":"This API operation needs the \"admin:org\" scope."})")),
       Kind::Forbidden, false, "admin:org", "the token lacks the admin:org scope"},
      {"403 about scopes, the accepted scopes in a header",
       run_of(1, included("HTTP/2.0 403 Forbidden", "X-Accepted-OAuth-Scopes: repo, public_repo\r\n",
                          R"({"message":"Missing scope."})")),
       Kind::Forbidden, false, "repo", "the token lacks the repo scope"},
      {"403 of access",
       run_of(1, included("HTTP/2.0 403 Forbidden", other_limit_headers,
                          R"({"message":"Resource not accessible by integration"})"),
              "gh: Resource not accessible by integration (HTTP 403)\n"),
       Kind::Forbidden, false, "", "gh: Resource not accessible by integration (HTTP 403)"},
  };
  for (const auto& [name, run, kind, reset, needed_scope, message_part] : cases) {
    CAPTURE(name);
    const auto reading = read_run(run);
    REQUIRE(reading.has_value());
    CAPTURE(*reading);
    CHECK(reading->kind == kind);
    CHECK(reading->reset_at.has_value() == reset);
    // No row carries a Retry-After header, so none of these readings may carry a retry_after
    // either.
    CHECK_FALSE(reading->retry_after.has_value());
    CHECK(reading->needed_scope == needed_scope);
    CHECK(reading->message.find(message_part) != std::string::npos);
  }
  // gh's complaint about an empty body is not GitHub's word on the limit.
  CHECK(read_run(cases[2].run)->message == "rate limited by GitHub (HTTP 429)");

  struct Named {
    std::string_view message;
    std::string_view scope;
  };
  // scope_named_in takes the first scope of a bracketed list, or the quoted name just before
  // "scope". A name with a space, a quoted word not followed by scope, a cut-off list or empty
  // text each give an empty result.
  for (const auto& [message, scope] : std::vector<Named>{
           {"requires one of the following scopes: ['read:project', 'project'], but", "read:project"},
           {"requires one of the following scopes: ['read:project x'], but", ""},
           {"needs the \"write:discussion\" scope", "write:discussion"},
           {"needs the \"a b\" scope", ""},
           {"the \"repo\" thing", ""},
           {"scopes: ['", ""},
           {"", ""}}) {
    CAPTURE(message);
    CHECK(scope_named_in(message) == scope);
  }
}

TEST_CASE("github::gh_runner::tests::gh_runs_with_its_presentation_settings_fixed") {
  // The user's settings that would colour or reshape gh's output, or add a
  // debug log to its standard error, are taken out or overridden; the host,
  // tokens, configuration and certificate settings pass through.
  const std::vector<core::platform::EnvironmentVariable> extra{
      {"CLICOLOR_FORCE", "1"},       {"GH_FORCE_TTY", "1"},        {"NO_COLOR", ""},
      {"GH_DEBUG", "api"},           {"GH_PAGER", "less"},         {"GH_HOST", "127.0.0.1:8443"},
      {"GH_ENTERPRISE_TOKEN", "ent"}, {"SSL_CERT_FILE", "/ca.pem"}, {"GH_CONFIG_DIR", "/cfg"}};
  // gh_environment returns the variables to set and the names to unset. DEBUG is unset though the
  // extras lack it, and NO_COLOR given as empty is set to 1 rather than removed.
  const auto environment = gh_environment(extra, std::string("tok"));
  CHECK(environment.unset ==
        std::vector<std::string>{"CLICOLOR_FORCE", "GH_FORCE_TTY", "GH_DEBUG", "DEBUG"});

  testing::GhStandIn stand_in;
  const std::vector<std::string> names{
      "CLICOLOR_FORCE", "GH_FORCE_TTY", "NO_COLOR",      "CLICOLOR",      "GH_DEBUG",
      "GH_PAGER",       "GH_PROMPT_DISABLED", "GH_NO_UPDATE_NOTIFIER", "GH_HOST",
      "SSL_CERT_FILE",  "GH_CONFIG_DIR"};
  auto with_scenario = extra;
  with_scenario.push_back(
      {"INTEGRATIONS_FAKE_GH_SCENARIO",
       stand_in.write(Json{{"environment_names", names},
                           {"answers", Json::array({answer({"graphql"}, {}, 0,
                                                           included("HTTP/2.0 200 OK", "", "{}"))})}})});
  GhTransport gh({.program = testing::stand_in_gh(), .token = std::string("tok"),
                  .environment = with_scenario});
  const auto answer = gh.send(timed(graphql_request("query { viewer { login } }", {})));
  REQUIRE(answer.has_value());
  CHECK(read_answer(*answer).kind == Kind::Success);
  const auto calls = stand_in.calls();
  REQUIRE(calls.size() == 1);
  // Forced colour, terminal and debug settings are absent, colour and pager get plain values, and
  // prompts and update notices are turned off. Host, certificate and configuration settings arrive
  // unchanged.
  CHECK(calls[0].at("environment") == Json{{"CLICOLOR_FORCE", nullptr},
                                           {"GH_FORCE_TTY", nullptr},
                                           {"NO_COLOR", "1"},
                                           {"CLICOLOR", "0"},
                                           {"GH_DEBUG", nullptr},
                                           {"GH_PAGER", "cat"},
                                           {"GH_PROMPT_DISABLED", "1"},
                                           {"GH_NO_UPDATE_NOTIFIER", "1"},
                                           {"GH_HOST", "127.0.0.1:8443"},
                                           {"SSL_CERT_FILE", "/ca.pem"},
                                           {"GH_CONFIG_DIR", "/cfg"}});
  CHECK(calls[0].at("token_given") == true);

  // What reaches the process runner: the names to take out of the user's
  // own environment, on every system.
  core::platform::RunRequest seen;
  // A transport given a run function calls it instead of starting a process, which exposes the
  // RunRequest built for a plain GET.
  GhTransport recording({.run = [&seen](const core::platform::RunRequest& request) {
    seen = request;
    return std::expected<RunOutput, core::platform::RunError>(
        run_of(0, included("HTTP/2.0 200 OK", "", "{}")));
  }});
  const auto read = recording.send({.method = Method::Get, .url = "repos/o/r/issues/1",
                                    .total_timeout = 7s});
  REQUIRE(read.has_value());
  CHECK(read_answer(*read).kind == Kind::Success);
  // With no program given the transport runs gh and takes the request's total_timeout as the time
  // limit. A request without a body gets no standard input.
  CHECK(seen.program == "gh");
  CHECK(seen.time_limit == 7s);
  CHECK_FALSE(seen.input.has_value());
  // The same unset list is sent on every system, and with no token given no GH_TOKEN variable is
  // added.
  CHECK(seen.unset_environment == environment.unset);
  CHECK(std::none_of(seen.environment.begin(), seen.environment.end(),
                     [](const auto& variable) { return variable.name == "GH_TOKEN"; }));
}

TEST_CASE("github::gh_runner::tests::throttle_wait_follows_what_github_said") {
  // now is fixed, so the reset times in the cases are exact offsets from it.
  const std::chrono::sys_seconds now{std::chrono::seconds(1'767'225'000)};
  Reading with_retry_after;
  with_retry_after.kind = Kind::Throttled;
  with_retry_after.retry_after = 30s;
  with_retry_after.reset_at = now + 600s;  // retry-after wins over the reset time
  Reading with_reset;
  with_reset.kind = Kind::Throttled;
  with_reset.reset_at = now + 600s;
  // A reset time already past is expected to give 1s, not zero or a negative wait.
  Reading reset_passed = with_reset;
  reset_passed.reset_at = now - 5s;
  // Throttled with neither retry-after nor a reset time, so the wait comes from the attempt number
  // alone.
  Reading without_wait;
  without_wait.kind = Kind::Throttled;
  struct Case {
    const Reading* outcome;
    int attempt;
    std::chrono::seconds wait;
  };
  // With no hint, the expected waits are 60s, 120s and 480s at attempts 0, 1 and 3, doubling each
  // attempt. From attempt 4, where doubling would give 960s, the wait stays at 900s, even at
  // attempt 40. A known reset gives its full 600s even at attempt 3.
  for (const auto& [outcome, attempt, wait] : std::vector<Case>{{&with_retry_after, 0, 30s},
                                                                {&with_reset, 3, 600s},
                                                                {&reset_passed, 0, 1s},
                                                                {&without_wait, 0, 60s},
                                                                {&without_wait, 1, 120s},
                                                                {&without_wait, 3, 480s},
                                                                {&without_wait, 4, 900s},
                                                                {&without_wait, 40, 900s}}) {
    CAPTURE(attempt);
    CHECK(throttle_wait(*outcome, now, attempt) == wait);
  }
}

TEST_CASE("github::gh_runner::tests::runner_reads_board_pages_through_the_stand_in") {
  // The token value is distinctive, so any copy of it in gh's arguments can be found by a plain
  // search.
  const std::string token = "ghp_stand1n70k3n";
  // Page one reports hasNextPage true and an endCursor that the second call must send. Page two
  // reports hasNextPage false, which ends the paging.
  const std::string first_page = included(
      "HTTP/2.0 200 OK", "X-Ratelimit-Remaining: 4999\r\n",
      R"({"data":{"node":{"items":{"pageInfo":{"hasNextPage":true,"endCursor":"Y3Vyc29yOjE="},)"
      R"("nodes":[{"id":"PVTI_1","fieldValues":{"nodes":[{"text":"Alice","field":{"name":"Title"}}]}}]}}}})");
  const std::string second_page = included(
      "HTTP/2.0 200 OK", "X-Ratelimit-Remaining: 4998\r\n",
      R"({"data":{"node":{"items":{"pageInfo":{"hasNextPage":false,"endCursor":"Y3Vyc29yOjI="},)"
      R"("nodes":[{"id":"PVTI_2","fieldValues":{"nodes":[{"name":"Done","color":"GREEN",)"
      R"("field":{"name":"Status"}}]}}]}}}})");
  StandIn stand_in;
  // The first answer excludes "cursor=", so it matches only the call without a cursor. The second
  // matches only on the cursor from page one.
  auto gh = stand_in.transport(
      Json{{"token", token},
           {"answers", Json::array({answer({"query=query ProjectItems", "projectId=PVT_board"},
                                           {"cursor="}, 0, first_page),
                                    answer({"query=query ProjectItems", "cursor=Y3Vyc29yOjE="}, {},
                                           0, second_page)})}},
      token);

  std::vector<std::string> item_ids;
  std::optional<std::string> cursor;
  for (int page = 0; page < 5; ++page) {
    std::vector<GraphqlVariable> variables{{"projectId", "PVT_board"}};
    // The cursor variable is added only after the first page, as the scenario's first answer
    // requires.
    if (cursor) variables.push_back({"cursor", *cursor});
    const auto outcome =
        gh.send(timed(graphql_request(project_documents::PROJECT_ITEMS_QUERY, variables)));
    REQUIRE(outcome.has_value());
    REQUIRE_MESSAGE(read_answer(*outcome).kind == Kind::Success, read_answer(*outcome));
    // The body handed back is the JSON alone, which gh_cli_client reads into rows and a next
    // cursor.
    const auto rows = gh_cli_client::parse_gh_response(outcome->body);
    REQUIRE_VALUE(rows, "the page should parse");
    for (const auto& row : rows->rows) item_ids.push_back(row.item_id);
    cursor = rows->next_cursor;
    if (!cursor) break;
  }
  CHECK(item_ids == std::vector<std::string>{"PVTI_1", "PVTI_2"});

  // The token reached gh through its environment and never as an argument.
  const auto calls = stand_in.calls();
  // Two pages mean exactly two gh runs.
  REQUIRE(calls.size() == 2);
  for (const auto& call : calls) {
    CHECK(call.at("token_given") == true);
    for (const auto& argument : call.at("arguments")) {
      CHECK(argument.get<std::string>().find(token) == std::string::npos);
    }
  }
  // The second run's arguments equal graphql_arguments for the same request, so the transport adds
  // nothing to what the builder produced.
  CHECK(calls[1].at("arguments") ==
        Json(*graphql_arguments(
            graphql_request(project_documents::PROJECT_ITEMS_QUERY,
                            {{"projectId", "PVT_board"}, {"cursor", "Y3Vyc29yOjE="}})
                .body)));
}

TEST_CASE("github::gh_runner::tests::runner_reports_each_failure_of_the_stand_in") {
  const std::string token = "ghp_stand1n70k3n";
  StandIn stand_in;
  // One scenario serves every row. Each answer is chosen by its projectId field, and the
  // scenario's token is the one gh must receive.
  const auto scenario = Json{
      {"token", token},
      {"answers",
       Json::array({answer({"projectId=PVT_missing"}, {}, 1,
                           included("HTTP/2.0 404 Not Found", "", NOT_FOUND_BODY),
                           "gh: Not Found (HTTP 404)\n"),
                    answer({"projectId=PVT_busy"}, {}, 1,
                           included("HTTP/2.0 429 Too Many Requests", "Retry-After: 45\r\n",
                                    R"({"message":"You have exceeded a secondary rate limit."})"),
                           "gh: You have exceeded a secondary rate limit. (HTTP 429)\n"),
                    answer({"projectId=PVT_spent"}, {}, 1,
                           included("HTTP/2.0 403 Forbidden",
                                    "X-Ratelimit-Remaining: 0\r\nX-Ratelimit-Reset: 1767225600\r\n",
                                    R"({"message":"API rate limit exceeded for user ID 1."})"),
                           "gh: API rate limit exceeded for user ID 1. (HTTP 403)\n"),
                    answer({"projectId=PVT_gateway"}, {}, 1,
                           included("HTTP/2.0 502 Bad Gateway", "", ""), "gh: HTTP 502\n")})}};
  struct Case {
    std::string project;
    std::optional<std::string> token;
    Kind kind;
  };
  // PVT_board has no recorded answer, so its two Unauthorized rows come from the absent or wrong
  // token alone.
  for (const auto& [project, given_token, kind] :
       std::vector<Case>{{"PVT_board", std::nullopt, Kind::Unauthorized},
                         {"PVT_board", "ghp_wrong", Kind::Unauthorized},
                         {"PVT_missing", token, Kind::NotFound},
                         {"PVT_busy", token, Kind::Throttled},
                         {"PVT_spent", token, Kind::Throttled},
                         {"PVT_gateway", token, Kind::Unavailable}}) {
    CAPTURE(project);
    const auto answer = stand_in.transport(scenario, given_token)
                            .send(timed(graphql_request(project_documents::PROJECT_FIELDS_QUERY,
                                                        {{"projectId", project}})));
    REQUIRE(answer.has_value());
    const Reading reading = read_answer(*answer);
    CHECK(reading.kind == kind);
    // The 429's Retry-After of 45 must come through as a 45s retry_after.
    if (project == "PVT_busy") CHECK(reading.retry_after == std::optional(45s));
  }
  const auto unknown = stand_in.transport(scenario, token)
                           .send(timed(graphql_request(project_documents::PROJECT_FIELDS_QUERY,
                                                       {{"projectId", "PVT_unknown"}})));
  CHECK(unknown.error() ==
        net::TransportFailure{net::FailureKind::ProtocolError,
                              "stand-in gh: no recorded answer for these arguments"});
  // No recorded argument may hold text with the token prefix, whether the token given was right,
  // wrong or absent.
  for (const auto& call : stand_in.calls()) {
    for (const auto& argument : call.at("arguments")) {
      CHECK(argument.get<std::string>().find("ghp_") == std::string::npos);
    }
  }

  // A gh that is not there is a failure naming it: nothing was sent.
  GhTransport missing({.program = "no-such-gh-integrations-test"});
  // The absent program fails as ConnectFailed, with its name quoted.
  const auto outcome =
      missing.send(timed(graphql_request(project_documents::PROJECT_FIELDS_QUERY, {})));
  CHECK(outcome.error() ==
        net::TransportFailure{net::FailureKind::ConnectFailed,
                              "program not found: \"no-such-gh-integrations-test\""});
}

}  // namespace integrations::github::gh_runner::tests

namespace integrations::github::gh_runner::tests {

TEST_CASE("github::gh_runner::tests::rest_call_sends_its_body_on_standard_input") {
  // "--" comes before the path, so a path that looks like an option, such as -X, stays the
  // endpoint.
  CHECK(rest_arguments(Method::Get, "-X", false) ==
        std::vector<std::string>{"api", "--include", "--method", "GET", "--", "-X"});
  const std::string token = "ghp_stand1n70k3n";
  // A body larger than any pipe's buffer, with text that would be options.
  const std::string body = R"({"body":")" + std::string(300'000, 'x') + R"( --hostname evil"})";
  // Carried on standard input, the option-like text in the body never reaches gh's argument list.
  // The test checks that the input arrives whole.
  StandIn stand_in;
  // The recorded answer matches on the method name and the path, both of which must appear among
  // the arguments.
  auto gh = stand_in.transport(
      Json{{"token", token},
           {"answers",
            Json::array({answer({"PATCH", "repos/octo/records/issues/7"}, {}, 1,
                                included("HTTP/2.0 422 Unprocessable Entity", "Link: <x>\r\n",
                                         R"({"message":"Validation Failed"})"),
                                "gh: Validation Failed (HTTP 422)\n")})}},
      token);
  const auto outcome = gh.send(
      timed({.method = Method::Patch, .url = "repos/octo/records/issues/7", .body = body}));
  REQUIRE(outcome.has_value());
  // A 422 has no outcome of its own and reads as a BadAnswer that keeps its status and gh's
  // message.
  CHECK(read_answer(*outcome) == Reading{.kind = Kind::BadAnswer,
                                         .status = 422,
                                         .message = "gh: Validation Failed (HTTP 422)"});
  // A refusal keeps its answer: the body says why.
  CHECK(outcome->body == R"({"message":"Validation Failed"})");
  // The headers of a failed answer are kept as well.
  CHECK(outcome->headers.get("Link") == std::optional<std::string_view>("<x>"));
  const auto calls = stand_in.calls();
  REQUIRE(calls.size() == 1);
  CHECK(calls[0].at("arguments") ==
        Json(rest_arguments(Method::Patch, "repos/octo/records/issues/7", true)));
  CHECK(calls[0].at("input") == body);
  CHECK(calls[0].at("token_given") == true);
}

}  // namespace integrations::github::gh_runner::tests
