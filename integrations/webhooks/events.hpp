// Reads the payload of a verified webhook delivery into FENfold's records.
//
//   auto delivery = verifier.verify(headers, body, now);          // verification.hpp
//   auto event = read_event(*delivery, body);
//   for (const Record& record : event->records) ...               // std::visit
//
// What each topic gives, one record list per event in this order. The
// payloads are as the services' references show them: Shopify's webhook
// topic reference (shopify.dev/docs/api/webhooks; the body is the topic's
// REST resource, shopify.dev/docs/apps/build/webhooks/delivery-structure) and
// GitHub's "Webhook events and payloads"
// (docs.github.com/en/webhooks/webhook-events-and-payloads).
//
//   Shopify orders/create, orders/updated, orders/cancelled, orders/paid,
//           orders/fulfilled, orders/partially_fulfilled (the payload is the
//           order):  a ShopifyOrder and a ShopifyTaggedOrder, by the rules of
//           the order listings (http_client.hpp): no usable "id", no records;
//           no usable customer id, no tagged order.
//   Shopify fulfillments/create, fulfillments/update (the payload is the
//           fulfilment): a ShopifyFulfillment of the payload's "order_id" (a
//           usable numeric id, else no record), by the fulfilment listing's rules.
//   Shopify returns/request, returns/approve, returns/decline, returns/cancel,
//           returns/close, returns/reopen, returns/process, returns/update
//           (the payload is the return, REST-shaped): a ShopifyReturn, as the
//           GraphQL side (graphql_client.hpp) would read the same return:
//             id          "admin_graphql_api_id" (the GraphQL global id); else
//                         "gid://shopify/Return/" + the numeric "id"; else no record
//             status      "status" upper-cased and read by ReturnStatus::from_graphql
//                         (the REST payload writes "requested", the GraphQL enum
//                         REQUESTED); when the payload has no status, the one the
//                         topic sets: request -> Requested, approve -> Open (the
//                         Admin API has no APPROVED any more), decline -> Declined,
//                         cancel -> Canceled, close -> Closed, reopen -> Open; else,
//                         or for a status no ReturnStatus names, no record
//             name        "name", or empty
//             line_items  one per "return_line_items" element, its quantity by
//                         the GraphQL reader's rule (1 when missing, clamped to 32 bits)
//   GitHub  issues with action opened or edited: an IssueRef, then the card,
//           product or unit record its body holds (issues_client.hpp's body rules;
//           the kind is told by the body's document: "card_id" makes a card,
//           else "serial_id" a unit, else "product_id" a product). A body that
//           holds none of them, or one that does not fit its record, gives the
//           IssueRef alone.
//   GitHub  issue_comment with action created or edited, whose comment is a note
//           (issues_client::parse_note_comment): the IssueRef, the issue body's
//           record as above when it has one, and the GhNoteComment (author the
//           comment's user login, created_at as written). A comment that is no
//           note gives no records.
//   GitHub  projects_v2_item (created, edited, deleted, archived, restored,
//           converted, reordered): a BoardItemChange (see there).
//
// Every other topic, and every other action of these events, is passed
// through: recognised is false and there are no records. A GitHub event's
// topic is "<X-GitHub-Event>.<action>" ("issues.opened") when the payload
// has a text "action", else the event alone ("ping").
//
// Errors: only a body that is not JSON (json_access::parse's description),
// or whose top level is not an object. A payload of the wrong shape is read
// as far as it fits, as the listings' readers do.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "integrations/core/json_access.hpp"
#include "integrations/github/issues_client.hpp"
#include "integrations/shopify/graphql_client.hpp"
#include "integrations/shopify/http_client.hpp"
#include "integrations/webhooks/verification.hpp"

namespace integrations::webhooks::events {

// The issue an event is about: "owner/name" (the payload's repository
// full_name) and its number.
struct IssueRef {
  std::string repository{};
  std::uint64_t number = 0;

  friend bool operator==(const IssueRef&, const IssueRef&) = default;
  friend std::ostream& operator<<(std::ostream& out, const IssueRef& issue);
};

// A change to one item of a Projects board, with what the payload tells of
// its values, in the form of the board's rows (github::project_client's
// GithubProjectRow: a text field's name maps to its text; a single-select
// field's name maps to the option's name and "<name>_color" to its colour).
//
// The board rows hold text and single-select values only. So:
//   - edited, with changes.field_value of a text or single-select field and
//     its new value ("to"): `fields` holds that field's entries, or `cleared`
//     names the keys that no longer have a value ("to" null), and the change
//     is complete (board_read_needed false);
//   - edited, for a field of another type (number, date, iteration, ...):
//     `changed_field` names it and the row is unchanged (false);
//   - edited without the field's new value (older payloads carry none), and
//     created, restored and converted, whose payloads carry no values:
//     board_read_needed is true, the row has to be read from the board;
//   - deleted and archived: the row leaves the board (false); reordered:
//     the row is unchanged (false).
struct BoardItemChange {
  std::string action{};
  std::string item_id{};                     // the item's node id, as the rows' item_id
  std::optional<std::string> project_id{};   // "project_node_id"
  std::optional<std::string> content_id{};   // "content_node_id"
  std::optional<std::string> content_type{}; // "Issue", "DraftIssue", "PullRequest"
  std::optional<std::string> changed_field{};
  std::map<std::string, std::string> fields{};
  std::vector<std::string> cleared{};
  bool board_read_needed = false;

  friend bool operator==(const BoardItemChange&, const BoardItemChange&) = default;
  friend std::ostream& operator<<(std::ostream& out, const BoardItemChange& change);
};

using Record = std::variant<shopify::http_client::ShopifyOrder, shopify::http_client::ShopifyTaggedOrder,
                            shopify::http_client::ShopifyFulfillment,
                            shopify::graphql_client::ShopifyReturn, IssueRef,
                            github::issues_client::CardIssueBody,
                            github::issues_client::ProductIssueBody,
                            github::issues_client::ProductUnitIssueBody,
                            github::issues_client::GhNoteComment, BoardItemChange>;

struct Event {
  verification::Service service = verification::Service::Shopify;
  std::string topic{};
  std::string id{};
  bool recognised = false;
  std::vector<Record> records{};

  friend bool operator==(const Event&, const Event&) = default;
};

// GitHub's other content type, application/x-www-form-urlencoded, signs the
// form as sent ("payload=" and the percent-encoded JSON); the event is the
// value of its "payload" field. is_form tells that type from a Content-Type
// value (parameters and case aside); form_payload gives the field decoded
// ("+" is a space, %XX a byte), absent when the form has no payload field, or
// a "%" not followed by two hex digits. Other fields are skipped; the first
// payload field is taken.
[[nodiscard]] bool is_form(std::string_view content_type) noexcept;
[[nodiscard]] std::optional<std::string> form_payload(std::string_view body);

[[nodiscard]] std::expected<Event, std::string> read_event(const verification::Delivery& delivery,
                                                           core::json_access::ReceivedText body);

}  // namespace integrations::webhooks::events
