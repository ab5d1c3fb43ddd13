// The JSON form in which the command-line tool prints each record: one object
// per record, with the record's own field names.
//
//   to_json(ShopifyOrder{.id = "1001", .customer_id = "7", .tags = {"vip"}})
//     -> {"customer_id": "7", "id": "1001", "tags": ["vip"]}
//   write_record(std::cout, document, /*pretty=*/false)   // one line, then "\n"
//
// An absent optional field is null, so that every object of one kind has the
// same members. Status values are their names ("Canceled", "Delivered"); an
// Unknown tracking status also carries its reason in "status_reason".
#pragma once

#include <ostream>

#include "integrations/core/json_access.hpp"
#include "integrations/discord/user_client.hpp"
#include "integrations/github/issues_client.hpp"
#include "integrations/github/project_client.hpp"
#include "integrations/github/project_mapping.hpp"
#include "integrations/shopify/graphql_client.hpp"
#include "integrations/shopify/http_client.hpp"
#include "integrations/webhooks/events.hpp"

namespace integrations::cli::records_json {

using Json = core::json_access::Json;

[[nodiscard]] Json to_json(const github::project_client::GithubProjectRow& row);
[[nodiscard]] Json to_json(const github::project_mapping::RecipientRecord& record);
[[nodiscard]] Json to_json(const github::project_mapping::MappingWarning& warning);
[[nodiscard]] Json to_json(const github::issues_client::GhNoteComment& comment);
[[nodiscard]] Json to_json(const shopify::http_client::ShopifyOrder& order);
[[nodiscard]] Json to_json(const shopify::http_client::ShopifyTaggedOrder& order);
[[nodiscard]] Json to_json(const shopify::http_client::ShopifyFulfillment& fulfillment);
[[nodiscard]] Json to_json(const shopify::graphql_client::ShopifyReturn& shopify_return);
[[nodiscard]] Json to_json(const shopify::graphql_client::ReverseDeliveryTracking& tracking);
[[nodiscard]] Json to_json(const discord::user_client::DiscordUser& user);
// The records held in issue bodies, with the members of their written body
// form (issues_client::format_card_body and format_issue_body_json).
[[nodiscard]] Json to_json(const github::issues_client::CardIssueBody& card);
[[nodiscard]] Json to_json(const github::issues_client::ProductIssueBody& product);
[[nodiscard]] Json to_json(const github::issues_client::ProductUnitIssueBody& unit);
[[nodiscard]] Json to_json(const webhooks::events::IssueRef& issue);
[[nodiscard]] Json to_json(const webhooks::events::BoardItemChange& change);

// One received webhook event, as `listen` prints it:
//   {"service": "shopify", "topic": "orders/create", "id": "...", "records": [...]}
// Each record is its kind's form above with a member "kind" added, which
// names the record: "order", "tagged_order", "fulfillment", "return",
// "issue", "card", "product", "unit", "note" or "board_item".
[[nodiscard]] Json to_json(const webhooks::events::Event& event);

// Writes `document` followed by a line feed: on one line, or indented by two
// spaces when `pretty`. Text that is not valid UTF-8 is written with U+FFFD
// in place of the bad bytes rather than failing.
void write_record(std::ostream& out, const Json& document, bool pretty);

}  // namespace integrations::cli::records_json
