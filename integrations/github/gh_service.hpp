// Sends the library's GitHub requests through the `gh` command-line tool: a
// project board read to its end, its field ids and new draft items; issue
// bodies, comments and notes; image uploads to the avatar and product-image
// branches. Every call waits out GitHub's rate limits and retries what is
// safe to retry; writes go one at a time and spaced apart.
//
//   net::Clock& clock = net::system_clock();
//   gh_service::GhService github({.program = "gh", .token = token}, clock);
//   auto recipients = github.read_recipients("PVT_kwDOABCD");   // every page, or an error
//   if (!recipients) report(recipients.error());                 // a net::Error, e.g. Throttled
//   auto issue = github.read_issue({"octo", "records"}, 42);     // body and every comment
//   github.add_note({"octo", "records"}, 42, "Shipped today");
//   for (const auto& wait : github.waits()) log(wait);           // every wait taken, and why
//
// Calls:
//   - Each call is one run of `gh api --include`, in an environment where
//     gh's presentation settings cannot change what it prints (colour, pager,
//     prompts, update notice and debug log off: gh_runner::gh_environment);
//     gh's host, tokens, configuration folder, proxies and certificate
//     settings come from the user's environment as they are. For a GitHub
//     Enterprise host (GH_HOST), gh reads the token from GH_ENTERPRISE_TOKEN
//     (give it through `environment`, or the process's own); `token` goes to
//     gh as GH_TOKEN, which gh sends to github.com only. The token, when given,
//     reaches gh as GH_TOKEN: never as an argument, in an error, a wait
//     record or a rendering. Request bodies go to gh's standard input
//     ("--input -"), never on its command line.
//   - REST paths are built from percent-encoded segments (every byte but
//     A-Z a-z 0-9 - . _ ~ becomes %XX), so no owner, repository, product or
//     user id can add a path segment, a query, a gh placeholder such as
//     "{owner}", or a gh option; an empty segment, "." or ".." is refused
//     (InvalidArgument) before gh is run. Issue numbers are numbers.
//   - The comments of an issue are read 100 at a time, following the Link
//     header's rel="next" address; only its path and query are passed on to
//     gh (so the request goes to gh's own host), and an address that is not
//     an API path of a repository is a BadAnswer.
//   - A board is read through its pages' endCursor while hasNextPage; a list
//     is complete or an error, never a part of one.
//
// Retries and waits (all through the injected clock, each one recorded; each
// call is one net::send_with_retries loop with gh's runs as its transport and
// the write spacing and GitHub's reading of each answer as its limiter):
//   - Throttled (a rate limit: the primary limit spent, a secondary limit
//     with or without retry-after, any 429, GraphQL RATE_LIMITED): waits as
//     GitHub says (gh_runner::throttle_wait: retry-after; else until the
//     reset time; else a minute, doubling) and tries again, for reads and
//     writes alike: a throttled request was not carried out.
//   - Unavailable (5xx): reads only (REST GETs and GraphQL queries) are tried
//     again, after initial_backoff, doubling up to max_backoff. A write is
//     not repeated blindly: GitHub may have acted on it.
//   - Budgets per call: at most `max_attempts` runs of gh, and at most
//     `max_total_wait` of waiting; a wait that does not fit in what is left
//     ends the call with the error (a Throttled error carries the wait asked
//     for).
//   - A write whose run of gh ended without GitHub's answer after gh may
//     have sent it (gh ran past `time_limit`, or its connection broke) is
//     never repeated: its error is OutcomeUnknown (failure TimedOut for a
//     time-out), and the caller checks before trying again. A write gh could
//     not start is not such a write.
//   - Writes (GraphQL mutations, REST POST, PATCH and PUT) go one at a time
//     and start at least `write_spacing` (a second) after the previous write
//     ended, as GitHub asks to avoid its secondary rate limits.
//
// Uploads: the file's current blob sha is read first (a 404 means a new
// file), then the library's upload document is PUT. A 409, or a 422 that
// names the sha, means the file changed in between: the sha is read again
// and the upload tried once more; a second conflict is a Conflict error.
//
// A service is safe to use from several threads at once; the clock must
// outlive it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "integrations/core/json_access.hpp"
#include "integrations/github/issues_client.hpp"
#include "integrations/github/project_client.hpp"
#include "integrations/github/project_mapping.hpp"
#include "integrations/net/clock.hpp"
#include "integrations/net/error.hpp"
#include "integrations/net/retry.hpp"

namespace integrations::github::gh_service {

using project_client::GithubProjectRow;

// Every call's error is a net::Error: InvalidArgument (a name or id that
// cannot be sent; gh was not run), Unauthorized (gh is not logged in, or the
// token was refused), Forbidden (403 that is not a rate limit, or a token
// without a scope the request needs: reason "missing_scope", needed_scope),
// NotFound (404, or GraphQL NOT_FOUND), Throttled (a rate limit outlasting
// the retry budget; server_wait and resets_at say what GitHub asked, and the
// message says when the limit resets or how long GitHub asked to wait, when
// it said so), Unavailable (5xx, after
// the retries for a read), Conflict (an upload whose file changed twice while
// it was sent), Rejected (another 4xx, a GraphQL error), BadAnswer (an answer
// that does not read as expected, or a paging loop), Transport (gh could not
// be run, ran too long, or printed no HTTP answer), OutcomeUnknown (a write
// gh may have sent without an answer), Cancelled (Options::stop).
using GhError = net::Error;
using net::ErrorCode;

// The reasons a GhError may give (net::Error::reason).
namespace reasons {
// Forbidden: the token lacks an OAuth scope the request needs (GraphQL's
// INSUFFICIENT_SCOPES, or a 403 that names a scope); needed_scope names it
// when GitHub did.
inline constexpr std::string_view MISSING_SCOPE = "missing_scope";
}  // namespace reasons

// The project client's form of an error (Unauthorized, NotFound, or
// Transport with the kind and message), for callers that serve rows as the
// in-memory project client does.
[[nodiscard]] project_client::ProjectClientError to_project_client_error(const GhError& error);

// gh's retry budgets per call: at most 5 runs of gh, 20 minutes of waits
// in all, a first wait of a second after a 5xx answer to a read, doubled up
// to 30 s; no jitter, and a run of gh without GitHub's answer is never
// repeated (its failures are gh's, not the network's).
inline constexpr net::RetryPolicy DEFAULT_RETRY{.max_attempts = 5,
                                                .initial_backoff = std::chrono::seconds(1),
                                                .max_backoff = std::chrono::seconds(30),
                                                .max_total_wait = std::chrono::minutes(20),
                                                .jitter = false,
                                                .retry_failures = false};

// One wait the service took: "throttled" (GitHub said to wait), "retry"
// (backoff after a 5xx answer to a read), "write_spacing" (the pause between
// two writes).
using net::Wait;

struct Options {
  // `gh` by name (looked up in PATH) or by absolute path.
  std::string program = "gh";
  // Given to gh as GH_TOKEN; absent: gh's own login.
  std::optional<std::string> token{};
  // More variables for gh's environment (name, value).
  std::vector<std::pair<std::string, std::string>> environment{};
  // The time one run of gh may take.
  std::chrono::milliseconds time_limit{std::chrono::minutes(2)};
  net::RetryPolicy retry = DEFAULT_RETRY;
  // The least time from the end of one write to the start of the next.
  std::chrono::milliseconds write_spacing{1000};
  // The most pages of one list (100 items each).
  std::size_t max_pages = 1000;
  // Progress, for displays: each wait before it is taken, and each page of
  // a list once read (pages and items so far). Called on the calling
  // thread, without locks held.
  std::function<void(const Wait&)> on_wait{};
  std::function<void(std::size_t pages, std::size_t items)> on_page{};
  // Once a stop is asked for, any wait ends, a run of gh already going is
  // ended (with what it started), no further run starts, and the call ends
  // with Cancelled.
  std::stop_token stop{};
};

// A repository: its owner's login and its name.
struct Repository {
  std::string owner;
  std::string name;

  friend bool operator==(const Repository&, const Repository&) = default;
};

// The repository that holds the product images (product_images_branch_client).
[[nodiscard]] Repository product_images_repository();

// One comment of an issue, as the REST comment list gives it.
struct IssueComment {
  std::string author{};      // the user's login; empty when not given
  std::string created_at{};  // as written, not parsed
  std::string body{};

  friend bool operator==(const IssueComment&, const IssueComment&) = default;
  friend std::ostream& operator<<(std::ostream& out, const IssueComment& comment);
};

// An issue's body (empty when it has none) and all its comments in order,
// with the notes among them (issues_client::parse_note_comments).
struct IssueThread {
  std::string body{};
  std::vector<IssueComment> comments{};
  std::vector<issues_client::GhNoteComment> notes{};

  friend bool operator==(const IssueThread&, const IssueThread&) = default;
};

// `text` as one percent-encoded URL path segment, or InvalidArgument for the
// empty text, "." and "..".
[[nodiscard]] std::expected<std::string, GhError> path_segment(std::string_view text);

// The gh endpoint (path and query, no leading "/") of a Link header's
// rel="next" address, or absent when the header has none. BadAnswer when the
// address is not an https address of a repository's API path
// ("repos/..." or "repositories/...", after an "api/v3/" prefix if any) made
// of URL-safe characters without "." or ".." segments.
[[nodiscard]] std::expected<std::optional<std::string>, GhError> next_page_path(
    std::optional<std::string_view> link_header);

class GhService {
 public:
  // Sends through gh as `options` say (gh_runner::GhTransport).
  GhService(Options options, net::Clock& clock);
  // Sends through `transport`, which answers requests as GhTransport does
  // (a REST path or "graphql" as the url; gh's report in its headers):
  // tests and soaks give one that injects faults. `program`, `token` and
  // `environment` of `options` are then not used. The transport must
  // outlive the service.
  GhService(Options options, net::Transport& transport, net::Clock& clock);
  ~GhService();
  GhService(GhService&&) noexcept;
  GhService& operator=(GhService&&) noexcept;

  // Every item of the board, in the board's order.
  [[nodiscard]] std::expected<std::vector<GithubProjectRow>, GhError> read_board(
      std::string_view project_id);
  // The board's items as recipient records, with the mapping's warnings.
  [[nodiscard]] std::expected<project_mapping::MappingResult, GhError> read_recipients(
      std::string_view project_id);
  // The id of the board's field named `field_name`; absent when it has none.
  [[nodiscard]] std::expected<std::optional<std::string>, GhError> field_id(
      std::string_view project_id, std::string_view field_name);
  // Adds a draft item to the board; the new item's id.
  [[nodiscard]] std::expected<std::string, GhError> add_draft_item(
      std::string_view project_id, std::string_view title,
      std::optional<std::string_view> body = std::nullopt);

  [[nodiscard]] std::expected<IssueThread, GhError> read_issue(const Repository& repository,
                                                               std::uint64_t issue_number);
  // Replaces the issue's body with `body`, unchanged.
  [[nodiscard]] std::expected<void, GhError> write_issue_body(const Repository& repository,
                                                              std::uint64_t issue_number,
                                                              std::string_view body);
  // The body issues_client::format_card_body writes.
  [[nodiscard]] std::expected<void, GhError> write_card_body(
      const Repository& repository, std::uint64_t issue_number,
      const issues_client::CardIssueBody& card);
  // A product or product-unit document, in issues_client::format_issue_body_json's form.
  [[nodiscard]] std::expected<void, GhError> write_body_document(
      const Repository& repository, std::uint64_t issue_number,
      const core::json_access::Json& document);
  // Posts issues_client::format_note_comment(content) as a comment.
  [[nodiscard]] std::expected<void, GhError> add_note(const Repository& repository,
                                                      std::uint64_t issue_number,
                                                      std::string_view content);

  // Stores the avatar of `user_id` as "avatars/<user_id>.png" on the
  // avatar branch of `repository`; the new blob sha.
  [[nodiscard]] std::expected<std::string, GhError> upload_avatar(const Repository& repository,
                                                                  std::string_view user_id,
                                                                  std::string_view content_base64);
  // Stores the image of `product_id` as "images/<product_id>.jpg" on the
  // product-image branch (where its raw address points); the new blob sha.
  [[nodiscard]] std::expected<std::string, GhError> upload_product_image(
      std::string_view product_id, std::string_view content_base64);

  // Every wait taken so far, in order.
  [[nodiscard]] std::vector<Wait> waits() const;

  // What the service holds (its gh, its write lock, its waits); opaque.
  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace integrations::github::gh_service
