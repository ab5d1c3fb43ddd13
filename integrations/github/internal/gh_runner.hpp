// gh as the sending layer's transport, and GitHub's reading of its answers.
//
//   GhTransport gh({.program = "gh", .token = token});   // the token reaches gh as GH_TOKEN
//   net::Request issue{.method = net::Method::Patch, .url = "repos/octo/app/issues/7",
//                      .body = R"({"body":"..."})"};
//   auto answer = gh.send(issue);                        // one run of `gh api --include`
//   net::Request board = graphql_request(project_documents::PROJECT_ITEMS_QUERY,
//                                        {{"projectId", project_id}});
//   if (answer) {
//     Reading reading = read_answer(*answer);           // Success, Throttled, Forbidden, ...
//     if (reading.kind == net::OutcomeKind::Throttled) wait(throttle_wait(reading, now, 0));
//   }
//
// A request's url is gh's endpoint: a REST path relative to gh's API host
// ("repos/octo/app/issues/7") or "graphql", whose body is the GraphQL
// request ({"query": ..., "variables": {...}}). One send is one run of gh:
// waiting and trying again is the retry loop's (gh_service sends through it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "integrations/core/internal/platform.hpp"
#include "integrations/net/http.hpp"
#include "integrations/net/outcome.hpp"
#include "integrations/net/transport.hpp"

namespace integrations::github::gh_runner {

// The arguments after the program name for one GraphQL call:
//   api graphql --include -f query=<document> (-f|-F) <name>=<value> ...
// in the order of `request_body`'s variables. Texts (ids, cursors, titles)
// go to gh as raw fields (-f), which gh never interprets; integers and
// booleans as typed fields (-F) written by this library, so no value of the
// caller's can make gh read a file (-F treats "@name" as one). A body that
// is not a GraphQL request, or a variable of another kind (null, a fraction,
// a list, an object), is refused with the reason.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> graphql_arguments(
    std::string_view request_body);

// The GraphQL request of `document` with `variables`, in their order, for
// GhTransport: POST "graphql". A query is idempotent; a mutation is not.
struct GraphqlVariable {
  std::string name;
  // A text, an integer or a boolean (see graphql_arguments).
  nlohmann::ordered_json value;
};
[[nodiscard]] net::Request graphql_request(std::string_view document,
                                           const std::vector<GraphqlVariable>& variables);

// The HTTP methods of the REST calls: the sending layer's.
using net::Method;

// The arguments after the program name for one REST call:
//   api --include --method <METHOD> [--input -] -- <path>
// A request body is read by gh from its standard input ("--input -"), never
// given on the command line. The path comes after "--", so gh takes it as the
// endpoint even when it starts with "-"; building a path that addresses
// only what it should (percent-encoded segments) is the caller's.
[[nodiscard]] std::vector<std::string> rest_arguments(Method method, std::string_view path,
                                                      bool with_input);

// The HTTP answer that `gh api --include` printed in `printed` (the status
// line, the headers, an empty line, the body) as the sending layer's
// response, or absent when it does not start with an HTTP status line
// ("HTTP/<version> <3 digits>") followed by headers and an empty line. Lines
// may end with CR LF or LF.
[[nodiscard]] std::optional<net::Response> parse_included(std::string_view printed);

// What gh itself said about a run, added by GhTransport to every response
// (after removing any field of these names that the server sent): gh's exit
// status, and its standard error as one bounded line of valid text ("gh
// exited with status N" when it said nothing).
inline constexpr std::string_view GH_EXIT_STATUS_HEADER = "X-Gh-Exit-Status";
inline constexpr std::string_view GH_MESSAGE_HEADER = "X-Gh-Message";

// The response of a run of gh (`run`): the HTTP answer it printed, with
// gh's own word in the two headers above. gh's own verdict without an HTTP
// exchange (exit status 4, not logged in; "Bad credentials" without an
// answer) is a response of status 0 with those headers only. A run that
// printed no answer otherwise is a failure: ProtocolError, with gh's line
// (or "gh printed no HTTP answer") as its message.
[[nodiscard]] std::expected<net::Response, net::TransportFailure> response_of(
    const core::platform::RunOutput& run);

// GitHub's reading of one response of gh: the kind the retry loop acts on,
// a message for people, and what GitHub said about its limits and scopes.
//   Success       HTTP 2xx without GraphQL errors, gh content
//   Unauthorized  not logged in (gh's exit status 4), HTTP 401, "Bad credentials"
//   Forbidden     HTTP 403 that is not a rate limit, or a GraphQL error of
//                 type INSUFFICIENT_SCOPES (`needed_scope` names the scope)
//   NotFound      HTTP 404, or a GraphQL error of type NOT_FOUND
//   Throttled     a rate limit: GraphQL RATE_LIMITED; a 403 or 429 with
//                 x-ratelimit-remaining: 0 (the primary limit), with
//                 retry-after, or whose message names a secondary rate
//                 limit; any other 429
//   Unavailable   HTTP 5xx: worth trying again for a read
//   BadAnswer     GitHub refused the request otherwise (another status, a
//                 GraphQL error, a 2xx on which gh failed): `message` says
//                 what gh or GitHub said
struct Reading {
  net::OutcomeKind kind = net::OutcomeKind::BadAnswer;
  int status = 0;
  std::string message{};
  // Throttled only: the wait GitHub asked for (retry-after, in seconds), and
  // the moment the primary limit resets (x-ratelimit-reset, seconds since
  // 1970, given only when x-ratelimit-remaining is 0: on other answers the
  // header describes a limit that was not the cause).
  std::optional<std::chrono::seconds> retry_after{};
  std::optional<std::chrono::sys_seconds> reset_at{};
  // Forbidden only: the OAuth scope the request needs, when GitHub named it
  // ("read:project"); empty otherwise.
  std::string needed_scope{};

  friend bool operator==(const Reading&, const Reading&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Reading& reading);
};

// Reads a response of gh (response_of's form).
[[nodiscard]] Reading read_answer(const net::Response& answer);

// How long to wait before trying a throttled call again, as GitHub's rate
// limit documentation says: retry-after when given; else until the reset
// time of a spent primary limit (at least a second); else (a secondary
// limit without either header) at least a minute, doubling with each earlier
// attempt (attempt 0 is the first retry), at most 15 minutes.
[[nodiscard]] std::chrono::seconds throttle_wait(const Reading& reading,
                                                 std::chrono::sys_seconds now, int attempt);

// The scope a refusal names as the one it needs: the first of the list in
// GitHub's "requires one of the following scopes: ['read:project']", or
// the name in 'needs the "read:org" scope'; empty when none is named. Only
// scope-shaped names (letters, digits, ':', '_' and '-') are taken.
[[nodiscard]] std::string scope_named_in(std::string_view message);

// The variables every run of gh gets, and the names taken out of its
// environment, so that gh's presentation settings in the user's environment
// cannot change what it prints: colour off (NO_COLOR=1, CLICOLOR=0; the
// names CLICOLOR_FORCE and GH_FORCE_TTY, which force colour or terminal
// output into a pipe, are taken out), no pager (GH_PAGER=cat), no prompts
// (GH_PROMPT_DISABLED=1), no update notice (GH_NO_UPDATE_NOTIFIER=1), and
// no debug log on the standard error the error line is read from (GH_DEBUG
// and DEBUG taken out). `extra` comes first and the token, when given, as
// GH_TOKEN; a presentation setting in `extra` is overridden. Everything else
// of the user's environment (GH_HOST, GH_ENTERPRISE_TOKEN, GH_CONFIG_DIR,
// proxies, SSL_CERT_FILE, ...) reaches gh unchanged. Both systems' process
// runners apply the result the same way (RunRequest::environment and
// RunRequest::unset_environment).
struct GhEnvironment {
  std::vector<core::platform::EnvironmentVariable> set;
  std::vector<std::string> unset;

  friend bool operator==(const GhEnvironment&, const GhEnvironment&) = default;
};
[[nodiscard]] GhEnvironment gh_environment(
    std::span<const core::platform::EnvironmentVariable> extra,
    const std::optional<std::string>& token);

// gh as a transport: each send is one run of `gh api --include` for the
// request (REST or GraphQL, see above) in gh_environment's environment, with
// the request's body on gh's standard input for REST. The run may take the
// request's total_timeout and print up to `output_limit`; the request's
// cancel token ends it. Failures: gh not found or not startable
// (ConnectFailed: nothing was sent), too slow (TimedOut), printing too much
// (BodyTooLarge), its pipes failing or no answer printed (ProtocolError),
// stopped (Cancelled), a GraphQL request gh cannot carry (ConnectFailed).
// Safe to use from several threads at once.
class GhTransport final : public net::Transport {
 public:
  using Runner = std::function<std::expected<core::platform::RunOutput, core::platform::RunError>(
      const core::platform::RunRequest&)>;

  struct Options {
    // A name on the search path or an absolute path.
    std::string program = "gh";
    // Given to gh as GH_TOKEN, never as an argument.
    std::optional<std::string> token{};
    // Added to every run's environment (tests point the stand-in at its
    // scenario with it).
    std::vector<core::platform::EnvironmentVariable> environment{};
    std::size_t output_limit = std::size_t{64} << 20U;
    Runner run = &core::platform::run_and_capture;
  };

  explicit GhTransport(Options options);

  [[nodiscard]] std::expected<net::Response, net::TransportFailure> send(
      const net::Request& request) override;

  // The arguments and standard input of the run `request` would make; the
  // reason when gh cannot carry it.
  [[nodiscard]] static std::expected<std::pair<std::vector<std::string>, std::optional<std::string>>,
                                     std::string>
  command_of(const net::Request& request);

 private:
  Options options_;
};

}  // namespace integrations::github::gh_runner
