#include "integrations/cli/records_json.hpp"

#include <sstream>
#include <string>

#include "integrations/testing/test_support.hpp"

namespace integrations::cli::records_json::tests {

std::string line_of(const Json& document, bool pretty = false) {
  std::ostringstream out;
  write_record(out, document, pretty);
  return std::move(out).str();
}

TEST_CASE("cli::records_json::tests::records_print_one_line_each_with_their_own_field_names") {
  namespace graphql = shopify::graphql_client;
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
  for (const auto& [document, line] : cases) {
    CHECK(line_of(document) == std::string(line) + "\n");
  }
}

TEST_CASE("cli::records_json::tests::absent_fields_are_null_and_every_field_is_present") {
  github::project_mapping::RecipientRecord record{};
  record.item_id = "PVTI_1";
  record.recipient_key = "alice";
  record.purpose = "Tester";
  record.product_names = {"Lens"};
  const Json document = to_json(record);
  CHECK(document.size() == 13);
  CHECK(document.at("discord_user_id").is_null());
  CHECK(document.at("purpose") == "Tester");
  CHECK(document.at("product_names") == Json::array({"Lens"}));
}

TEST_CASE("cli::records_json::tests::pretty_form_indents_and_bad_bytes_never_fail_the_write") {
  const Json comment =
      to_json(github::issues_client::GhNoteComment{"ann", "2026-01-01T00:00:00Z", "a\xff"});
  CHECK(line_of(comment) ==
        "{\"author\":\"ann\",\"content\":\"a\xef\xbf\xbd\",\"created_at\":\"2026-01-01T00:00:00Z\"}"
        "\n");
  CHECK(line_of(to_json(github::project_mapping::MappingWarning{"PVTI_9", "no key"}), true) ==
        "{\n  \"item_id\": \"PVTI_9\",\n  \"message\": \"no key\"\n}\n");
}

}  // namespace integrations::cli::records_json::tests
