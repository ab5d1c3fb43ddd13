/*
 * Implements the in-memory project client. with_rows stores a row list under an exact (project,
 * view) pair, and fetch_rows looks the pair up and returns a copy or NotFound. Rows print in a
 * stable form sorted by key.
 */
#include "integrations/github/project_client.hpp"

#include "integrations/core/text.hpp"

namespace integrations::github::project_client {

std::ostream& operator<<(std::ostream& out, const GithubProjectRow& row) {
  // The unordered field table has no fixed order, so copying its views into a std::map sorts them
  // by key: {"b","a"} prints "a" first.
  const std::map<std::string_view, std::string_view> sorted(row.fields.begin(), row.fields.end());
  out << "GithubProjectRow{item_id: " << core::text::quoted(row.item_id) << ", fields: {";
  const char* separator = "";
  for (const auto& [name, value] : sorted) {
    out << separator << core::text::quoted(name) << ": " << core::text::quoted(value);
    separator = ", ";
  }
  return out << "}}";
}

GithubProjectClient&& GithubProjectClient::with_rows(std::string project, std::string view,
                                                     std::vector<GithubProjectRow> rows) && {
  rows_.insert_or_assign({std::move(project), std::move(view)}, std::move(rows));
  return std::move(*this);
}

GithubProjectClient& GithubProjectClient::with_rows(std::string project, std::string view,
                                                    std::vector<GithubProjectRow> rows) & {
  rows_.insert_or_assign({std::move(project), std::move(view)}, std::move(rows));
  return *this;
}

std::expected<std::vector<GithubProjectRow>, ProjectClientError> GithubProjectClient::fetch_rows(
    std::string_view project, std::string_view view) const {
  // Both views are copied into strings because the map's key is a pair of std::string and the map
  // has no heterogeneous lookup.
  const auto found = rows_.find({std::string(project), std::string(view)});
  if (found == rows_.end()) return std::unexpected(ProjectClientError::not_found());
  return found->second;
}

}  // namespace integrations::github::project_client
