#include "integrations/github/gh_cli_client.hpp"

#include <array>
#include <utility>

#include "integrations/core/internal/fast_json.hpp"
#include "integrations/core/internal/platform.hpp"
#include "integrations/core/json_access.hpp"
#include "integrations/github/internal/recipient_fields.hpp"

namespace integrations::github::gh_cli_client {
namespace {

namespace json = core::json_access;
namespace fast_json = core::fast_json;

// Reads `text` with `reader` (see fast_json::read); a text that is not JSON
// gives "JSON parse error: " and the reader's description.
template <typename Result, typename Reader>
std::expected<Result, std::string> read_printed(std::string_view text, Reader reader) {
  return fast_json::read(text, reader, [](std::string error) -> std::expected<Result, std::string> {
    return std::unexpected("JSON parse error: " + error);
  });
}

// The members of one field-value node that its entries come from, gathered
// in one pass over the node. A node holds a handful of members, and looking
// the five keys up one by one cost more than making the entries. A key given
// twice keeps its last value, as member lookup does.
template <typename View>
struct ValueNode {
  View field{};
  View text{};
  View name{};
  View url{};
  View color{};
};

template <typename Source>
auto members_of(const Source& value_node) {
  using View = decltype(json::view_of(value_node));
  ValueNode<View> found;
  const auto members = json::object(json::view_of(value_node));
  if (!members) return found;
  for (const auto& [key, value] : *members) {
    const std::string_view name = key;
    if (name == "field") {
      found.field = json::view_of(value);
    } else if (name == "text") {
      found.text = json::view_of(value);
    } else if (name == "name") {
      found.name = json::view_of(value);
    } else if (name == "url") {
      found.url = json::view_of(value);
    } else if (name == "color") {
      found.color = json::view_of(value);
    }
  }
  return found;
}

// The value text of one field-value node: the first of "text", "name" and
// "url" that is present decides, whatever its kind, so a present null "text"
// gives no value even when "name" holds one.
template <typename View>
std::optional<std::string_view> field_value(const ValueNode<View>& node) {
  if (json::is_present(node.text)) return json::text(node.text);
  if (json::is_present(node.name)) return json::text(node.name);
  return json::text(node.url);
}

// The entries an item's value nodes give its row, in order: for each node
// with a field name and a value, "<name>_color" with the node's colour when
// it has one, then the name with the value. A later entry of a key replaces
// an earlier one. `count` is told the number of value nodes first.
template <typename Source, typename Count, typename Enter>
void for_each_entry(const Source& item, Count count, Enter enter) {
  const auto values = json::array(json::at_pointer(json::view_of(item), "/fieldValues/nodes"));
  if (!values) return;
  count(values->size());
  std::string color_key;
  for (const auto& value_node : *values) {
    const auto node = members_of(value_node);
    const auto name = json::text(json::member(node.field, "name"));
    const auto value = field_value(node);
    if (!name || !value) continue;
    if (const auto color = json::text(node.color)) {
      color_key.assign(*name).append("_color");
      enter(std::string_view(color_key), *color);
    }
    enter(*name, *value);
  }
}

template <typename Source>
GithubProjectRow read_row(const Source& item) {
  GithubProjectRow row;
  row.item_id = json::text(json::member(item, "id")).value_or("");
  for_each_entry(
      item,
      // About one entry per value node (colours make up for the skipped
      // nodes); reserving saves the table several rehashes per row.
      [&row](std::size_t nodes) { row.fields.reserve(nodes); },
      [&row](std::string_view key, std::string_view text) {
        row.fields.insert_or_assign(std::string(key), std::string(text));
      });
  return row;
}

// The item nodes of a page of project items, and the next page's cursor.
template <typename View>
struct PageItems {
  decltype(json::array(std::declval<View>())) nodes;
  std::optional<std::string> next_cursor;
};

template <typename View>
std::expected<PageItems<View>, std::string> page_items(View root) {
  const auto items = json::at_pointer(root, "/data/node/items");
  if (!json::is_present(items)) return std::unexpected(std::string("missing /data/node/items"));
  const bool has_next =
      json::boolean(json::at_pointer(items, "/pageInfo/hasNextPage")).value_or(false);
  const auto end_cursor = json::text(json::at_pointer(items, "/pageInfo/endCursor"));
  const auto nodes = json::array(json::member(items, "nodes"));
  if (!nodes) return std::unexpected(std::string("missing nodes array"));
  PageItems<View> page{nodes, std::nullopt};
  if (has_next && end_cursor) page.next_cursor = std::string(*end_cursor);
  return page;
}

// The records of one page's items, found without building rows: of the
// entries an item gives its row, only those of the record's fields are kept
// (the last entry of a field wins, as in the row's table).
template <typename View>
std::expected<RecipientsPage, std::string> read_recipients_page(View root) {
  namespace fields = recipient_fields;
  auto items = page_items(root);
  if (!items) return std::unexpected(std::move(items.error()));
  RecipientsPage page;
  page.next_cursor = std::move(items->next_cursor);
  page.mapped.recipients.reserve(items->nodes->size());
  for (const auto& item : *items->nodes) {
    std::array<std::string_view, fields::FIELD_COUNT> texts{};
    fields::Values<const std::string_view> values{};
    for_each_entry(
        item, [](std::size_t) {},
        [&texts, &values](std::string_view key, std::string_view text) {
          if (const auto field = fields::field_named(key)) {
            texts[*field] = text;
            values[*field] = &texts[*field];
          }
        });
    std::string item_id(json::text(json::member(item, "id")).value_or(""));
    if (auto record = fields::record_of(std::move(item_id), values)) {
      page.mapped.recipients.push_back(std::move(*record));
    } else {
      page.mapped.warnings.push_back(
          {std::move(item_id), std::string(project_mapping::MISSING_KEY_MESSAGE)});
    }
  }
  return page;
}

template <typename View>
std::expected<ProjectItemsPage, std::string> read_items_page(View root) {
  auto items = page_items(root);
  if (!items) return std::unexpected(std::move(items.error()));
  ProjectItemsPage page;
  page.next_cursor = std::move(items->next_cursor);
  page.rows.reserve(items->nodes->size());
  for (const auto& item : *items->nodes) page.rows.push_back(read_row(item));
  return page;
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
  return read_printed<ProjectItemsPage>(text, [](auto root) { return read_items_page(root); });
}

std::expected<RecipientsPage, std::string> parse_recipients_page(
    core::json_access::ReceivedText text) {
  return fast_json::read(text, [](auto root) { return read_recipients_page(root); },
                         [](std::string error) -> std::expected<RecipientsPage, std::string> {
                           return std::unexpected("JSON parse error: " + error);
                         });
}

std::expected<std::optional<std::string>, std::string> parse_field_id_response(
    std::string_view text, std::string_view field_name) {
  using Result = std::expected<std::optional<std::string>, std::string>;
  return read_printed<std::optional<std::string>>(text, [field_name](auto root) -> Result {
    const auto nodes = json::array(json::at_pointer(root, "/data/node/fields/nodes"));
    if (!nodes) return std::unexpected(std::string("missing /data/node/fields/nodes"));
    for (const auto& node : *nodes) {
      if (json::text(json::member(node, "name")).value_or("") == field_name) {
        // The first field of that name decides, even without a text id.
        return json::owned_text(json::member(node, "id"));
      }
    }
    return std::optional<std::string>();
  });
}

std::expected<std::string, std::string> parse_add_item_response(std::string_view text) {
  using Result = std::expected<std::string, std::string>;
  return read_printed<std::string>(text, [](auto root) -> Result {
    if (auto id = json::owned_text(
            json::at_pointer(root, "/data/addProjectV2DraftIssue/projectItem/id"))) {
      return std::move(*id);
    }
    return std::unexpected(std::string("missing /data/addProjectV2DraftIssue/projectItem/id"));
  });
}

}  // namespace integrations::github::gh_cli_client
