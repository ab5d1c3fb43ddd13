#include "integrations/github/gh_cli_client.hpp"

#include <array>

#include "integrations/core/internal/platform.hpp"
#include "integrations/core/json_access.hpp"

namespace integrations::github::gh_cli_client {
namespace {

namespace json = core::json_access;

std::expected<json::Json, std::string> parse_printed(std::string_view text) {
  auto document = json::parse(text);
  if (!document) return std::unexpected("JSON parse error: " + document.error());
  return document;
}

// The members of one field-value node that its entries come from, gathered
// in one pass over the node. A node holds a handful of members, and looking
// the five keys up one by one cost more than making the entries.
struct ValueNode {
  const json::Json* field = nullptr;
  const json::Json* text = nullptr;
  const json::Json* name = nullptr;
  const json::Json* url = nullptr;
  const json::Json* color = nullptr;
};

ValueNode members_of(const json::Json& value_node) {
  ValueNode found;
  const auto* members = json::object(&value_node);
  if (members == nullptr) return found;
  for (const auto& [key, value] : *members) {
    const std::string_view name = key;
    if (name == "field") {
      found.field = &value;
    } else if (name == "text") {
      found.text = &value;
    } else if (name == "name") {
      found.name = &value;
    } else if (name == "url") {
      found.url = &value;
    } else if (name == "color") {
      found.color = &value;
    }
  }
  return found;
}

// The value text of one field-value node: the first of "text", "name" and
// "url" that is present decides, whatever its kind, so a present null "text"
// gives no value even when "name" holds one.
std::optional<std::string_view> field_value(const ValueNode& node) {
  if (node.text != nullptr) return json::text(node.text);
  if (node.name != nullptr) return json::text(node.name);
  return json::text(node.url);
}

GithubProjectRow read_row(const json::Json& item) {
  GithubProjectRow row;
  row.item_id = json::text(json::member(item, "id")).value_or("");
  const auto* values = json::array(json::at_pointer(item, "/fieldValues/nodes"));
  if (values == nullptr) return row;
  // About one entry per value node (colours make up for the skipped nodes);
  // reserving saves the table several rehashes per row.
  row.fields.reserve(values->size());
  for (const auto& value_node : *values) {
    const ValueNode node = members_of(value_node);
    const auto name = json::text(json::member(node.field, "name"));
    const auto value = field_value(node);
    if (!name || !value) continue;
    if (const auto color = json::text(node.color)) {
      row.fields.insert_or_assign(std::string(*name) + "_color", std::string(*color));
    }
    row.fields.insert_or_assign(std::string(*name), std::string(*value));
  }
  return row;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ProjectItemsPage& page) {
  out << "ProjectItemsPage{rows: [";
  const char* separator = "";
  for (const auto& row : page.rows) {
    out << separator << row;
    separator = ", ";
  }
  return out << "], next_cursor: " << core::text::quoted_optional(page.next_cursor) << '}';
}

std::optional<std::filesystem::path> find_gh() {
  const std::array<std::string, 1> version{"--version"};
  if (core::platform::run_quietly("gh", version)) return std::filesystem::path("gh");
  // The install path only means something where it is an absolute path (on
  // Windows); elsewhere it would be looked up relative to the current
  // directory, where anybody may have created it.
  const std::filesystem::path install_path(GH_WINDOWS_INSTALL_PATH);
  if (install_path.is_absolute() && core::platform::path_exists(install_path)) return install_path;
  return std::nullopt;
}

std::expected<GhCliClient, ProjectClientError> GhCliClient::create(Locator locate) {
  auto found = locate != nullptr ? locate() : std::nullopt;
  if (!found) return std::unexpected(ProjectClientError::transport("gh CLI binary not found"));
  return GhCliClient(std::move(*found));
}

std::expected<ProjectItemsPage, std::string> parse_gh_response(std::string_view text) {
  const auto document = parse_printed(text);
  if (!document) return std::unexpected(document.error());
  const json::Json* items = json::at_pointer(*document, "/data/node/items");
  if (items == nullptr) return std::unexpected(std::string("missing /data/node/items"));
  const bool has_next =
      json::boolean(json::at_pointer(items, "/pageInfo/hasNextPage")).value_or(false);
  const auto end_cursor = json::text(json::at_pointer(items, "/pageInfo/endCursor"));
  const auto* nodes = json::array(json::member(items, "nodes"));
  if (nodes == nullptr) return std::unexpected(std::string("missing nodes array"));

  ProjectItemsPage page;
  page.rows.reserve(nodes->size());
  for (const auto& item : *nodes) page.rows.push_back(read_row(item));
  if (has_next && end_cursor) page.next_cursor = std::string(*end_cursor);
  return page;
}

std::expected<std::optional<std::string>, std::string> parse_field_id_response(
    std::string_view text, std::string_view field_name) {
  const auto document = parse_printed(text);
  if (!document) return std::unexpected(document.error());
  const auto* nodes = json::array(json::at_pointer(*document, "/data/node/fields/nodes"));
  if (nodes == nullptr) return std::unexpected(std::string("missing /data/node/fields/nodes"));
  for (const auto& node : *nodes) {
    if (json::text(json::member(node, "name")).value_or("") == field_name) {
      // The first field of that name decides, even without a text id.
      return json::owned_text(json::member(node, "id"));
    }
  }
  return std::optional<std::string>();
}

std::expected<std::string, std::string> parse_add_item_response(std::string_view text) {
  const auto document = parse_printed(text);
  if (!document) return std::unexpected(document.error());
  if (auto id = json::owned_text(
          json::at_pointer(*document, "/data/addProjectV2DraftIssue/projectItem/id"))) {
    return std::move(*id);
  }
  return std::unexpected(std::string("missing /data/addProjectV2DraftIssue/projectItem/id"));
}

}  // namespace integrations::github::gh_cli_client
