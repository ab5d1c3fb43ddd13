// Running `gh api` and reading what it prints: the arguments of one GraphQL
// call, the HTTP answer that `gh api --include` prints, and the outcome of a
// call sorted into the kinds a caller acts on.
//
//   GhRunner runner("gh", token);   // the token reaches gh as GH_TOKEN, never as an argument
//   auto outcome = runner.graphql(project_documents::PROJECT_ITEMS_QUERY,
//                                 {GraphqlVariable::text("projectId", project_id)});
//   if (outcome.kind == GhOutcome::Kind::Success) parse_gh_response(outcome.body);
//   else if (outcome.kind == GhOutcome::Kind::Throttled)
//     wait(throttle_wait(outcome, now, attempt));
//
//   auto issue = runner.rest(Method::Patch, "repos/octo/app/issues/7", R"({"body":"..."})");
//
// One call is one run of `gh`: waiting and trying again is the caller's
// (gh_service does it).
#pragma once

#include <chrono>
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

#include "integrations/core/internal/platform.hpp"
#include "integrations/github/project_client.hpp"
#include "integrations/net/http.hpp"

namespace integrations::github::gh_runner {

// One variable of a GraphQL call. Texts (ids, cursors, titles) go to gh as
// raw fields (-f), which gh never interprets; integers and booleans as typed
// fields (-F) written by this library, so no value of the caller's can make
// gh read a file (-F treats "@name" as one).
class GraphqlVariable {
 public:
  [[nodiscard]] static GraphqlVariable text(std::string name, std::string value) {
    return GraphqlVariable(std::move(name), std::move(value), false);
  }
  [[nodiscard]] static GraphqlVariable integer(std::string name, std::int64_t value) {
    return GraphqlVariable(std::move(name), std::to_string(value), true);
  }
  [[nodiscard]] static GraphqlVariable boolean(std::string name, bool value) {
    return GraphqlVariable(std::move(name), value ? "true" : "false", true);
  }

  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] const std::string& value() const noexcept { return value_; }
  [[nodiscard]] bool typed() const noexcept { return typed_; }

  friend bool operator==(const GraphqlVariable&, const GraphqlVariable&) = default;

 private:
  GraphqlVariable(std::string name, std::string value, bool typed)
      : name_(std::move(name)), value_(std::move(value)), typed_(typed) {}

  std::string name_;
  std::string value_;
  bool typed_ = false;
};

// The arguments after the program name for one GraphQL call:
//   api graphql --include -f query=<document> (-f|-F) <name>=<value> ...
[[nodiscard]] std::vector<std::string> graphql_arguments(
    std::string_view document, std::span<const GraphqlVariable> variables);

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

// What one run of `gh` came to.
struct GhOutcome {
  enum class Kind {
    Success,       // HTTP 2xx without GraphQL errors: `body` holds the answer
    Unauthorized,  // not logged in (gh's exit status 4), HTTP 401, "Bad credentials"
    Forbidden,     // HTTP 403 that is not a rate limit, or a GraphQL error of
                   // type INSUFFICIENT_SCOPES (`needed_scope` names the scope)
    NotFound,      // HTTP 404, or a GraphQL error of type NOT_FOUND
    Throttled,     // a rate limit: GraphQL RATE_LIMITED; a 403 or 429 with
                   // x-ratelimit-remaining: 0 (the primary limit), with
                   // retry-after, or whose message names a secondary rate
                   // limit; any other 429
    Unavailable,   // HTTP 5xx: worth trying again for a read
    Failed,        // anything else: `message` says what gh said
  };
  Kind kind = Kind::Failed;
  int status = 0;  // the HTTP status when gh printed one
  // The answer's body and headers whenever gh printed an answer, a failure's
  // included (a refusal's body says why).
  std::string body;
  net::Headers headers;
  std::string message;
  // Throttled only: the wait GitHub asked for (retry-after, in seconds), and
  // the moment the primary limit resets (x-ratelimit-reset, seconds since
  // 1970, given only when x-ratelimit-remaining is 0: on other answers the
  // header describes a limit that was not the cause).
  std::optional<std::chrono::seconds> retry_after;
  std::optional<std::chrono::sys_seconds> reset_at;
  // Why the run of gh did not end by itself (it could not start, ran too
  // long, printed too much); absent when gh exited on its own.
  std::optional<core::platform::RunError::Kind> run_error{};
  // Forbidden only: the OAuth scope the request needs, when GitHub named it
  // ("read:project"); empty otherwise.
  std::string needed_scope;

  friend bool operator==(const GhOutcome&, const GhOutcome&) = default;
  friend std::ostream& operator<<(std::ostream& out, const GhOutcome& outcome);
};

// Sorts a finished run of `gh api --include` into its outcome.
[[nodiscard]] GhOutcome classify(const core::platform::RunOutput& run);

// How long to wait before trying a throttled call again, as GitHub's rate
// limit documentation says: retry-after when given; else until the reset
// time of a spent primary limit (at least a second); else (a secondary
// limit without either header) at least a minute, doubling with each earlier
// attempt (attempt 0 is the first retry), at most 15 minutes.
[[nodiscard]] std::chrono::seconds throttle_wait(const GhOutcome& outcome,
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

// The project client's error for an outcome that is not a success:
// Unauthorized, NotFound, or Transport with a message (never a secret).
[[nodiscard]] project_client::ProjectClientError to_project_error(const GhOutcome& outcome);

class GhRunner {
 public:
  using Runner = std::function<std::expected<core::platform::RunOutput, core::platform::RunError>(
      const core::platform::RunRequest&)>;

  // Runs `program` (a name on the search path or an absolute path) with
  // `token`, when given, in GH_TOKEN. `extra_environment` is added for every
  // run as well (tests point the stand-in at its scenario with it).
  explicit GhRunner(std::string program, std::optional<std::string> token = std::nullopt,
                    std::vector<core::platform::EnvironmentVariable> extra_environment = {},
                    Runner run = &core::platform::run_and_capture);

  // One GraphQL call. A `gh` that cannot be run, runs too long or prints
  // too much is a Failed outcome saying so.
  [[nodiscard]] GhOutcome graphql(std::string_view document,
                                  std::span<const GraphqlVariable> variables) const;

  // One REST call of `method` on `path` (relative to gh's API host, such as
  // "repos/octo/app/issues/7"); `body`, when given, goes to gh's standard
  // input.
  [[nodiscard]] GhOutcome rest(Method method, std::string_view path,
                               std::optional<std::string> body = std::nullopt) const;

  // The time one run of gh may take, and the most it may print.
  std::chrono::milliseconds time_limit{std::chrono::minutes(2)};
  std::size_t output_limit = std::size_t{64} << 20U;
  // A stop requested here ends a run of gh going on (with what it started).
  std::stop_token stop{};

 private:
  std::string program_;
  std::optional<std::string> token_;
  std::vector<core::platform::EnvironmentVariable> extra_environment_;
  Runner run_;

  [[nodiscard]] GhOutcome run(std::vector<std::string> arguments,
                              std::optional<std::string> input) const;
};

}  // namespace integrations::github::gh_runner
