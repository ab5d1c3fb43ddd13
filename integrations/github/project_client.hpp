// In-memory client for a GitHub project board: serves, for one view of one
// project, the rows that the view shows.
//
//   auto client = GithubProjectClient().with_rows("p1", "v1", rows);
//   auto fetched = client.fetch_rows("p1", "v1");   // a copy of `rows`
//   client.fetch_rows("p1", "V1");                  // ProjectClientError NotFound
//
// Project and view are compared exactly (case-sensitive, untrimmed) and form
// one key together. A pair stored with an empty list answers with an empty
// list, not NotFound. Storing under a pair again replaces the earlier list.
#pragma once

#include <expected>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "integrations/core/client_error.hpp"

namespace integrations::github::project_client {

// Error of the project client (and of creating a `gh` client).
using ProjectClientError = core::ClientErrorForm<struct ProjectClientTag>;

// One item of a project board: its node id and, for every field value that has
// both a field name and a text value, the field name mapped to that text. A
// value that also carries a colour adds "<field name>_color" with the colour
// name as GitHub gives it. Values are kept exactly as received.
struct GithubProjectRow {
  std::string item_id;
  std::unordered_map<std::string, std::string> fields;

  friend bool operator==(const GithubProjectRow&, const GithubProjectRow&) = default;
  // GithubProjectRow{item_id: "...", fields: {"k": "v", ...}}, fields sorted by key.
  friend std::ostream& operator<<(std::ostream& out, const GithubProjectRow& row);
};

class GithubProjectClient {
 public:
  GithubProjectClient() = default;

  // Stores `rows` under (project, view), replacing what was there, and gives
  // the client back so that calls can be chained while it is built.
  GithubProjectClient&& with_rows(std::string project, std::string view,
                                  std::vector<GithubProjectRow> rows) &&;
  GithubProjectClient& with_rows(std::string project, std::string view,
                                 std::vector<GithubProjectRow> rows) &;

  // A copy of the rows stored under (project, view), or NotFound.
  [[nodiscard]] std::expected<std::vector<GithubProjectRow>, ProjectClientError> fetch_rows(
      std::string_view project, std::string_view view) const;

 private:
  std::map<std::pair<std::string, std::string>, std::vector<GithubProjectRow>> rows_;
};

}  // namespace integrations::github::project_client
