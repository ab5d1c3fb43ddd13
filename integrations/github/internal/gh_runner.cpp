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
std::string gh_line(const RunOutput& run) {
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

Reading reading_of(net::OutcomeKind kind, int status, std::string message = {}) {
  Reading reading;
  reading.kind = kind;
  reading.status = status;
  reading.message = std::move(message);
  return reading;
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

// gh's own line about the run, as GhTransport put it in the response.
std::string gh_said(const net::Response& answer) {
  return std::string(answer.headers.get(GH_MESSAGE_HEADER).value_or(""));
}

// The throttled reading with the waits the answer's headers give: the
// reset time only when the primary limit is the one spent.
Reading throttled(const net::Response& answer, std::string_view github_message) {
  std::string message = "rate limited by GitHub";
  if (answer.status != 200) message.append(" (HTTP ").append(std::to_string(answer.status)).append(")");
  std::string words = one_line(github_message);
  while (words.ends_with('.')) words.pop_back();  // the wait or reset time may follow
  if (!words.empty()) message.append(": ").append(words);
  Reading reading = reading_of(net::OutcomeKind::Throttled, answer.status, std::move(message));
  if (const auto value = answer.headers.get("retry-after"))
    reading.retry_after = retry_after_seconds(*value);
  if (const auto value = answer.headers.get("x-ratelimit-reset"); value && primary_limit_spent(answer)) {
    if (const auto reset = whole_number(*value); reset && *reset > 0) {
      reading.reset_at = std::chrono::sys_seconds(std::chrono::seconds(*reset));
    }
  }
  return reading;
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
Reading forbidden(const net::Response& answer, std::string_view github_message) {
  std::string scope = scope_named_in(github_message);
  if (scope.empty() && lowercase(github_message).find("scope") != std::string::npos) {
    if (const auto accepted = answer.headers.get("x-accepted-oauth-scopes")) {
      const auto first = core::text::split_trimmed(*accepted, ',');
      if (!first.empty()) scope = scope_named_in("['" + std::string(first.front()) + "']");
    }
  }
  if (scope.empty()) return reading_of(net::OutcomeKind::Forbidden, answer.status, gh_said(answer));
  Reading reading = reading_of(net::OutcomeKind::Forbidden, answer.status,
                               "the token lacks the " + scope + " scope: " +
                                   one_line(github_message));
  reading.needed_scope = std::move(scope);
  return reading;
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

std::expected<std::vector<std::string>, std::string> graphql_arguments(
    std::string_view request_body) {
  const auto request = nlohmann::ordered_json::parse(request_body, nullptr, false);
  if (!request.is_object()) return std::unexpected("the GraphQL request is not a JSON object");
  const auto query = request.find("query");
  if (query == request.end() || !query->is_string())
    return std::unexpected("the GraphQL request has no query");
  std::vector<std::string> arguments{"api", "graphql", "--include", "-f",
                                     "query=" + query->get<std::string>()};
  const auto variables = request.find("variables");
  if (variables == request.end() || variables->is_null()) return arguments;
  if (!variables->is_object()) return std::unexpected("the GraphQL variables are not an object");
  for (const auto& [name, value] : variables->items()) {
    if (value.is_string()) {
      arguments.emplace_back("-f");
      arguments.push_back(name + "=" + value.get<std::string>());
    } else if (value.is_number_integer() || value.is_boolean()) {
      arguments.emplace_back("-F");
      arguments.push_back(name + "=" + value.dump());
    } else {
      return std::unexpected("gh cannot carry the GraphQL variable " + core::text::quoted(name) +
                             " (only texts, integers and booleans)");
    }
  }
  return arguments;
}

net::Request graphql_request(std::string_view document,
                             const std::vector<GraphqlVariable>& variables) {
  nlohmann::ordered_json body{{"query", std::string(document)}};
  body["variables"] = nlohmann::ordered_json::object();
  for (const auto& [name, value] : variables) body["variables"][name] = value;
  const bool mutation = core::text::trim_white_space(document).starts_with("mutation");
  return net::Request{
      .method = net::Method::Post,
      .url = "graphql",
      .body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
      .idempotency = mutation ? net::Idempotency::NotIdempotent : net::Idempotency::Idempotent};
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

// Rate limits as GitHub documents them: a 403 or 429 is a rate limit when
// x-ratelimit-remaining is 0 (the primary limit), when it has retry-after,
// or when its message says it is a secondary rate limit; a 429 always is.
Reading read_http_answer(const net::Response& answer) {
  using Kind = net::OutcomeKind;
  const int status = answer.status;
  if (status == 401) return reading_of(Kind::Unauthorized, status, gh_said(answer));
  if (status == 403 || status == 429) {
    // GitHub's words are the body's message; gh's own line stands in when
    // the body has none and it names the limit (for a body gh could not
    // read, gh's line is about the reading, not the limit).
    std::string github_message = body_message(answer.body);
    const bool secondary =
        names_secondary_limit(github_message) || names_secondary_limit(gh_said(answer));
    if (status == 429 || primary_limit_spent(answer) || answer.headers.get("retry-after") ||
        secondary) {
      if (github_message.empty() && secondary) github_message = gh_said(answer);
      return throttled(answer, github_message);
    }
    return forbidden(answer, github_message.empty() ? gh_said(answer) : github_message);
  }
  if (status == 404) return reading_of(Kind::NotFound, status, gh_said(answer));
  if (status >= 500 && status <= 599) return reading_of(Kind::Unavailable, status, gh_said(answer));
  if (status < 200 || status > 299) return reading_of(Kind::BadAnswer, status, gh_said(answer));
  // GraphQL reports its errors with status 200.
  if (const auto error = first_graphql_error(answer.body)) {
    if (error->first == "NOT_FOUND") return reading_of(Kind::NotFound, status, error->second);
    if (error->first == "RATE_LIMITED") return throttled(answer, error->second);
    if (error->first == "INSUFFICIENT_SCOPES") {
      Reading reading = forbidden(answer, error->second);
      // The scope is not always named; the refusal is still one of scopes.
      if (reading.needed_scope.empty()) reading.message = one_line(error->second);
      return reading;
    }
    return reading_of(Kind::BadAnswer, status,
                      core::text::valid_utf8(error->second.substr(0, MESSAGE_LIMIT)));
  }
  if (answer.headers.get(GH_EXIT_STATUS_HEADER).value_or("0") != "0")
    return reading_of(Kind::BadAnswer, status, gh_said(answer));
  return reading_of(Kind::Success, status);
}

// gh's report of a run, as headers of its response.
void add_gh_report(net::Response& answer, const RunOutput& run) {
  answer.headers.remove(GH_EXIT_STATUS_HEADER);
  answer.headers.remove(GH_MESSAGE_HEADER);
  answer.headers.add(std::string(GH_EXIT_STATUS_HEADER), std::to_string(run.exit_status));
  answer.headers.add(std::string(GH_MESSAGE_HEADER), gh_line(run));
}

}  // namespace

std::expected<net::Response, net::TransportFailure> response_of(const RunOutput& run) {
  auto answer = parse_included(run.output);
  // gh's own "not logged in" status, and a refused token gh reported
  // without an answer: no exchange to read, gh's verdict stands.
  const bool gh_verdict =
      run.exit_status == 4 ||
      (!answer && run.error_output.find("Bad credentials") != std::string::npos);
  if (gh_verdict) {
    net::Response verdict;
    add_gh_report(verdict, run);
    return verdict;
  }
  if (!answer) {
    return std::unexpected(net::TransportFailure{
        net::FailureKind::ProtocolError,
        run.exit_status == 0 ? "gh printed no HTTP answer" : gh_line(run)});
  }
  add_gh_report(*answer, run);
  return std::move(*answer);
}

Reading read_answer(const net::Response& answer) {
  if (answer.status == 0) return reading_of(net::OutcomeKind::Unauthorized, 0, gh_said(answer));
  return read_http_answer(answer);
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

std::chrono::seconds throttle_wait(const Reading& reading, std::chrono::sys_seconds now,
                                   int attempt) {
  using std::chrono::seconds;
  if (reading.retry_after) return *reading.retry_after;
  if (reading.reset_at) return std::max(seconds(1), *reading.reset_at - now);
  const int doublings = std::clamp(attempt, 0, 4);
  return std::min(seconds(60) * (1 << doublings), seconds(15 * 60));
}

std::ostream& operator<<(std::ostream& out, const Reading& reading) {
  out << "Reading{" << reading.kind << ", status: " << reading.status
      << ", message: " << core::text::quoted(reading.message);
  if (reading.retry_after) out << ", retry_after: " << reading.retry_after->count() << " s";
  if (reading.reset_at) out << ", reset_at: " << reading.reset_at->time_since_epoch().count();
  if (!reading.needed_scope.empty()) out << ", needed_scope: " << reading.needed_scope;
  return out << '}';
}

GhTransport::GhTransport(Options options) : options_(std::move(options)) {}

std::expected<std::pair<std::vector<std::string>, std::optional<std::string>>, std::string>
GhTransport::command_of(const net::Request& request) {
  using Command = std::pair<std::vector<std::string>, std::optional<std::string>>;
  if (request.url == "graphql") {
    if (request.method != Method::Post) return std::unexpected("a GraphQL request is a POST");
    auto arguments = graphql_arguments(request.body);
    if (!arguments) return std::unexpected(std::move(arguments.error()));
    return Command{std::move(*arguments), std::nullopt};
  }
  const bool with_input = !request.body.empty();
  return Command{rest_arguments(request.method, request.url, with_input),
                 with_input ? std::optional(request.body) : std::nullopt};
}

std::expected<net::Response, net::TransportFailure> GhTransport::send(const net::Request& request) {
  using net::FailureKind;
  using RunKind = core::platform::RunError::Kind;
  if (request.cancel.stop_requested()) {
    return std::unexpected(net::TransportFailure{
        FailureKind::Cancelled, "stopped before running gh: a stop was asked for"});
  }
  auto command = command_of(request);
  if (!command) {
    return std::unexpected(net::TransportFailure{FailureKind::ConnectFailed, command.error()});
  }
  RunRequest run;
  run.program = options_.program;
  run.arguments = std::move(command->first);
  run.input = std::move(command->second);
  auto environment = gh_environment(options_.environment, options_.token);
  run.environment = std::move(environment.set);
  run.unset_environment = std::move(environment.unset);
  run.time_limit = request.total_timeout;
  run.output_limit = options_.output_limit;
  run.stop = request.cancel;
  const auto ran = options_.run(run);
  if (ran) return response_of(*ran);
  FailureKind kind = FailureKind::ProtocolError;
  switch (ran.error().kind) {
    case RunKind::NotFound:
    case RunKind::StartFailed:
      kind = FailureKind::ConnectFailed;  // gh did not run: nothing was sent
      break;
    case RunKind::TimedOut:
      kind = FailureKind::TimedOut;
      break;
    case RunKind::OutputTooLarge:
      kind = FailureKind::BodyTooLarge;
      break;
    case RunKind::IoFailed:
      kind = FailureKind::ProtocolError;
      break;
    case RunKind::Cancelled:
      kind = FailureKind::Cancelled;
      break;
  }
  return std::unexpected(net::TransportFailure{kind, ran.error().message});
}

}  // namespace integrations::github::gh_runner
