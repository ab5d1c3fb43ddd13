/*
 * Turns a verified webhook delivery's JSON body into an Event of typed records, and picks the
 * payload out of form-encoded bodies. read_event parses the body with the fast reader and
 * dispatches on the service. Shopify order, fulfillment and return topics go through the Shopify
 * record rules. GitHub issues, issue_comment and projects_v2_item actions become issue references,
 * body records, note comments and board item changes. A handler sets recognised once the payload
 * names something it reads, and records of an unrecognised event are dropped. is_form and
 * form_payload find the URL-encoded `payload` field of a form body.
 */
#include "integrations/webhooks/events.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "integrations/core/internal/fast_json.hpp"
#include "integrations/core/text.hpp"
#include "integrations/shopify/internal/record_rules.hpp"

namespace integrations::webhooks::events {
namespace {

namespace json = core::json_access;
namespace rules = shopify::internal;
namespace issues = github::issues_client;
using shopify::graphql_client::ReturnLineItem;
using shopify::graphql_client::ReturnStatus;
using shopify::graphql_client::ShopifyReturn;

// Any of these topics reads the body both as an order and as a tagged order, keeping each read
// that succeeds.
constexpr std::array<std::string_view, 6> ORDER_TOPICS = {
    "orders/create", "orders/updated", "orders/cancelled",
    "orders/paid",   "orders/fulfilled", "orders/partially_fulfilled"};
// The body's order_id ties each fulfillment to its order.
constexpr std::array<std::string_view, 2> FULFILLMENT_TOPICS = {"fulfillments/create",
                                                               "fulfillments/update"};

struct ReturnTopic {
  std::string_view topic;
  std::optional<ReturnStatus> status;  // what the topic sets, when the payload says nothing
};
// The process and update topics imply no status, so such a return is recorded only when its
// payload carries a status.
const std::array<ReturnTopic, 8> RETURN_TOPICS = {{
    {"returns/request", ReturnStatus::Requested},
    {"returns/approve", ReturnStatus::Open},
    {"returns/decline", ReturnStatus::Declined},
    {"returns/cancel", ReturnStatus::Canceled},
    {"returns/close", ReturnStatus::Closed},
    {"returns/reopen", ReturnStatus::Open},
    {"returns/process", std::nullopt},
    {"returns/update", std::nullopt},
}};

// Board item actions read into a BoardItemChange; any other action leaves the event unrecognised.
constexpr std::array<std::string_view, 7> BOARD_ACTIONS = {
    "created", "edited", "deleted", "archived", "restored", "converted", "reordered"};

// Exact, case-sensitive linear search over a short list.
bool listed(std::string_view value, const auto& list) {
  for (const auto& entry : list) {
    if (entry == value) return true;
  }
  return false;
}

// ASCII-only upper-casing: bytes outside a to z, UTF-8 included, are kept, so "requested" becomes
// "REQUESTED" before from_graphql.
std::string upper_ascii(std::string_view text) {
  std::string upper(text);
  for (char& character : upper) {
    if (character >= 'a' && character <= 'z') character = static_cast<char>(character - 'a' + 'A');
  }
  return upper;
}

// --- Shopify ----------------------------------------------------------------

template <typename View>
void read_shopify(std::string_view topic, View root, Event& event) {
  // The topic counts as recognised even when neither read succeeds, leaving an event with no
  // records.
  if (listed(topic, ORDER_TOPICS)) {
    event.recognised = true;
    if (auto order = rules::read_order(root)) event.records.emplace_back(std::move(*order));
    if (auto tagged = rules::read_tagged_order(root)) event.records.emplace_back(std::move(*tagged));
    return;
  }
  if (listed(topic, FULFILLMENT_TOPICS)) {
    event.recognised = true;
    // Without a numeric order_id the fulfillment is dropped, though the topic stays recognised.
    const auto order_id = rules::numeric_id(json::member(root, "order_id"));
    if (!order_id) return;
    if (auto fulfillment = rules::read_fulfillment(*order_id, root)) {
      event.records.emplace_back(std::move(*fulfillment));
    }
    return;
  }
  // Each topic is listed once, so at most one entry matches and that pass returns.
  for (const auto& entry : RETURN_TOPICS) {
    if (entry.topic != topic) continue;
    event.recognised = true;
    std::string id = rules::text_or_empty(json::member(root, "admin_graphql_api_id"));
    if (id.empty()) {
      const auto number = rules::numeric_id(json::member(root, "id"));
      if (!number) return;
      id = "gid://shopify/Return/" + *number;
    }
    // A status text in the payload, upper-cased first, replaces the topic's default; the return is
    // kept only if a status results.
    std::optional<ReturnStatus> status = entry.status;
    if (const auto text = json::text(json::member(root, "status"))) {
      status = ReturnStatus::from_graphql(upper_ascii(*text));
    }
    if (!status) return;
    std::vector<ReturnLineItem> line_items;
    if (const auto lines = json::array(json::member(root, "return_line_items"))) {
      // Only each line's quantity is kept.
      for (const auto& line : *lines) line_items.push_back({.quantity = rules::return_line_quantity(line)});
    }
    event.records.emplace_back(ShopifyReturn{
        .id = std::move(id),
        .status = *status,
        .name = rules::text_or_empty(json::member(root, "name")),
        .line_items = std::move(line_items),
    });
    return;
  }
}

// --- GitHub -----------------------------------------------------------------

template <typename View>
std::optional<IssueRef> issue_ref(View root) {
  // Both the repository's full name and the issue number must be present, or there is no
  // reference.
  const auto repository = json::text(json::at_pointer(root, "/repository/full_name"));
  const auto number = json::integer<std::uint64_t>(json::at_pointer(root, "/issue/number"));
  if (!repository || !number) return std::nullopt;
  return IssueRef{.repository = std::string(*repository), .number = *number};
}

// The card, product or unit record `body` holds, if any (see the header).
void read_body_record(std::string_view body, std::vector<Record>& records) {
  // The body is parsed as JSON only to choose a record parser; keys are tried as card_id,
  // serial_id, then product_id, so a body with card_id and serial_id reads as a card.
  const auto document = issues::parse_issue_body_json(body);
  if (!document || !document->is_object()) return;
  if (document->contains("card_id")) {
    if (auto card = issues::parse_card_body(body)) records.emplace_back(std::move(*card));
  } else if (document->contains("serial_id")) {
    if (auto unit = issues::parse_unit_body(body)) records.emplace_back(std::move(*unit));
  } else if (document->contains("product_id")) {
    if (auto product = issues::parse_product_body(body)) records.emplace_back(std::move(*product));
  }
}

template <typename View>
void read_issues(std::string_view action, View root, Event& event) {
  // Only opened and edited issues are read; other actions leave the event unrecognised.
  if (action != "opened" && action != "edited") return;
  const auto issue = issue_ref(root);
  if (!issue) return;
  event.recognised = true;
  // The issue reference goes first, then any record the issue body holds.
  event.records.emplace_back(*issue);
  if (const auto body = json::text(json::at_pointer(root, "/issue/body"))) {
    read_body_record(*body, event.records);
  }
}

template <typename View>
void read_issue_comment(std::string_view action, View root, Event& event) {
  if (action != "created" && action != "edited") return;
  const auto issue = issue_ref(root);
  if (!issue) return;
  // Recognised once the issue is known, even if the comment then turns out not to be a note, in
  // which case records stay empty.
  event.recognised = true;
  const auto comment = json::member(root, "comment");
  const auto comment_body = json::text(json::member(comment, "body"));
  if (!comment_body) return;
  auto content = issues::parse_note_comment(*comment_body);
  if (!content) return;
  // Records go in the order issue reference, body record, note comment.
  event.records.emplace_back(*issue);
  if (const auto body = json::text(json::at_pointer(root, "/issue/body"))) {
    read_body_record(*body, event.records);
  }
  // A missing author or time becomes empty text rather than dropping the note.
  event.records.emplace_back(issues::GhNoteComment{
      .author = rules::text_or_empty(json::at_pointer(json::view_of(comment), "/user/login")),
      .created_at = rules::text_or_empty(json::member(comment, "created_at")),
      .content = std::move(*content),
  });
}

template <typename View>
void read_board_item(std::string_view action, View root, Event& event) {
  if (!listed(action, BOARD_ACTIONS)) return;
  // Only the item's node id is required; project id, content id and type stay absent when missing.
  const auto item = json::member(root, "projects_v2_item");
  const auto item_id = json::text(json::member(item, "node_id"));
  if (!item_id) return;
  event.recognised = true;
  BoardItemChange change{
      .action = std::string(action),
      .item_id = std::string(*item_id),
      .project_id = json::owned_text(json::member(item, "project_node_id")),
      .content_id = json::owned_text(json::member(item, "content_node_id")),
      .content_type = json::owned_text(json::member(item, "content_type")),
  };
  // created, restored and converted ask for a board read; deleted, archived and reordered send the
  // change with nothing more set.
  if (action == "created" || action == "restored" || action == "converted") {
    change.board_read_needed = true;
  } else if (action == "edited") {
    // The field change decides the outcome: a named text or single_select field with a plain value
    // fills fields, a null `to` clears it, and an unreadable value asks for a board read.
    const auto field = json::at_pointer(root, "/changes/field_value");
    const auto name = json::text(json::member(field, "field_name"));
    const auto type = json::text(json::member(field, "field_type")).value_or("");
    const auto to = json::member(field, "to");
    if (name) change.changed_field = std::string(*name);
    if (!name) {
      // A change of something other than a field value (a draft's body, say)
      // that names no field: nothing on the row changed that we can see.
      change.board_read_needed = !json::is_present(json::member(root, "changes"));
    } else if (type != "text" && type != "single_select") {
      // Not a value the rows hold.
    } else if (!json::is_present(to)) {
      // The field is named but no `to` came, so the new value is unknown.
      change.board_read_needed = true;
    } else if (json::is_null(to)) {
      // Clearing a single select also clears its companion color, e.g. Status and Status_color.
      change.cleared.push_back(std::string(*name));
      if (type == "single_select") change.cleared.push_back(std::string(*name) + "_color");
    } else if (type == "text") {
      if (const auto text = json::text(to)) {
        change.fields.emplace(std::string(*name), std::string(*text));
      } else {
        // A text field whose `to` is not a string cannot be taken as it is.
        change.board_read_needed = true;
      }
    } else {
      // For a single select the option's name is the value and its color goes under name_color; a
      // missing color clears any old one.
      const auto option = json::text(json::member(to, "name"));
      if (option) {
        change.fields.emplace(std::string(*name), std::string(*option));
        if (const auto color = json::text(json::member(to, "color"))) {
          change.fields.emplace(std::string(*name) + "_color", std::string(*color));
        } else {
          change.cleared.push_back(std::string(*name) + "_color");
        }
      } else {
        change.board_read_needed = true;
      }
    }
  }
  // Each listed action yields a change record, even one that sets nothing.
  event.records.emplace_back(std::move(change));
}

template <typename View>
void read_github(std::string_view github_event, View root, Event& event) {
  // The topic becomes "<event>.<action>", e.g. issues.opened; without an action it keeps the
  // delivery's topic and nothing is read.
  const auto action = json::text(json::member(root, "action"));
  if (action) {
    event.topic = std::string(github_event) + "." + std::string(*action);
  }
  if (!action) return;
  if (github_event == "issues") {
    read_issues(*action, root, event);
  } else if (github_event == "issue_comment") {
    read_issue_comment(*action, root, event);
  } else if (github_event == "projects_v2_item") {
    read_board_item(*action, root, event);
  }
}

void write_optional(std::ostream& out, const std::optional<std::string>& value) {
  out << core::text::quoted_optional(value);
}

}  // namespace

std::expected<Event, std::string> read_event(const verification::Delivery& delivery,
                                             core::json_access::ReceivedText body) {
  using Result = std::expected<Event, std::string>;
  // Parse failures become the error text, and a value that is not an object is an error too;
  // otherwise an Event results, possibly with no records.
  return core::fast_json::read(
      body,
      [&delivery](auto root) -> Result {
        if (!json::object(root)) {
          return std::unexpected(std::string("the payload is not a JSON object"));
        }
        // Service, topic and id start from the delivery; read_github then replaces the topic when
        // an action is present.
        Event event{.service = delivery.service, .topic = delivery.topic, .id = delivery.id};
        if (delivery.service == verification::Service::Shopify) {
          read_shopify(delivery.topic, root, event);
        } else {
          read_github(delivery.topic, root, event);
        }
        // Makes sure an unrecognised event carries no records.
        if (!event.recognised) event.records.clear();
        return event;
      },
      [](std::string error) -> Result { return std::unexpected(std::move(error)); });
}

std::ostream& operator<<(std::ostream& out, const IssueRef& issue) {
  return out << "IssueRef{repository: " << core::text::quoted(issue.repository)
             << ", number: " << issue.number << '}';
}

// Writes every member in a fixed order, with absent optionals through quoted_optional.
std::ostream& operator<<(std::ostream& out, const BoardItemChange& change) {
  out << "BoardItemChange{action: " << core::text::quoted(change.action)
      << ", item_id: " << core::text::quoted(change.item_id) << ", project_id: ";
  write_optional(out, change.project_id);
  out << ", content_id: ";
  write_optional(out, change.content_id);
  out << ", content_type: ";
  write_optional(out, change.content_type);
  out << ", changed_field: ";
  write_optional(out, change.changed_field);
  out << ", fields: {";
  bool first = true;
  for (const auto& [key, value] : change.fields) {
    out << (first ? "" : ", ") << core::text::quoted(key) << ": " << core::text::quoted(value);
    first = false;
  }
  out << "}, cleared: [";
  for (std::size_t index = 0; index < change.cleared.size(); ++index) {
    out << (index > 0 ? ", " : "") << core::text::quoted(change.cleared[index]);
  }
  return out << "], board_read_needed: " << (change.board_read_needed ? "true" : "false") << '}';
}

namespace {

// Decodes form-urlencoded text: '+' is a space and %XY is one byte, e.g. "a%2Fb+c" gives "a/b c";
// a '%' not followed by two hex digits fails the whole decode.
std::optional<std::string> form_decode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t index = 0; index < text.size(); ++index) {
    const char c = text[index];
    if (c == '+') {
      decoded += ' ';
    } else if (c == '%') {
      // With '%' at index i, index i+2 must still be inside the text, so "%2" at the end fails.
      if (index + 2 >= text.size()) return std::nullopt;
      const int high = hex(text[index + 1]);
      const int low = hex(text[index + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      decoded += static_cast<char>(high * 16 + low);
      index += 2;
    } else {
      decoded += c;
    }
  }
  return decoded;
}

}  // namespace

// Compares the media type before any ';', trimmed of spaces and tabs, ignoring ASCII case, so
// "Application/X-WWW-Form-Urlencoded; charset=utf-8" matches.
bool is_form(std::string_view content_type) noexcept {
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  constexpr std::string_view FORM = "application/x-www-form-urlencoded";
  if (type.size() != FORM.size()) return false;
  for (std::size_t index = 0; index < FORM.size(); ++index) {
    char c = type[index];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != FORM[index]) return false;
  }
  return true;
}

// Walks the '&'-separated fields and returns the decoded value of the first field whose decoded
// name is exactly "payload". Fields without '=' are skipped, a malformed value yields nothing, and
// an empty body yields nothing.
std::optional<std::string> form_payload(std::string_view body) {
  while (true) {
    const auto amp = body.find('&');
    const std::string_view field = body.substr(0, amp);
    const auto equals = field.find('=');
    if (equals != std::string_view::npos && form_decode(field.substr(0, equals)) == "payload") {
      return form_decode(field.substr(equals + 1));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    // Drops the field and its '&'; a trailing '&' leaves an empty field that ends the loop on the
    // next pass.
    body.remove_prefix(amp + 1);
  }
}

}  // namespace integrations::webhooks::events
