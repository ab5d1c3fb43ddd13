#include "integrations/github/internal/gh_runner.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "integrations/core/internal/fast_json.hpp"
#include "integrations/core/json_access.hpp"
#include "integrations/core/text.hpp"
#include "integrations/net/outcome.hpp"

namespace integrations::github::gh_runner {
namespace {

namespace json = core::json_access;
using core::platform::EnvironmentVariable;
using core::platform::RunOutput;
using core::platform::RunRequest;

constexpr std::size_t MESSAGE_LIMIT = 500;

std::optional<std::int64_t> whole_number(std::string_view text) {
  text = core::text::trim_white_space(text);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Retry-After in seconds; a fractional value ("2.5") is rounded up.
std::optional<std::chrono::seconds> retry_after_seconds(std::string_view text) {
  const auto wait = net::parse_seconds(text);
  if (!wait) return std::nullopt;
  return std::chrono::ceil<std::chrono::seconds>(*wait);
}

// What gh said on standard error, cleaned to one bounded line of valid text.
std::string gh_message(const RunOutput& run) {
  std::string message = core::text::valid_utf8(core::text::trim_white_space(run.error_output));
  std::replace(message.begin(), message.end(), '\n', ' ');
  std::erase(message, '\r');
  // Appended in place: GCC 12 misreads a concatenation of temporaries here
  // as out of bounds (-Warray-bounds).
  if (message.size() > MESSAGE_LIMIT) {
    message.resize(MESSAGE_LIMIT);
    message.append("...");
  }
  if (message.empty()) message.append("gh exited with status ").append(std::to_string(run.exit_status));
  return message;
}

GhOutcome outcome_of(GhOutcome::Kind kind, int status, std::string message = {}) {
  GhOutcome outcome;
  outcome.kind = kind;
  outcome.status = status;
  outcome.message = std::move(message);
  return outcome;
}

bool primary_limit_spent(const net::Response& answer) {
  const auto remaining = answer.headers.get("x-ratelimit-remaining");
  return remaining && whole_number(*remaining) == 0;
}

// `text` cut to MESSAGE_LIMIT bytes of valid text on one line.
std::string one_line(std::string_view text) {
  std::string line(text.substr(0, MESSAGE_LIMIT));
  std::replace(line.begin(), line.end(), '\n', ' ');
  std::erase(line, '\r');
  line = core::text::valid_utf8(core::text::trim_white_space(line));
  if (text.size() > MESSAGE_LIMIT) line.append("...");
  return line;
}

// The throttled outcome with the waits the answer's headers give: the
// reset time only when the primary limit is the one spent.
GhOutcome throttled(const net::Response& answer, std::string_view github_message) {
  std::string message = "rate limited by GitHub";
  if (answer.status != 200) message.append(" (HTTP ").append(std::to_string(answer.status)).append(")");
  std::string words = one_line(github_message);
  while (words.ends_with('.')) words.pop_back();  // the wait or reset time may follow
  if (!words.empty()) message.append(": ").append(words);
  GhOutcome outcome = outcome_of(GhOutcome::Kind::Throttled, answer.status, std::move(message));
  if (const auto value = answer.headers.get("retry-after"))
    outcome.retry_after = retry_after_seconds(*value);
  if (const auto value = answer.headers.get("x-ratelimit-reset"); value && primary_limit_spent(answer)) {
    if (const auto reset = whole_number(*value); reset && *reset > 0) {
      outcome.reset_at = std::chrono::sys_seconds(std::chrono::seconds(*reset));
    }
  }
  return outcome;
}

std::string lowercase(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](char character) {
    return character >= 'A' && character <= 'Z' ? static_cast<char>(character - 'A' + 'a')
                                                : character;
  });
  return lowered;
}

// GitHub's words for a secondary rate limit (and their older form).
bool names_secondary_limit(std::string_view text) {
  const std::string lowered = lowercase(text);
  return lowered.find("secondary rate limit") != std::string::npos ||
         lowered.find("abuse detection") != std::string::npos;
}

// The "message" of a REST refusal's body; empty when it has none.
std::string body_message(core::json_access::ReceivedText body) {
  return core::fast_json::read(
      body,
      [](auto root) -> std::string {
        return std::string(json::text(json::member(root, "message")).value_or(""));
      },
      [](std::string) { return std::string(); });
}

// The forbidden outcome; when GitHub's message names the scope the request
// needs (or, for a message about scopes, the x-accepted-oauth-scopes header
// does), it says so.
GhOutcome forbidden(const RunOutput& run, const net::Response& answer,
                    std::string_view github_message) {
  std::string scope = scope_named_in(github_message);
  if (scope.empty() && lowercase(github_message).find("scope") != std::string::npos) {
    if (const auto accepted = answer.headers.get("x-accepted-oauth-scopes")) {
      const auto first = core::text::split_trimmed(*accepted, ',');
      if (!first.empty()) scope = scope_named_in("['" + std::string(first.front()) + "']");
    }
  }
  if (scope.empty()) return outcome_of(GhOutcome::Kind::Forbidden, answer.status, gh_message(run));
  GhOutcome outcome = outcome_of(GhOutcome::Kind::Forbidden, answer.status,
                                 "the token lacks the " + scope + " scope: " +
                                     one_line(github_message));
  outcome.needed_scope = std::move(scope);
  return outcome;
}

// The type of the first GraphQL error in `body`, and its message; absent
// when the body holds no errors.
// The body is read on the fast reader: every answer passes here, a board's
// pages included.
std::optional<std::pair<std::string, std::string>> first_graphql_error(
    core::json_access::ReceivedText body) {
  using Found = std::optional<std::pair<std::string, std::string>>;
  return core::fast_json::read(
      body,
      [](auto root) -> Found {
        const auto errors = json::array(json::member(root, "errors"));
        if (!errors) return std::nullopt;
        for (const auto& entry : *errors) {
          const auto first = json::view_of(entry);
          return std::pair{std::string(json::text(json::member(first, "type")).value_or("")),
                           std::string(json::text(json::member(first, "message")).value_or(""))};
        }
        return std::nullopt;  // an empty list
      },
      [](std::string) -> Found { return std::nullopt; });
}

}  // namespace

std::vector<std::string> graphql_arguments(std::string_view document,
                                           std::span<const GraphqlVariable> variables) {
  std::vector<std::string> arguments{"api", "graphql", "--include", "-f",
                                     "query=" + std::string(document)};
  for (const auto& variable : variables) {
    arguments.emplace_back(variable.typed() ? "-F" : "-f");
    arguments.push_back(variable.name() + "=" + variable.value());
  }
  return arguments;
}


std::vector<std::string> rest_arguments(Method method, std::string_view path, bool with_input) {
  std::vector<std::string> arguments{"api", "--include", "--method", std::string(net::method_name(method))};
  if (with_input) {
    arguments.emplace_back("--input");
    arguments.emplace_back("-");
  }
  arguments.emplace_back("--");
  arguments.emplace_back(path);
  return arguments;
}

std::optional<net::Response> parse_included(std::string_view printed) {
  net::Response answer;
  std::size_t position = 0;
  // The next line without its line end; absent at the end of the text.
  const auto next_line = [&]() -> std::optional<std::string_view> {
    if (position >= printed.size()) return std::nullopt;
    auto end = printed.find('\n', position);
    if (end == std::string_view::npos) end = printed.size();
    std::string_view line = printed.substr(position, end - position);
    position = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  const auto status_line = next_line();
  if (!status_line || !status_line->starts_with("HTTP/")) return std::nullopt;
  const auto space = status_line->find(' ');
  if (space == std::string_view::npos || status_line->size() < space + 4) return std::nullopt;
  const auto code = status_line->substr(space + 1, 3);
  if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      (status_line->size() > space + 4 && (*status_line)[space + 4] != ' ')) {
    return std::nullopt;
  }
  answer.status = static_cast<int>(*whole_number(code));
  for (;;) {
    const auto line = next_line();
    if (!line) return std::nullopt;  // no empty line after the headers
    if (line->empty()) break;
    const auto colon = line->find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    answer.headers.add(std::string(line->substr(0, colon)),
                                std::string(core::text::trim_white_space(line->substr(colon + 1))));
  }
  answer.body = std::string(printed.substr(std::min(position, printed.size())));
  return answer;
}

namespace {

// The outcome of a run that printed `answer`, without its body and headers.
// Rate limits as GitHub documents them: a 403 or 429 is a rate limit when
// x-ratelimit-remaining is 0 (the primary limit), when it has retry-after,
// or when its message says it is a secondary rate limit; a 429 always is.
GhOutcome classify_answer(const RunOutput& run, const net::Response& answer) {
  using Kind = GhOutcome::Kind;
  const int status = answer.status;
  if (status == 401) return outcome_of(Kind::Unauthorized, status, gh_message(run));
  if (status == 403 || status == 429) {
    // GitHub's words are the body's message; gh's own line stands in when
    // the body has none and it names the limit (for a body gh could not
    // read, gh's line is about the reading, not the limit).
    std::string github_message = body_message(answer.body);
    const bool secondary =
        names_secondary_limit(github_message) || names_secondary_limit(run.error_output);
    if (status == 429 || primary_limit_spent(answer) || answer.headers.get("retry-after") ||
        secondary) {
      if (github_message.empty() && secondary) github_message = gh_message(run);
      return throttled(answer, github_message);
    }
    return forbidden(run, answer, github_message.empty() ? gh_message(run) : github_message);
  }
  if (status == 404) return outcome_of(Kind::NotFound, status, gh_message(run));
  if (status >= 500 && status <= 599) return outcome_of(Kind::Unavailable, status, gh_message(run));
  if (status < 200 || status > 299) return outcome_of(Kind::Failed, status, gh_message(run));
  // GraphQL reports its errors with status 200.
  if (const auto error = first_graphql_error(answer.body)) {
    if (error->first == "NOT_FOUND") return outcome_of(Kind::NotFound, status, error->second);
    if (error->first == "RATE_LIMITED") return throttled(answer, error->second);
    if (error->first == "INSUFFICIENT_SCOPES") {
      GhOutcome outcome = forbidden(run, answer, error->second);
      // The scope is not always named; the refusal is still one of scopes.
      if (outcome.needed_scope.empty()) outcome.message = one_line(error->second);
      return outcome;
    }
    return outcome_of(Kind::Failed, status,
                      core::text::valid_utf8(error->second.substr(0, MESSAGE_LIMIT)));
  }
  if (run.exit_status != 0) return outcome_of(Kind::Failed, status, gh_message(run));
  return outcome_of(Kind::Success, status);
}

}  // namespace

GhOutcome classify(const RunOutput& run) {
  using Kind = GhOutcome::Kind;
  // gh's own "not logged in" status; no request was made.
  if (run.exit_status == 4) return outcome_of(Kind::Unauthorized, 0, gh_message(run));
  auto answer = parse_included(run.output);
  if (!answer) {
    if (run.error_output.find("Bad credentials") != std::string::npos)
      return outcome_of(Kind::Unauthorized, 0, gh_message(run));
    return outcome_of(Kind::Failed, 0,
                      run.exit_status == 0 ? "gh printed no HTTP answer" : gh_message(run));
  }
  GhOutcome outcome = classify_answer(run, *answer);
  outcome.body = std::move(answer->body);
  outcome.headers = std::move(answer->headers);
  return outcome;
}

std::string scope_named_in(std::string_view message) {
  const auto scope_like = [](char character) {
    return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
           (character >= '0' && character <= '9') || character == ':' || character == '_' ||
           character == '-';
  };
  // The name running from `from` up to `end`, when all of it looks like a scope.
  const auto name_at = [&](std::size_t from, char end) -> std::string {
    const auto stop = message.find(end, from);
    if (stop == std::string_view::npos || stop == from) return {};
    const auto name = message.substr(from, stop - from);
    if (!std::all_of(name.begin(), name.end(), scope_like)) return {};
    return std::string(name);
  };
  // GraphQL's "... requires one of the following scopes: ['read:project'], ..."
  constexpr std::string_view LIST = "scopes: ['";
  if (const auto list = message.find(LIST); list != std::string_view::npos) {
    if (auto name = name_at(list + LIST.size(), '\''); !name.empty()) return name;
  }
  // REST's "... needs the \"read:org\" scope ..."; also a bare "['scope']".
  for (std::size_t quote = message.find('"'); quote != std::string_view::npos;
       quote = message.find('"', quote + 1)) {
    if (auto name = name_at(quote + 1, '"');
        !name.empty() && message.substr(quote + name.size() + 2).starts_with(" scope")) {
      return name;
    }
  }
  if (message.starts_with("['")) return name_at(2, '\'');
  return {};
}

GhEnvironment gh_environment(std::span<const EnvironmentVariable> extra,
                             const std::optional<std::string>& token) {
  // Values given whatever the user's environment says.
  static const std::array<EnvironmentVariable, 5> forced{{{"NO_COLOR", "1"},
                                                          {"CLICOLOR", "0"},
                                                          {"GH_PAGER", "cat"},
                                                          {"GH_PROMPT_DISABLED", "1"},
                                                          {"GH_NO_UPDATE_NOTIFIER", "1"}}};
  // Names whose presence alone changes what gh prints, whatever their value.
  static const std::array<std::string_view, 4> removed{"CLICOLOR_FORCE", "GH_FORCE_TTY",
                                                       "GH_DEBUG", "DEBUG"};
  const auto ours = [](std::string_view name) {
    return std::any_of(forced.begin(), forced.end(),
                       [name](const auto& variable) { return variable.name == name; }) ||
           std::find(removed.begin(), removed.end(), name) != removed.end();
  };
  GhEnvironment environment;
  for (const auto& variable : extra) {
    if (!ours(variable.name)) environment.set.push_back(variable);
  }
  if (token) environment.set.push_back({"GH_TOKEN", *token});
  environment.set.insert(environment.set.end(), forced.begin(), forced.end());
  environment.unset.assign(removed.begin(), removed.end());
  return environment;
}

std::chrono::seconds throttle_wait(const GhOutcome& outcome, std::chrono::sys_seconds now,
                                   int attempt) {
  using std::chrono::seconds;
  if (outcome.retry_after) return *outcome.retry_after;
  if (outcome.reset_at) return std::max(seconds(1), *outcome.reset_at - now);
  const int doublings = std::clamp(attempt, 0, 4);
  return std::min(seconds(60) * (1 << doublings), seconds(15 * 60));
}

project_client::ProjectClientError to_project_error(const GhOutcome& outcome) {
  using Error = project_client::ProjectClientError;
  switch (outcome.kind) {
    case GhOutcome::Kind::Unauthorized:
      return Error::unauthorized();
    case GhOutcome::Kind::NotFound:
      return Error::not_found();
    case GhOutcome::Kind::Throttled:
      return Error::transport("gh: rate limited");
    case GhOutcome::Kind::Success:
      return Error::transport("gh: no error");
    default:
      break;
  }
  // gh starts its own messages with "gh: " and often names the status.
  std::string message =
      outcome.message.starts_with("gh: ") ? outcome.message : "gh: " + outcome.message;
  const std::string status = "HTTP " + std::to_string(outcome.status);
  if (outcome.status != 0 && message.find(status) == std::string::npos) {
    message += " (" + status + ")";
  }
  return Error::transport(std::move(message));
}

std::ostream& operator<<(std::ostream& out, const GhOutcome& outcome) {
  constexpr std::array names{"Success",   "Unauthorized", "Forbidden", "NotFound",
                             "Throttled", "Unavailable",  "Failed"};
  out << "GhOutcome{" << names.at(static_cast<std::size_t>(outcome.kind))
      << ", status: " << outcome.status << ", message: " << core::text::quoted(outcome.message)
      << ", body: " << outcome.body.size() << " bytes";
  if (outcome.retry_after) out << ", retry_after: " << outcome.retry_after->count() << " s";
  if (outcome.reset_at) out << ", reset_at: " << outcome.reset_at->time_since_epoch().count();
  if (!outcome.needed_scope.empty()) out << ", needed_scope: " << outcome.needed_scope;
  return out << '}';
}

GhRunner::GhRunner(std::string program, std::optional<std::string> token,
                   std::vector<EnvironmentVariable> extra_environment, Runner run)
    : program_(std::move(program)),
      token_(std::move(token)),
      extra_environment_(std::move(extra_environment)),
      run_(std::move(run)) {}

GhOutcome GhRunner::graphql(std::string_view document,
                            std::span<const GraphqlVariable> variables) const {
  return run(graphql_arguments(document, variables), std::nullopt);
}

GhOutcome GhRunner::rest(Method method, std::string_view path,
                         std::optional<std::string> body) const {
  const bool with_input = body.has_value();
  return run(rest_arguments(method, path, with_input), std::move(body));
}

GhOutcome GhRunner::run(std::vector<std::string> arguments,
                        std::optional<std::string> input) const {
  RunRequest request;
  request.program = program_;
  request.arguments = std::move(arguments);
  request.input = std::move(input);
  auto environment = gh_environment(extra_environment_, token_);
  request.environment = std::move(environment.set);
  request.unset_environment = std::move(environment.unset);
  request.time_limit = time_limit;
  request.output_limit = output_limit;
  request.stop = stop;
  const auto ran = run_(request);
  if (!ran) {
    GhOutcome failed = outcome_of(GhOutcome::Kind::Failed, 0, ran.error().message);
    failed.run_error = ran.error().kind;
    return failed;
  }
  return classify(*ran);
}

}  // namespace integrations::github::gh_runner
