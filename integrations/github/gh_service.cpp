/*
 * Runs GitHub REST and GraphQL calls through a transport (by default one that drives gh) and turns
 * the answers into project rows, recipient records, field ids, issue threads and upload results.
 * Every call goes through send, which retries under the configured policy. GhLimiter spaces writes
 * by write_spacing measured from the end of the previous write, and reads each answer to classify
 * it and to honour the wait GitHub asks for. Writes are serialised by a mutex held across all
 * their retries. Lists are followed page by page through the shared pager, with GraphQL cursors
 * for project items and Link headers for issue comments. Uploads read the file's current sha
 * before storing and try once more if the file changed in between.
 */
#include "integrations/github/gh_service.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "integrations/core/internal/fast_json.hpp"
#include "integrations/core/text.hpp"
#include "integrations/github/avatar_branch_client.hpp"
#include "integrations/github/gh_cli_client.hpp"
#include "integrations/github/internal/gh_runner.hpp"
#include "integrations/github/product_images_branch_client.hpp"
#include "integrations/github/project_documents.hpp"
#include "integrations/net/pager.hpp"
#include "integrations/net/wait_log.hpp"

namespace integrations::github::gh_service {

namespace json = core::json_access;
using gh_runner::GraphqlVariable;
using gh_runner::Method;
using Json = json::Json;
using std::chrono::milliseconds;

// All mutable state of one service, behind a unique_ptr so that GhService stays movable while the
// limiter keeps references into it.
struct GhService::State {
  Options options;
  // Every time reading in this file uses this clock: write spacing, throttle waits and retry
  // waits.
  net::Clock& clock;
  // gh itself, unless the service was given a transport.
  std::unique_ptr<gh_runner::GhTransport> own_transport;
  // Declared after own_transport, so in the first constructor this reference binds to the
  // transport just made. Swapping the two member declarations would bind it through a null
  // pointer.
  net::Transport& transport;
  // Held for the whole of one write, its retries and waits included.
  std::mutex write_mutex;
  // Empty until the first write ends, so the first write is never delayed.
  std::optional<std::chrono::system_clock::time_point> last_write_end;  // under write_mutex
  // Records each wait the retry loop makes; waits() returns them all.
  net::WaitLog waits;

  State(Options given, net::Clock& given_clock)
      : options(std::move(given)),
        clock(given_clock),
        own_transport(make_transport(options)),
        transport(*own_transport) {}
  State(Options given, net::Transport& given_transport, net::Clock& given_clock)
      : options(std::move(given)), clock(given_clock), transport(given_transport) {}

  // Copies the configured environment pairs into the platform's variable type for the gh process.
  static std::unique_ptr<gh_runner::GhTransport> make_transport(const Options& options) {
    std::vector<core::platform::EnvironmentVariable> environment;
    for (const auto& [name, value] : options.environment) environment.push_back({name, value});
    return std::make_unique<gh_runner::GhTransport>(gh_runner::GhTransport::Options{
        .program = options.program, .token = options.token, .environment = std::move(environment)});
  }
};

namespace {

// A call that did not succeed: its error, and the body of the last answer
// (which says why GitHub refused it).
struct Failure {
  GhError error;
  // Empty when there was no answer, or when the call was cancelled or refused before sending.
  std::string body;
};

// status stays 0 when there was no HTTP answer to take one from.
GhError error(ErrorCode code, std::string message, int status = 0) {
  return GhError::make(code, std::move(message), status);
}

// GitHub's rules around the loop for one call: a write starts write_spacing
// after the previous write ended, and each answer is read as GitHub means
// it (gh_runner::read_answer), a throttled one with the wait GitHub asked for.
class GhLimiter final : public net::Limiter {
 public:
  // write decides whether this call takes part in write spacing; reads ignore it entirely.
  GhLimiter(GhService::State& state, bool write) : state_(state), write_(write) {}

  // Reads, and the first write, go at once. Otherwise a write waits until last_write_end +
  // write_spacing, rounded up to whole milliseconds. Example: with 1000 ms spacing and 250.4 ms
  // elapsed since the last write ended, the wait is ceil(749.6) = 750 ms.
  [[nodiscard]] net::Admission admit(const net::Request&) override {
    if (!write_ || !state_.last_write_end) return net::Admission::go();
    const auto next_start = *state_.last_write_end + state_.options.write_spacing;
    const auto now = state_.clock.now();
    if (now >= next_start) return net::Admission::go();
    return net::Admission::after(std::chrono::ceil<milliseconds>(next_start - now),
                                 "write_spacing", "the pause between two writes");
  }

  // Runs after every attempt, so the end of a write is stamped even when gh gave no answer; the
  // next write's spacing counts from the last attempt, not the first.
  std::string record(const net::Request&,
                     const std::expected<net::Response, net::TransportFailure>& result,
                     net::Outcome& outcome) override {
    if (write_) state_.last_write_end = state_.clock.now();
    // Without an answer the outcome is left as the transport made it, and last_ keeps its previous
    // reading.
    if (!result) return {};
    last_ = gh_runner::read_answer(*result);
    outcome.kind = last_.kind;
    // Cleared first so a wait from an earlier throttled attempt never carries over to a later
    // answer of another kind.
    outcome.server_wait.reset();
    if (last_.kind == net::OutcomeKind::Throttled) {
      // The count of throttled answers so far in this call is passed in and then increased, so
      // throttle_wait can tell the first throttle from repeats.
      outcome.server_wait = gh_runner::throttle_wait(
          last_, std::chrono::floor<std::chrono::seconds>(state_.clock.now()), throttled_++);
    }
    return {};
  }

  // The reading of the last answer.
  [[nodiscard]] const gh_runner::Reading& last() const noexcept { return last_; }

 private:
  GhService::State& state_;
  bool write_;
  gh_runner::Reading last_{};
  // Throttled answers seen during this one call; a new limiter starts from zero for each call.
  int throttled_ = 0;
};

// "2026-01-01T00:00:00Z".
std::string utc_text(std::chrono::sys_seconds moment) {
  using namespace std::chrono;
  // Splits the moment into its calendar day and the time since midnight, so that date and clock
  // fields can be printed separately.
  const auto day = floor<days>(moment);
  const year_month_day date{day};
  const hh_mm_ss time{moment - day};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

// Sends `request` (a read when idempotent, else a write) until it succeeds
// or the retry rules of the header stop it. gh's runs are never jittered nor
// repeated after a failure without an answer, whatever the policy says.
std::expected<net::Response, Failure> send(GhService::State& state, net::Request request) {
  // Anything not marked NotIdempotent counts as a read and does not take the write lock, so reads
  // can run alongside a write.
  const bool write = net::idempotency_of(request) == net::Idempotency::NotIdempotent;
  std::unique_lock<std::mutex> write_lock;
  // Locked before the exchange and released when the function returns, so another write cannot
  // slip between this write's retries or waits.
  if (write) write_lock = std::unique_lock(state.write_mutex);
  // The whole retry loop, not each attempt, is bounded by the configured time limit.
  request.total_timeout = state.options.time_limit;
  GhLimiter limiter(state, write);
  net::RetryPolicy policy = state.options.retry;
  policy.jitter = false;
  policy.retry_failures = false;
  const net::RetryOptions options{.policy = policy,
                                  .limiter = &limiter,
                                  .stop = state.options.stop,
                                  .on_wait = state.waits.recorder(state.options.on_wait)};
  // Its result holds the last attempt's answer or failure, and whether the loop was cancelled or
  // the limiter refused.
  auto exchange = net::send_with_retries(state.transport, request, options, state.clock, {});
  // A refusal counts as a failure even when a result is present.
  if (!exchange.refusal && exchange.succeeded()) return std::move(*exchange.result);
  GhError made = net::error_of(exchange, "gh api");
  // A cancelled or refused exchange keeps the message error_of built and carries no body.
  if (exchange.cancelled() || exchange.refusal) return std::unexpected(Failure{std::move(made), {}});
  // No answer at all: gh failed before GitHub replied, so its own failure message replaces the
  // generic one.
  if (!exchange.result) {
    // gh's own words on why there is no answer.
    made.message = exchange.result.error().message;
    return std::unexpected(Failure{std::move(made), {}});
  }
  // Reading from the final attempt, made by GhLimiter::record; it is set here because the exchange
  // did end with an answer.
  const gh_runner::Reading& reading = limiter.last();
  made.message = reading.message;
  // GitHub answered and refused the request (another status, a GraphQL error).
  if (reading.kind == net::OutcomeKind::BadAnswer) made.code = ErrorCode::Rejected;
  // A forbidden answer that names a needed scope is marked with MISSING_SCOPE and that scope, so
  // callers can tell a missing token scope from other refusals.
  if (reading.kind == net::OutcomeKind::Forbidden && !reading.needed_scope.empty()) {
    made.reason = reasons::MISSING_SCOPE;
    made.needed_scope = reading.needed_scope;
  }
  // A throttled failure states when the limit resets, preferring the reset time. Failing that, it
  // gives the wait GitHub asked for, for example "; GitHub asked to wait 30 s".
  if (reading.kind == net::OutcomeKind::Throttled) {
    if (reading.reset_at) {
      made.resets_at = *reading.reset_at;
      made.message += "; the limit resets at " + utc_text(*reading.reset_at);
    } else if (reading.retry_after) {
      made.message +=
          "; GitHub asked to wait " + std::to_string(reading.retry_after->count()) + " s";
    }
  }
  // The body is moved out because the exchange is not used again after this point.
  return std::unexpected(Failure{std::move(made), std::move(exchange.result->body)});
}

// For callers that only need the error; the refused answer's body is dropped.
std::expected<net::Response, GhError> send_plain(GhService::State& state, net::Request request) {
  auto sent = send(state, std::move(request));
  if (!sent) return std::unexpected(std::move(sent.error().error));
  return std::move(*sent);
}

// path is relative to the API root (for example "repos/o/r/issues/1") and is handed to the
// transport as the request's url.
net::Request rest_request(Method method, std::string path, std::string body = {}) {
  return net::Request{.method = method, .url = std::move(path), .body = std::move(body)};
}

// A JSON text for gh's standard input; text that is not UTF-8 is written
// with U+FFFD in its place rather than refused.
std::string request_body(const Json& document) {
  // -1 gives compact output with no indentation, and false keeps non-ASCII characters as UTF-8
  // rather than escaping them.
  return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The full JSON reader, used where the whole document is needed, as in the upload path; other
// answers go through read_answer.
std::expected<Json, GhError> answer_document(const net::Response& outcome) {
  auto document = json::parse(outcome.body);
  if (!document)
    return std::unexpected(
        error(ErrorCode::BadAnswer, "answer is not JSON: " + document.error(), outcome.status));
  return std::move(*document);
}

// The unreserved characters of RFC 3986, which never need percent-encoding.
bool is_unreserved(char character) {
  return (character >= 'A' && character <= 'Z') || (character >= 'a' && character <= 'z') ||
         (character >= '0' && character <= '9') || character == '-' || character == '.' ||
         character == '_' || character == '~';
}

// True when `path` (without query) is made of non-empty segments of URL-safe
// characters, none of which is "." or ".." even once decoded.
bool safe_path(std::string_view path) {
  // The loop runs while start <= size, so the text after the last slash is checked too: a trailing
  // slash or an empty path leaves an empty segment, which is refused. For example, "repos/o/r"
  // passes, while "repos//r" or "repos/%2e%2e" (decoded to "..") fail, as does a segment that
  // cannot be decoded.
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto segment = path.substr(start, end - start);
    if (!std::all_of(segment.begin(), segment.end(),
                     [](char character) { return character == '%' || is_unreserved(character); }))
      return false;
    const auto plain = core::text::percent_decode(segment);
    if (!plain || core::text::is_empty_or_dot_segment(*plain)) return false;
    start = end + 1;
  }
  return true;
}

// Checks characters only, not structure; an empty query passes.
bool safe_query(std::string_view query) {
  return std::all_of(query.begin(), query.end(), [](char character) {
    return is_unreserved(character) || character == '%' || character == '&' || character == '=' ||
           character == '+' || character == ',';
  });
}

// The comments of one page of an issue's comment list (an array).
template <typename View>
std::vector<IssueComment> read_comments(View list) {
  // A list that is not an array gives no comments, and a missing or non-text member becomes "".
  std::vector<IssueComment> comments;
  const auto items = json::array(list);
  if (!items) return comments;
  comments.reserve(items->size());
  for (const auto& item : *items) {
    const auto comment = json::view_of(item);
    comments.push_back(IssueComment{
        .author = std::string(json::text(json::at_pointer(comment, "/user/login")).value_or("")),
        .created_at = std::string(json::text(json::member(comment, "created_at")).value_or("")),
        .body = std::string(json::text(json::member(comment, "body")).value_or("")),
    });
  }
  return comments;
}

// What `reader` makes of a gh answer's body, read on the fast reader; a body
// that is not JSON is a bad answer.
template <typename Result, typename Reader>
std::expected<Result, GhError> read_answer(const net::Response& outcome, Reader reader) {
  // The last argument builds the result for a body the fast reader cannot parse, so every reader
  // shares the same BadAnswer message and status.
  return core::fast_json::read(
      outcome.body, reader, [&outcome](std::string description) -> std::expected<Result, GhError> {
        return std::unexpected(
            error(ErrorCode::BadAnswer, "answer is not JSON: " + description, outcome.status));
      });
}

// The notes among `comments`, as the issues client reads a note's body.
std::vector<issues_client::GhNoteComment> notes_of(const std::vector<IssueComment>& comments) {
  // Comments whose body does not parse as a note are skipped, and the rest keep their order.
  std::vector<issues_client::GhNoteComment> notes;
  for (const auto& comment : comments) {
    auto content = issues_client::parse_note_comment(comment.body);
    if (!content) continue;
    notes.push_back({.author = comment.author,
                     .created_at = comment.created_at,
                     .content = std::move(*content)});
  }
  return notes;
}

// For example, owner "o", name "r" and number 7 give "repos/o/r/issues/7"; number 0 and owners or
// names that cannot be one path segment are refused before any request.
std::expected<std::string, GhError> issue_path(const Repository& repository,
                                               std::uint64_t issue_number) {
  if (issue_number == 0)
    return std::unexpected(error(ErrorCode::InvalidArgument, "issue numbers start at 1"));
  auto owner = path_segment(repository.owner);
  if (!owner) return std::unexpected(owner.error());
  auto name = path_segment(repository.name);
  if (!name) return std::unexpected(name.error());
  return "repos/" + *owner + "/" + *name + "/issues/" + std::to_string(issue_number);
}

template <typename Item>
GhError list_error(net::PagerError<Item, GhError> stop, std::string_view list) {
  GhError made;
  switch (stop.reason) {
    case net::PagerStop::PageFailed:
      made = std::move(*stop.page_error);
      break;
    case net::PagerStop::TooManyPages:
      made = error(ErrorCode::BadAnswer, std::string(list) + " has more pages than allowed");
      break;
    case net::PagerStop::RepeatedToken:
      made = error(ErrorCode::BadAnswer, std::string(list) + " leads back to a page already read");
      break;
  }
  made.pages_read = stop.pages_read;
  return made;
}

// A case-insensitive substring test: a message such as "SHA wasn't supplied" matches.
bool names_sha(std::string_view text) {
  return core::text::ascii_lower(text).find("sha") != std::string::npos;
}

// The parts of one upload to a branch.
struct Upload {
  Repository repository;
  // Must already be percent-encoded; upload joins it into the URL as given.
  std::string path;  // on the branch, encoded
  std::string_view branch;
  // Builds the PUT body, given the file's current sha or none for a new file.
  std::function<Json(std::optional<std::string_view> sha)> document;
  std::function<std::expected<std::string, std::string>(const Json&)> parse_contents_sha;
  std::function<std::expected<std::string, std::string>(const Json&)> parse_upload;
};

// Owner, name and branch are checked as path segments before any request. Each round reads the
// file's sha on the branch and then stores with it. The loop ends after the second round at the
// latest: success and non-conflict failures return at once, a first conflict starts a second
// round, and a second conflict returns Conflict.
std::expected<std::string, GhError> upload(GhService::State& state, const Upload& parts) {
  auto owner = path_segment(parts.repository.owner);
  if (!owner) return std::unexpected(owner.error());
  auto name = path_segment(parts.repository.name);
  if (!name) return std::unexpected(name.error());
  auto branch = path_segment(parts.branch);
  if (!branch) return std::unexpected(branch.error());
  const std::string path = "repos/" + *owner + "/" + *name + "/contents/" + parts.path;
  const std::string read_path = path + "?ref=" + *branch;

  for (int round = 0;; ++round) {
    // The file's current sha; a file not there yet has none.
    std::optional<std::string> sha;
    // A read, so it retries freely; NotFound is the normal answer for a file not there yet and
    // leaves sha empty.
    const auto current =
        send_plain(state, rest_request(Method::Get, read_path));
    if (current) {
      auto document = answer_document(*current);
      if (!document) return std::unexpected(document.error());
      auto read_sha = parts.parse_contents_sha(*document);
      // A sha that cannot be read is a bad answer, reported with status 200 because the read
      // itself succeeded.
      if (!read_sha) return std::unexpected(error(ErrorCode::BadAnswer, read_sha.error(), 200));
      sha = std::move(*read_sha);
    } else if (current.error().code != ErrorCode::NotFound) {
      return std::unexpected(current.error());
    }

    // Rebuilt each round, so the second attempt carries the sha just read again.
    const std::string body = request_body(parts.document(sha));
    const auto stored =
        send(state, [&] {
          // A PUT whose effect depends on the file's state: never repeated blindly.
          net::Request put = rest_request(Method::Put, path, body);
          put.idempotency = net::Idempotency::NotIdempotent;
          return put;
        }());
    if (stored) {
      auto document = answer_document(*stored);
      if (!document) return std::unexpected(document.error());
      auto new_sha = parts.parse_upload(*document);
      if (!new_sha)
        return std::unexpected(error(ErrorCode::BadAnswer, new_sha.error(), stored->status));
      return std::move(*new_sha);
    }
    const auto& failed = stored.error();
    // The file changed between reading its sha and storing it.
    const bool conflict =
        failed.error.status == 409 ||
        (failed.error.status == 422 && (names_sha(failed.body) || names_sha(failed.error.message)));
    if (!conflict) return std::unexpected(failed.error);
    // On the first round a conflict falls through and the loop reads the sha again; on the second
    // it is reported with the Conflict code, keeping the rest of the refusal.
    if (round == 1) {
      GhError made = failed.error;
      made.code = ErrorCode::Conflict;
      return std::unexpected(std::move(made));
    }
  }
}

}  // namespace

// Only Unauthorized and NotFound have their own project-client errors. Every other code becomes a
// transport error reading "gh <code name>: <message>".
project_client::ProjectClientError to_project_client_error(const GhError& error) {
  using Error = project_client::ProjectClientError;
  if (error.code == ErrorCode::Unauthorized) return Error::unauthorized();
  if (error.code == ErrorCode::NotFound) return Error::not_found();
  return Error::transport("gh " + std::string(net::error_code_name(error.code)) + ": " +
                          error.message);
}

// Quotes each field, so that empty or multi-line text stays readable in test output.
std::ostream& operator<<(std::ostream& out, const IssueComment& comment) {
  return out << "IssueComment{author: " << core::text::quoted(comment.author)
             << ", created_at: " << core::text::quoted(comment.created_at)
             << ", body: " << core::text::quoted(comment.body) << '}';
}

// Built from the product-images client's fixed owner and name.
Repository product_images_repository() {
  return {std::string(product_images_branch_client::REPOSITORY_OWNER),
          std::string(product_images_branch_client::REPOSITORY_NAME)};
}

// Text that core::text::path_segment cannot turn into a single segment becomes an InvalidArgument
// error naming the quoted text.
std::expected<std::string, GhError> path_segment(std::string_view text) {
  auto segment = core::text::path_segment(text);
  if (!segment) {
    return std::unexpected(error(ErrorCode::InvalidArgument,
                                 core::text::quoted(text) + " cannot be a URL path segment"));
  }
  return std::move(*segment);
}

std::expected<std::optional<std::string>, GhError> next_page_path(
    std::optional<std::string_view> link_header) {
  if (!link_header) return std::nullopt;
  std::string_view rest = *link_header;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view entry = core::text::trim_white_space(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const auto open = entry.find('<');
    const auto close = entry.find('>');
    // An entry must begin with '<' and have a '>'; anything else is passed over.
    if (open != 0 || close == std::string_view::npos) continue;
    bool next = false;
    // The parameters after '>' are split on ';', and either the quoted or the bare form of
    // rel=next marks the entry.
    for (const auto& parameter : core::text::split_trimmed(entry.substr(close + 1), ';')) {
      if (parameter == "rel=\"next\"" || parameter == "rel=next") next = true;
    }
    if (!next) continue;

    const std::string_view address = entry.substr(1, close - 1);
    // At most 200 characters of the address are quoted in the error.
    const auto refused = [&] {
      return std::unexpected(
          error(ErrorCode::BadAnswer, "next page address is not a repository API path: " +
                                          core::text::quoted(address.substr(0, 200))));
    };
    constexpr std::string_view SCHEME = "https://";
    // Only https addresses are followed; the host, everything up to the next slash, is dropped.
    if (!address.starts_with(SCHEME)) return refused();
    const auto slash = address.find('/', SCHEME.size());
    if (slash == std::string_view::npos) return refused();
    std::string_view target = address.substr(slash + 1);
    // Strips the "api/v3/" prefix (7 characters) that some API hosts put before the path, leaving
    // a path that starts at "repos/".
    if (target.starts_with("api/v3/")) target.remove_prefix(7);
    const auto question = target.find('?');
    const auto path = target.substr(0, question);
    const auto query =
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    // Only repository API paths with safe segments and query characters are followed, so the next
    // request stays within the same kind of listing.
    if (!(path.starts_with("repos/") || path.starts_with("repositories/")) || !safe_path(path) ||
        !safe_query(query))
      return refused();
    return std::string(target);
  }
  return std::nullopt;
}

// Builds State with its own gh transport; the second constructor uses a transport supplied by the
// caller, which must outlive the service.
GhService::GhService(Options options, net::Clock& clock)
    : state_(std::make_unique<State>(std::move(options), clock)) {}
GhService::GhService(Options options, net::Transport& transport, net::Clock& clock)
    : state_(std::make_unique<State>(std::move(options), transport, clock)) {}
// Defined here, where State is a complete type, as unique_ptr<State> requires.
GhService::~GhService() = default;
GhService::GhService(GhService&&) noexcept = default;
GhService& GhService::operator=(GhService&&) noexcept = default;

namespace {

// gh's answer to one page of the board's items, after `cursor` (the first
// page without one).
std::expected<net::Response, GhError> items_page_answer(GhService::State& state,
                                                    std::string_view project_id,
                                                    const std::optional<std::string>& cursor) {
  // The first page is requested without a cursor variable; later pages pass the cursor from the
  // previous page's info.
  std::vector<GraphqlVariable> variables{{"projectId", std::string(project_id)}};
  if (cursor) variables.push_back({"cursor", *cursor});
  return send_plain(state,
                    gh_runner::graphql_request(project_documents::PROJECT_ITEMS_QUERY, variables));
}

}  // namespace

// Each page is fetched and parsed, and on_page, when set, gets the running page and item counts
// after every page. collect_pages follows next_cursor until it is empty or max_pages stops it, and
// the rows come back in page order.
std::expected<std::vector<GithubProjectRow>, GhError> GhService::read_board(
    std::string_view project_id) {
  State& state = *state_;
  std::size_t pages = 0;
  std::size_t items = 0;
  const auto fetch = [&](const std::optional<std::string>& cursor)
      -> std::expected<net::Page<GithubProjectRow>, GhError> {
    const auto outcome = items_page_answer(state, project_id, cursor);
    if (!outcome) return std::unexpected(outcome.error());
    auto page = gh_cli_client::parse_gh_response(outcome->body);
    // An answer gh delivered but that does not parse is a bad answer, reported with the HTTP
    // status it came with.
    if (!page) return std::unexpected(error(ErrorCode::BadAnswer, page.error(), outcome->status));
    ++pages;
    items += page->rows.size();
    if (state.options.on_page) state.options.on_page(pages, items);
    return net::Page<GithubProjectRow>{std::move(page->rows), std::move(page->next_cursor)};
  };
  auto rows = net::collect_pages<GithubProjectRow, GhError>(
      fetch, net::PagerLimits{.max_pages = state.options.max_pages});
  if (!rows) return std::unexpected(list_error(std::move(rows.error()), "the board"));
  return std::move(*rows);
}

// Sends the same requests as read_board.
std::expected<project_mapping::MappingResult, GhError> GhService::read_recipients(
    std::string_view project_id) {
  // Each page is read straight into its records and warnings (the same as
  // mapping the board's rows, without building them); the pager keeps one
  // result per page, joined at the end.
  State& state = *state_;
  std::size_t pages = 0;
  std::size_t items = 0;
  const auto fetch = [&](const std::optional<std::string>& cursor)
      -> std::expected<net::Page<project_mapping::MappingResult>, GhError> {
    const auto outcome = items_page_answer(state, project_id, cursor);
    if (!outcome) return std::unexpected(outcome.error());
    auto page = gh_cli_client::parse_recipients_page(outcome->body);
    if (!page) return std::unexpected(error(ErrorCode::BadAnswer, page.error(), outcome->status));
    ++pages;
    // Counts records and warnings together, so on_page sees every item read, whichever way it was
    // mapped.
    items += page->mapped.recipients.size() + page->mapped.warnings.size();
    if (state.options.on_page) state.options.on_page(pages, items);
    std::vector<project_mapping::MappingResult> mapped;
    mapped.push_back(std::move(page->mapped));
    return net::Page<project_mapping::MappingResult>{std::move(mapped),
                                                     std::move(page->next_cursor)};
  };
  auto per_page = net::collect_pages<project_mapping::MappingResult, GhError>(
      fetch, net::PagerLimits{.max_pages = state.options.max_pages});
  if (!per_page) return std::unexpected(list_error(std::move(per_page.error()), "the board"));
  project_mapping::MappingResult result;
  // items counts warnings too, so this reserves an upper bound.
  result.recipients.reserve(items);
  // Recipients and warnings are joined in page order, so the result reads as if the whole board
  // were mapped at once.
  for (auto& page : *per_page) {
    std::move(page.recipients.begin(), page.recipients.end(),
              std::back_inserter(result.recipients));
    std::move(page.warnings.begin(), page.warnings.end(), std::back_inserter(result.warnings));
  }
  return result;
}

// An empty optional means the project has no field of that exact name; only a failed request or an
// unreadable answer is an error.
std::expected<std::optional<std::string>, GhError> GhService::field_id(
    std::string_view project_id, std::string_view field_name) {
  State& state = *state_;
  const std::vector<GraphqlVariable> variables{{"projectId", std::string(project_id)}};
  const auto outcome = send_plain(
      state, gh_runner::graphql_request(project_documents::PROJECT_FIELDS_QUERY, variables));
  if (!outcome) return std::unexpected(outcome.error());
  auto id = gh_cli_client::parse_field_id_response(outcome->body, field_name);
  if (!id) return std::unexpected(error(ErrorCode::BadAnswer, id.error(), outcome->status));
  return std::move(*id);
}

// The body variable is left out when absent rather than sent empty. The mutation is sent as a
// GraphQL request and returns the new item's id.
std::expected<std::string, GhError> GhService::add_draft_item(
    std::string_view project_id, std::string_view title, std::optional<std::string_view> body) {
  State& state = *state_;
  std::vector<GraphqlVariable> variables{{"projectId", std::string(project_id)},
                                         {"title", std::string(title)}};
  if (body) variables.push_back({"body", std::string(*body)});
  const auto outcome = send_plain(
      state, gh_runner::graphql_request(project_documents::ADD_DRAFT_ITEM_MUTATION, variables));
  if (!outcome) return std::unexpected(outcome.error());
  auto id = gh_cli_client::parse_add_item_response(outcome->body);
  if (!id) return std::unexpected(error(ErrorCode::BadAnswer, id.error(), outcome->status));
  return std::move(*id);
}

// First reads the issue and keeps its body, which is "" when missing or not text, then collects
// every page of its comments, and finally picks out the notes among them. A failure at any step
// returns that error and no partial thread.
std::expected<IssueThread, GhError> GhService::read_issue(const Repository& repository,
                                                          std::uint64_t issue_number) {
  State& state = *state_;
  const auto path = issue_path(repository, issue_number);
  if (!path) return std::unexpected(path.error());
  const auto issue =
      send_plain(state, rest_request(Method::Get, *path));
  if (!issue) return std::unexpected(issue.error());
  auto body = read_answer<std::string>(
      *issue, [&issue](auto root) -> std::expected<std::string, GhError> {
        // An answer that is JSON but not an object is refused, so a list or scalar is not read as
        // an issue with an empty body.
        if (!json::object(root)) {
          return std::unexpected(
              error(ErrorCode::BadAnswer, "the issue is not an object", issue->status));
        }
        return std::string(json::text(json::member(root, "body")).value_or(""));
      });
  if (!body) return std::unexpected(body.error());
  IssueThread thread;
  thread.body = std::move(*body);

  const auto fetch = [&](const std::optional<std::string>& next)
      -> std::expected<net::Page<IssueComment>, GhError> {
    // The first page asks for 100 comments; later pages use the path next_page_path accepted from
    // the Link header.
    const std::string page_path = next ? *next : *path + "/comments?per_page=100";
    const auto outcome =
        send_plain(state, rest_request(Method::Get, page_path));
    if (!outcome) return std::unexpected(outcome.error());
    auto page = read_answer<std::vector<IssueComment>>(
        *outcome, [&outcome](auto root) -> std::expected<std::vector<IssueComment>, GhError> {
          if (!json::array(root)) {
            return std::unexpected(
                error(ErrorCode::BadAnswer, "the comment list is not a list", outcome->status));
          }
          return read_comments(root);
        });
    if (!page) return std::unexpected(page.error());
    std::optional<std::string_view> link;
    // When several Link headers are present, only the last one is read.
    if (const auto links = outcome->headers.get_all("Link"); !links.empty()) link = links.back();
    auto following = next_page_path(link);
    if (!following) return std::unexpected(following.error());
    return net::Page<IssueComment>{std::move(*page), std::move(*following)};
  };
  auto comments = net::collect_pages<IssueComment, GhError>(
      fetch, net::PagerLimits{.max_pages = state.options.max_pages});
  if (!comments)
    return std::unexpected(list_error(std::move(comments.error()), "the comment list"));
  thread.comments = std::move(*comments);
  // Notes are derived after all the comments are collected, so they keep the comments' order
  // across pages.
  thread.notes = notes_of(thread.comments);
  return thread;
}

// Sends a PATCH with {"body": body}. Its answer is not read beyond success, and a failed patch
// returns send's error.
std::expected<void, GhError> GhService::write_issue_body(const Repository& repository,
                                                         std::uint64_t issue_number,
                                                         std::string_view body) {
  State& state = *state_;
  const auto path = issue_path(repository, issue_number);
  if (!path) return std::unexpected(path.error());
  const std::string request = request_body(Json{{"body", body}});
  const auto outcome = send_plain(state, rest_request(Method::Patch, *path, request));
  if (!outcome) return std::unexpected(outcome.error());
  return {};
}

// Formats the card with issues_client and then writes it as the whole issue body.
std::expected<void, GhError> GhService::write_card_body(const Repository& repository,
                                                        std::uint64_t issue_number,
                                                        const issues_client::CardIssueBody& card) {
  return write_issue_body(repository, issue_number, issues_client::format_card_body(card));
}

// Formats the JSON document with issues_client and writes the result as the whole issue body.
std::expected<void, GhError> GhService::write_body_document(const Repository& repository,
                                                            std::uint64_t issue_number,
                                                            const Json& document) {
  return write_issue_body(repository, issue_number,
                          issues_client::format_issue_body_json(document));
}

// Posts the formatted note as a new comment, so notes accumulate rather than replace one another.
std::expected<void, GhError> GhService::add_note(const Repository& repository,
                                                 std::uint64_t issue_number,
                                                 std::string_view content) {
  State& state = *state_;
  const auto path = issue_path(repository, issue_number);
  if (!path) return std::unexpected(path.error());
  const std::string request =
      request_body(Json{{"body", issues_client::format_note_comment(content)}});
  const auto outcome = send_plain(state, rest_request(Method::Post, *path + "/comments", request));
  if (!outcome) return std::unexpected(outcome.error());
  return {};
}

// Stores "<user_id>.png" under avatars/ on the avatar branch. The file name must be a single path
// segment. Returns the new sha parsed from the upload answer.
std::expected<std::string, GhError> GhService::upload_avatar(const Repository& repository,
                                                             std::string_view user_id,
                                                             std::string_view content_base64) {
  auto file = path_segment(std::string(user_id) + ".png");
  if (!file) return std::unexpected(file.error());
  // Adapts the avatar contents reader to the Upload interface, keeping only the sha or the
  // reader's error text.
  const auto sha_of = [](const Json& document) -> std::expected<std::string, std::string> {
    auto contents = avatar_branch_client::parse_contents_response(document);
    if (!contents) return std::unexpected(std::move(contents.error()));
    return std::move(contents->sha);
  };
  return upload(*state_, Upload{.repository = repository,
                                .path = "avatars/" + *file,
                                .branch = avatar_branch_client::BRANCH,
                                .document =
                                    [&](std::optional<std::string_view> sha) {
                                      return avatar_branch_client::build_upload_args(
                                          user_id, content_base64, sha);
                                    },
                                .parse_contents_sha = sha_of,
                                .parse_upload = &avatar_branch_client::parse_upload_response});
}

// Like upload_avatar, but always targets the product-images repository and stores
// "<product_id>.jpg" under images/ on its branch.
std::expected<std::string, GhError> GhService::upload_product_image(
    std::string_view product_id, std::string_view content_base64) {
  auto file = path_segment(std::string(product_id) + ".jpg");
  if (!file) return std::unexpected(file.error());
  // Adapts the product-images contents reader to the Upload interface, keeping only the sha or the
  // reader's error text.
  const auto sha_of = [](const Json& document) -> std::expected<std::string, std::string> {
    auto contents = product_images_branch_client::parse_contents_response(document);
    if (!contents) return std::unexpected(std::move(contents.error()));
    return std::move(contents->sha);
  };
  return upload(*state_,
                Upload{.repository = product_images_repository(),
                       .path = "images/" + *file,
                       .branch = product_images_branch_client::BRANCH,
                       .document =
                           [&](std::optional<std::string_view> sha) {
                             return product_images_branch_client::build_upload_json(
                                 product_id, content_base64, sha);
                           },
                       .parse_contents_sha = sha_of,
                       .parse_upload = &product_images_branch_client::parse_upload_response});
}

// Returns a copy of every wait recorded so far across all calls on this service.
std::vector<Wait> GhService::waits() const { return state_->waits.all(); }

}  // namespace integrations::github::gh_service
