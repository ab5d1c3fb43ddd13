// The library's link to a GitHub project board through the `gh` command-line
// tool: locating `gh`, and reading what `gh` prints for project queries.
//
//   auto client = GhCliClient::create();      // Transport("gh CLI binary not found") without gh
//   auto page = parse_gh_response(printed);   // rows plus the cursor of the next page
//   while (page && page->next_cursor) { ... ask for the next page with *page->next_cursor ... }
//
// The parsers take the complete JSON text that `gh` printed and fail only on
// the conditions below, each with its exact message:
//   - text that is not JSON: "JSON parse error: " and the reader's description;
//   - parse_gh_response: no value at /data/node/items ("missing /data/node/items"),
//     or no "nodes" list in it ("missing nodes array");
//   - parse_field_id_response: no list at /data/node/fields/nodes
//     ("missing /data/node/fields/nodes"); no field of that name is a success
//     with an absent id;
//   - parse_add_item_response: no text at /data/addProjectV2DraftIssue/projectItem/id
//     ("missing /data/addProjectV2DraftIssue/projectItem/id").
// Malformed parts inside a page are not errors: an item without a text "id"
// gets an empty item_id, an item without field values gets empty fields, and
// value nodes without a field name or a text value are skipped.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/core/json_access.hpp"
#include "integrations/github/project_client.hpp"
#include "integrations/github/project_mapping.hpp"

namespace integrations::github::gh_cli_client {

using project_client::GithubProjectRow;
using project_client::ProjectClientError;

// Where `gh` is installed by default on Windows.
inline constexpr std::string_view GH_WINDOWS_INSTALL_PATH = "C:/Program Files/GitHub CLI/gh.exe";

// One page of project items: the rows in the order of the answer's item nodes,
// and the cursor for the next page when the board has more items.
struct ProjectItemsPage {
  std::vector<GithubProjectRow> rows;
  std::optional<std::string> next_cursor;

  friend bool operator==(const ProjectItemsPage&, const ProjectItemsPage&) = default;
  friend std::ostream& operator<<(std::ostream& out, const ProjectItemsPage& page);
};

// Locates `gh`: the bare name "gh" when `gh --version` can be started through
// the executable search path (its output is thrown away, its exit status not
// looked at); otherwise the Windows install path when something exists there;
// otherwise absent. Nothing is remembered between calls.
[[nodiscard]] std::optional<std::filesystem::path> find_gh();

class GhCliClient {
 public:
  using Locator = std::optional<std::filesystem::path> (*)();

  // A client for the `gh` that `locate` finds (find_gh by default), or
  // Transport("gh CLI binary not found").
  [[nodiscard]] static std::expected<GhCliClient, ProjectClientError> create(
      Locator locate = &find_gh);

  // The location of `gh` this client runs: "gh" or the install path.
  [[nodiscard]] const std::filesystem::path& gh_path() const noexcept { return gh_path_; }

 private:
  explicit GhCliClient(std::filesystem::path gh_path) : gh_path_(std::move(gh_path)) {}

  std::filesystem::path gh_path_;
};

[[nodiscard]] std::expected<ProjectItemsPage, std::string> parse_gh_response(std::string_view text);

// One page of project items read straight into recipient records, without
// building its rows: the records and warnings map_rows gives for the page's
// rows, and the next page's cursor. It fails as parse_gh_response fails, with
// the same messages; pages read one after another give what map_rows gives
// for all their rows.
struct RecipientsPage {
  project_mapping::MappingResult mapped;
  std::optional<std::string> next_cursor;

  friend bool operator==(const RecipientsPage&, const RecipientsPage&) = default;
};
[[nodiscard]] std::expected<RecipientsPage, std::string> parse_recipients_page(
    core::json_access::ReceivedText text);

[[nodiscard]] std::expected<std::optional<std::string>, std::string> parse_field_id_response(
    std::string_view text, std::string_view field_name);

[[nodiscard]] std::expected<std::string, std::string> parse_add_item_response(
    std::string_view text);

}  // namespace integrations::github::gh_cli_client
