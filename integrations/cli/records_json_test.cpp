/*
 * Checks the JSON forms the command-line tool prints. It covers each record kind's members and
 * their order, null for absent fields, the one-line and indented layouts, and bytes that are not
 * valid UTF-8. It also checks how a webhook event tags each of its records with a kind. Each case
 * builds a record, converts it with to_json, and compares the text write_record gives through
 * line_of.
 */
#include "integrations/cli/records_json.hpp"

#include <sstream>
#include <string>

#include "integrations/testing/test_support.hpp"

namespace integrations::cli::records_json::tests {

// Runs write_record into a string stream so a test can compare its exact text, closing line feed
// included; the output is one line unless pretty is asked for.
std::string line_of(const Json& document, bool pretty = false) {
  std::ostringstream out;
  write_record(out, document, pretty);
  return std::move(out).str();
}

TEST_CASE("cli::records_json::tests::records_print_one_line_each_with_their_own_field_names") {
  namespace graphql = shopify::graphql_client;
  // Each case pairs a converted record with its exact line, without the line feed. Members come
  // out in name order whatever order the record held them in: the board row's map gives "b" before
  // "a" and prints "a" first.
  const struct {
    Json document;
    std::string_view line;
  } cases[] = {
      {to_json(shopify::http_client::ShopifyOrder{.id = "1001", .customer_id = "", .tags = {}}),
       R"({"customer_id":"","id":"1001","tags":[]})"},
      {to_json(discord::user_client::DiscordUser{"42", "Ann", std::nullopt}),
       R"({"avatar_hash":null,"id":"42","username":"Ann"})"},
      {to_json(graphql::ShopifyReturn{.id = "gid://shopify/Return/1",
                                      .status = graphql::ReturnStatus::Canceled,
                                      .name = "#1-R1",
                                      .line_items = {{.quantity = 2}}}),
       R"({"id":"gid://shopify/Return/1","line_items":[{"quantity":2}],"name":"#1-R1","status":"Canceled"})"},
      {to_json(graphql::ReverseDeliveryTracking{
           "gid://d/1", graphql::ReverseTrackingStatus::unknown("no_tracking_number")}),
       R"({"reverse_delivery_id":"gid://d/1","status":"Unknown","status_reason":"no_tracking_number"})"},
      {to_json(graphql::ReverseDeliveryTracking{"gid://d/2",
                                                graphql::ReverseTrackingStatus::delivered()}),
       R"({"reverse_delivery_id":"gid://d/2","status":"Delivered","status_reason":null})"},
      {to_json(github::project_client::GithubProjectRow{"PVTI_1", {{"b", "2"}, {"a", "1"}}}),
       R"({"fields":{"a":"1","b":"2"},"item_id":"PVTI_1"})"},
  };
  // write_record always ends with a line feed, so the expected line gets one added here.
  for (const auto& [document, line] : cases) {
    CHECK(line_of(document) == std::string(line) + "\n");
  }
}

TEST_CASE("cli::records_json::tests::absent_fields_are_null_and_every_field_is_present") {
  // Only four members are set and the rest stay value-initialised, yet the object must still carry
  // every member, with absent optionals as null.
  github::project_mapping::RecipientRecord record{};
  record.item_id = "PVTI_1";
  record.recipient_key = "alice";
  record.purpose = "Tester";
  record.product_names = {"Lens"};
  const Json document = to_json(record);
  // The count pins all members of the recipient record's form, so a field added to or dropped from
  // to_json fails here.
  CHECK(document.size() == 13);
  CHECK(document.at("discord_user_id").is_null());
  CHECK(document.at("purpose") == "Tester");
  CHECK(document.at("product_names") == Json::array({"Lens"}));
}

TEST_CASE("cli::records_json::tests::pretty_form_indents_and_bad_bytes_never_fail_the_write") {
  // The content ends in a byte that is not valid UTF-8; the write must still succeed, with the
  // replacement in the byte's place.
  const Json comment =
      to_json(github::issues_client::GhNoteComment{"ann", "2026-01-01T00:00:00Z", "a\xff"});
  CHECK(line_of(comment) ==
        "{\"author\":\"ann\",\"content\":\"a\xef\xbf\xbd\",\"created_at\":\"2026-01-01T00:00:00Z\"}"
        "\n");
  // With pretty set, each member goes on its own line indented by two spaces, with a space after
  // each colon, and the closing brace on a line of its own.
  CHECK(line_of(to_json(github::project_mapping::MappingWarning{"PVTI_9", "no key"}), true) ==
        "{\n  \"item_id\": \"PVTI_9\",\n  \"message\": \"no key\"\n}\n");
}

TEST_CASE("cli::records_json::tests::a_webhook_event_names_the_kind_of_each_record") {
  namespace issues = github::issues_client;
  namespace events = webhooks::events;
  // The event mixes Shopify and GitHub kinds. Each printed record gains a "kind" member, sorted
  // among its own members, and absent optionals show as null. The event's own members are sorted
  // too, and "recognised" is not part of its printed form.
  const events::Event event{
      .service = webhooks::verification::Service::Github,
      .topic = "issue_comment.created",
      .id = "d-1",
      .recognised = true,
      .records = {
          shopify::http_client::ShopifyFulfillment{.order_id = "5", .status = "success"},
          events::IssueRef{.repository = "o/r", .number = 7},
          issues::CardIssueBody{.schema_version = 1,
                                .card_id = "c",
                                .recipient_key = "r",
                                .product_refs = {{.product_id = "p"}}},
          issues::ProductIssueBody{.schema_version = 1, .product_id = "p"},
          issues::ProductUnitIssueBody{.schema_version = 1, .serial_id = "s", .product_id = "p", .state = "new"},
          issues::GhNoteComment{"ann", "t", "hi"},
          events::BoardItemChange{.action = "edited", .item_id = "PVTI_1", .cleared = {"Status"}},
      }};
  CHECK(line_of(to_json(event)) ==
        R"({"id":"d-1","records":[)"
        R"({"kind":"fulfillment","line_item_product_ids":[],"order_id":"5","shipment_status":null,"status":"success"},)"
        R"({"kind":"issue","number":7,"repository":"o/r"},)"
        R"({"card_id":"c","kind":"card","product_refs":[{"product_id":"p","product_name":null,"serial_id":null}],)"
        R"("recipient_key":"r","schema_version":1,"shipment_status":null,"shipment_status_date":null,"shopify_order_id":null},)"
        R"({"image_url":null,"kind":"product","product_id":"p","schema_version":1,"shopify_product_url":null},)"
        R"({"assigned_card_id":null,"kind":"unit","product_id":"p","schema_version":1,"serial_id":"s","state":"new"},)"
        R"({"author":"ann","content":"hi","created_at":"t","kind":"note"},)"
        R"({"action":"edited","board_read_needed":false,"changed_field":null,"cleared":["Status"],"content_id":null,)"
        R"("content_type":null,"fields":{},"item_id":"PVTI_1","kind":"board_item","project_id":null}],)"
        R"("service":"github","topic":"issue_comment.created"})"
        "\n");
  // A card's form is its written body's document.
  issues::CardIssueBody card{.schema_version = 2, .card_id = "c", .recipient_key = "r"};
  // Round trip: the card's written body, parsed back, must equal to_json of the same card, so the
  // printed form cannot drift from the stored body.
  const auto body = issues::parse_issue_body_json(issues::format_card_body(card));
  // REQUIRE ends the case when parsing fails, so *body is never read from an empty result.
  REQUIRE(body.has_value());
  CHECK(to_json(card) == *body);
}

}  // namespace integrations::cli::records_json::tests
