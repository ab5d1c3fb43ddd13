/*
 * Tests read_event on example payloads for each topic family it knows, checking which records come
 * out and in what order. It then checks that unknown topics and actions pass through with no
 * records, that a body which is not a JSON object is an error, and how form-encoded GitHub
 * deliveries are detected and unpacked. Nearly every case goes through the read helper, which
 * builds a Delivery with a fixed id and requires a value, so the cases vary only the service,
 * topic and body.
 */
#include "integrations/webhooks/events.hpp"

#include "integrations/testing/test_support.hpp"

namespace integrations::webhooks::events::tests {
namespace {

using shopify::graphql_client::ReturnStatus;
using shopify::graphql_client::ShopifyReturn;
using shopify::http_client::ShopifyFulfillment;
using shopify::http_client::ShopifyOrder;
using shopify::http_client::ShopifyTaggedOrder;
using verification::Delivery;
using verification::Service;
using Json = core::json_access::Json;

// Wraps read_event for the cases that must succeed. The delivery id is always "e-1", which the
// orders case checks is copied to Event::id. A failed read is reported through REQUIRE_VALUE
// before the value is dereferenced.
Event read(Service service, std::string_view topic, std::string_view body) {
  const auto event = read_event(Delivery{.service = service, .topic = std::string(topic), .id = "e-1"}, body);
  REQUIRE_VALUE(event, "the payload should read");
  return *event;
}

// An order as the orders/* topics send it (abridged from the webhook
// reference's example: the members the records read, and some they do not).
constexpr std::string_view ORDER = R"({
  "id": 820982911946154508,
  "admin_graphql_api_id": "gid://shopify/Order/820982911946154508",
  "name": "#9999",
  "email": "jon@example.com",
  "financial_status": "voided",
  "fulfillment_status": "pending",
  "tags": "tag1, tag2,, vip ",
  "customer": {"id": 115310627314723954, "email": "john@example.com",
               "first_name": "John", "last_name": "Smith"},
  "line_items": [{"id": 866550311766439020, "product_id": 632910392, "quantity": 1}]
})";

// The second line item has a null product_id, so the expected ShopifyFulfillment lists one product
// id, not two. The null shipment_status reads as nullopt.
constexpr std::string_view FULFILLMENT = R"({
  "id": 123456,
  "order_id": 820982911946154508,
  "status": "pending",
  "shipment_status": null,
  "tracking_company": "UPS",
  "line_items": [{"id": 487817672276298554, "product_id": 788032119674292922},
                 {"id": 976318377106520349, "product_id": null}]
})";

// The three return line items cover the quantity rule: a quantity of 1, a quantity of 3, and a
// missing one that reads as 1, giving the expected {1}, {3}, {1}. The return's id is taken from
// admin_graphql_api_id as written.
constexpr std::string_view RETURN_REQUEST = R"({
  "id": 123456,
  "admin_graphql_api_id": "gid://shopify/Return/123456",
  "order": {"id": 820982911946154508, "admin_graphql_api_id": "gid://shopify/Order/820982911946154508"},
  "status": "requested",
  "name": "#9999-R1",
  "total_return_line_items": 2,
  "return_line_items": [
    {"id": 1, "admin_graphql_api_id": "gid://shopify/ReturnLineItem/1", "quantity": 1, "return_reason": "color"},
    {"id": 2, "quantity": 3},
    {"id": 3}
  ]
})";

// The Shopify card body the GitHub cases share.
constexpr std::string_view CARD_BODY =
    "```json\n{\n  \"card_id\": \"c-7\",\n  \"product_refs\": [],\n  \"recipient_key\": \"r-1\",\n"
    "  \"schema_version\": 1\n}\n```";

// Builds a payload around issue 42 of the repository whose full_name becomes IssueRef::repository.
// body_json is pasted in raw, so callers pass an already quoted JSON string, or a bare literal
// such as null to test a body that is not text.
std::string issue_payload(std::string_view action, std::string_view body_json) {
  return R"({"action": ")" + std::string(action) + R"(",
  "issue": {"number": 42, "title": "Card 42", "body": )" + std::string(body_json) + R"(,
            "user": {"login": "octocat"}},
  "repository": {"id": 1296269, "full_name": "fenfold/cards", "name": "cards"},
  "sender": {"login": "octocat"}})";
}

// Turns text into an escaped JSON string literal through the Json type's dump, so a markdown body
// with newlines and quotes can be spliced into a payload.
std::string quoted_json(std::string_view text) { return Json(std::string(text)).dump(); }

}  // namespace

TEST_CASE("webhooks::events::tests::shopify_topic_families_read_into_listing_records") {
  SUBCASE("orders") {
    // Three of the order topics are sampled; each must give the same two records, with the
    // ShopifyOrder first and the ShopifyTaggedOrder second.
    for (const auto topic : {"orders/create", "orders/updated", "orders/cancelled"}) {
      CAPTURE(topic);
      const Event event = read(Service::Shopify, topic, ORDER);
      CHECK(event.recognised);
      CHECK(event.topic == topic);
      CHECK(event.id == "e-1");
      REQUIRE(event.records.size() == 2);
      // The tags text "tag1, tag2,, vip " is split on commas and trimmed, and the empty piece is
      // dropped, giving three tags. Numeric ids come back as decimal text.
      CHECK(std::get<ShopifyOrder>(event.records[0]) ==
            ShopifyOrder{.id = "820982911946154508",
                         .customer_id = "115310627314723954",
                         .tags = {"tag1", "tag2", "vip"}});
      CHECK(std::get<ShopifyTaggedOrder>(event.records[1]) ==
            ShopifyTaggedOrder{.id = "820982911946154508",
                               .name = "#9999",
                               .customer_id = "115310627314723954",
                               .first_name = "John",
                               .last_name = "Smith",
                               .email = "john@example.com",
                               .fulfillment_status = "pending",
                               .tags = {"tag1", "tag2", "vip"}});
    }
    // The listing's rules: no customer, no tagged order; an id written as
    // text is no id.
    const Event guest = read(Service::Shopify, "orders/create", R"({"id": 5, "customer": null})");
    // A null customer gives no customer id, so only the ShopifyOrder comes out, with its other
    // members left at their defaults.
    REQUIRE(guest.records.size() == 1);
    CHECK(std::get<ShopifyOrder>(guest.records[0]) == ShopifyOrder{.id = "5"});
    const Event text_id = read(Service::Shopify, "orders/updated", R"({"id": "5"})");
    // recognised stays true even when no record comes out: the topic is known, and the payload
    // simply has no usable numeric id.
    CHECK(text_id.recognised);
    CHECK(text_id.records.empty());
  }
  SUBCASE("fulfilments") {
    const Event event = read(Service::Shopify, "fulfillments/update", FULFILLMENT);
    REQUIRE(event.records.size() == 1);
    CHECK(std::get<ShopifyFulfillment>(event.records[0]) ==
          ShopifyFulfillment{.order_id = "820982911946154508",
                             .status = "pending",
                             .shipment_status = std::nullopt,
                             .line_item_product_ids = {"788032119674292922"}});
    // A fulfilment payload without order_id is recognised but yields no record.
    CHECK(read(Service::Shopify, "fulfillments/create", R"({"status": "success"})").records.empty());
  }
  SUBCASE("returns") {
    const Event event = read(Service::Shopify, "returns/request", RETURN_REQUEST);
    REQUIRE(event.records.size() == 1);
    CHECK(std::get<ShopifyReturn>(event.records[0]) ==
          ShopifyReturn{.id = "gid://shopify/Return/123456",
                        .status = ReturnStatus::Requested,
                        .name = "#9999-R1",
                        .line_items = {{1}, {3}, {1}}});
    // Payloads that carry little: the status the topic sets, the global id
    // made from the numeric one.
    struct Case {
      std::string_view topic, body;
      std::optional<ReturnStatus> status;
    };
    // The status comes from the payload when there is one, upper-cased, so both "closed" and
    // "OPEN" read. Otherwise it comes from the topic. returns/update sets none, so an update
    // without a status gives no record. An unknown status, or a payload with no id to build the
    // global id from, also gives none.
    const Case cases[] = {
        {"returns/approve", R"({"id": 9})", ReturnStatus::Open},
        {"returns/decline", R"({"id": 9, "decline": {"reason": "OTHER"}})", ReturnStatus::Declined},
        {"returns/cancel", R"({"id": 9})", ReturnStatus::Canceled},
        {"returns/close", R"({"id": 9, "status": "closed"})", ReturnStatus::Closed},
        {"returns/reopen", R"({"id": 9})", ReturnStatus::Open},
        {"returns/update", R"({"id": 9, "status": "OPEN"})", ReturnStatus::Open},
        {"returns/update", R"({"id": 9})", std::nullopt},
        {"returns/close", R"({"id": 9, "status": "vanished"})", std::nullopt},
        {"returns/close", R"({"status": "closed"})", std::nullopt},
    };
    for (const auto& [topic, body, status] : cases) {
      CAPTURE(topic);
      CAPTURE(body);
      const Event small = read(Service::Shopify, topic, body);
      CHECK(small.recognised);
      // A nullopt status stands for no record, so this size check is also the check that the bad
      // cases were dropped. All the good cases use id 9, so the expected id proves it was built
      // from the numeric id.
      REQUIRE(small.records.size() == (status ? 1U : 0U));
      if (!status) continue;
      const auto& record = std::get<ShopifyReturn>(small.records[0]);
      CHECK(record.id == "gid://shopify/Return/9");
      CHECK(record.status == *status);
    }
  }
}

TEST_CASE("webhooks::events::tests::github_issues_and_notes_read_the_body_records") {
  using github::issues_client::CardIssueBody;
  using github::issues_client::GhNoteComment;
  using github::issues_client::ProductIssueBody;
  using github::issues_client::ProductUnitIssueBody;
  // The repository and number that every GitHub case here expects, from issue_payload's fixed
  // values.
  const IssueRef issue{.repository = "fenfold/cards", .number = 42};
  const CardIssueBody card{.schema_version = 1, .card_id = "c-7", .recipient_key = "r-1"};

  // The event name and the action join to form the topic, and the IssueRef comes before the record
  // the body holds.
  const Event opened = read(Service::Github, "issues", issue_payload("opened", quoted_json(CARD_BODY)));
  CHECK(opened.topic == "issues.opened");
  REQUIRE(opened.records.size() == 2);
  CHECK(std::get<IssueRef>(opened.records[0]) == issue);
  CHECK(std::get<CardIssueBody>(opened.records[1]) == card);

  // The kind is told by the body: a unit has a serial id, a product only its id.
  const Event unit = read(Service::Github, "issues",
                          issue_payload("edited", quoted_json(R"({"schema_version": 1, "serial_id": "s-1",
                              "product_id": "p-1", "state": "in_stock"})")));
  // The unit body has both serial_id and product_id. serial_id takes precedence, so a
  // ProductUnitIssueBody comes out, while the next body, with product_id alone, gives a
  // ProductIssueBody.
  REQUIRE(unit.records.size() == 2);
  CHECK(std::get<ProductUnitIssueBody>(unit.records[1]) ==
        ProductUnitIssueBody{.schema_version = 1, .serial_id = "s-1", .product_id = "p-1", .state = "in_stock"});
  const Event product = read(Service::Github, "issues",
                             issue_payload("edited", quoted_json(R"({"schema_version": 2, "product_id": "p-1"})")));
  REQUIRE(product.records.size() == 2);
  CHECK(std::get<ProductIssueBody>(product.records[1]) ==
        ProductIssueBody{.schema_version = 2, .product_id = "p-1"});
  // Plain text, a body that is null, and a card that does not fit its record:
  // the issue alone.
  for (const auto& body : {std::string(R"("just words")"), std::string("null"),
                          quoted_json(R"({"card_id": "c-7"})")}) {
    CAPTURE(body);
    // The third body has a card_id but does not fit the card record. Its record is dropped instead
    // of failing the event, so each body still yields the IssueRef.
    const Event plain = read(Service::Github, "issues", issue_payload("opened", body));
    CHECK(plain.recognised);
    REQUIRE(plain.records.size() == 1);
    CHECK(std::get<IssueRef>(plain.records[0]) == issue);
  }

  // A note comment: the issue, its card, then the note.
  std::string comment = issue_payload("created", quoted_json(CARD_BODY));
  // The comment object is spliced in just after the payload's opening brace. Its author comes from
  // comment.user.login, not from the issue's user, and its content loses the quote and emphasis
  // markers.
  comment.insert(1, R"("comment": {"id": 1, "body": )" + quoted_json("`ff-note`\n\n> _left at the door_") +
                        R"(, "created_at": "2024-05-01T12:00:00Z", "user": {"login": "alice"}}, )");
  const Event noted = read(Service::Github, "issue_comment", comment);
  CHECK(noted.topic == "issue_comment.created");
  // The records come in a fixed order: the issue, the card from the issue's body, then the note.
  REQUIRE(noted.records.size() == 3);
  CHECK(std::get<IssueRef>(noted.records[0]) == issue);
  CHECK(std::get<CardIssueBody>(noted.records[1]) == card);
  CHECK(std::get<GhNoteComment>(noted.records[2]) ==
        GhNoteComment{.author = "alice", .created_at = "2024-05-01T12:00:00Z", .content = "left at the door"});
  std::string ordinary = issue_payload("created", quoted_json(CARD_BODY));
  // A comment without the note marker gives no records at all, not even the IssueRef, although the
  // event is still recognised.
  ordinary.insert(1, R"("comment": {"body": "thanks!", "user": {"login": "alice"}}, )");
  const Event chat = read(Service::Github, "issue_comment", ordinary);
  CHECK(chat.recognised);
  CHECK(chat.records.empty());
}

TEST_CASE("webhooks::events::tests::board_item_changes_say_what_needs_a_board_read") {
  // A non-empty changes argument must end with a comma and a space, because it is pasted in just
  // before the organization member.
  const auto payload = [](std::string_view action, std::string_view changes) {
    return R"({"action": ")" + std::string(action) + R"(",
      "projects_v2_item": {"id": 12, "node_id": "PVTI_1", "project_node_id": "PVT_9",
                           "content_node_id": "I_5", "content_type": "Issue"},
      )" + std::string(changes) + R"("organization": {"login": "fenfold"}})";
  };
  // Each projects_v2_item action checked here gives exactly one BoardItemChange. The item's
  // node_id, not its numeric id, becomes item_id.
  const auto change_of = [&](std::string_view action, std::string_view changes) {
    const Event event = read(Service::Github, "projects_v2_item", payload(action, changes));
    CHECK(event.recognised);
    REQUIRE(event.records.size() == 1);
    return std::get<BoardItemChange>(event.records[0]);
  };

  const auto status = change_of("edited", R"("changes": {"field_value": {"field_node_id": "PVTSSF_1",
      "field_type": "single_select", "field_name": "Status", "project_number": 1,
      "from": {"id": "a", "name": "Todo", "color": "GRAY"},
      "to": {"id": "b", "name": "Shipped", "color": "GREEN"}}}, )");
  // A single-select value yields two entries: the option's name under the field name and its
  // colour under the name plus _color. The option ids and the old value are not kept.
  CHECK(status == BoardItemChange{.action = "edited",
                                  .item_id = "PVTI_1",
                                  .project_id = "PVT_9",
                                  .content_id = "I_5",
                                  .content_type = "Issue",
                                  .changed_field = "Status",
                                  .fields = {{"Status", "Shipped"}, {"Status_color", "GREEN"}}});

  const auto text = change_of("edited", R"("changes": {"field_value": {"field_type": "text",
      "field_name": "Discord", "from": "bob", "to": "bob#1"}}, )");
  CHECK(text.fields == std::map<std::string, std::string>{{"Discord", "bob#1"}});
  CHECK_FALSE(text.board_read_needed);

  const auto cleared = change_of("edited", R"("changes": {"field_value": {"field_type": "single_select",
      "field_name": "Status", "from": {"name": "Todo"}, "to": null}}, )");
  // A null "to" on a single-select field clears both keys the field owns, name first and colour
  // second.
  CHECK(cleared.cleared == std::vector<std::string>{"Status", "Status_color"});
  CHECK(cleared.fields.empty());

  // A type the rows do not hold: named, nothing to read.
  const auto date = change_of("edited", R"("changes": {"field_value": {"field_type": "date",
      "field_name": "Due", "to": "2024-05-01"}}, )");
  CHECK(date.changed_field == "Due");
  CHECK(date.fields.empty());
  CHECK_FALSE(date.board_read_needed);

  // Older payloads name the field without its value; new items carry none.
  CHECK(change_of("edited", R"("changes": {"field_value": {"field_type": "text", "field_name": "Name"}}, )")
            .board_read_needed);
  // created and restored payloads carry no values, so the row must be read from the board.
  // archived and deleted remove the row, so no read is needed.
  CHECK(change_of("created", "").board_read_needed);
  CHECK(change_of("restored", "").board_read_needed);
  CHECK_FALSE(change_of("archived", "").board_read_needed);
  CHECK_FALSE(change_of("deleted", "").board_read_needed);
}

TEST_CASE("webhooks::events::tests::unknown_topics_pass_through_and_bad_bodies_are_errors") {
  struct Case {
    Service service;
    std::string_view topic, body, expected_topic;
  };
  // These pass through unrecognised: Shopify topics outside the handled families (orders/delete
  // among them), GitHub events that are not handled, and handled events with other actions. A
  // GitHub payload with an action still gets the event.action topic; one without an action keeps
  // the bare event name.
  const Case cases[] = {
      {Service::Shopify, "products/update", R"({"id": 1, "title": "T-Shirt"})", "products/update"},
      {Service::Shopify, "orders/delete", R"({"id": 1})", "orders/delete"},
      {Service::Github, "ping", R"({"zen": "Design for failure.", "hook_id": 1})", "ping"},
      {Service::Github, "issues", R"({"action": "closed", "issue": {"number": 1}})", "issues.closed"},
      {Service::Github, "projects_v2_item", R"({"action": "teleported"})", "projects_v2_item.teleported"},
      {Service::Github, "push", R"({"ref": "refs/heads/main"})", "push"},
  };
  for (const auto& test : cases) {
    CAPTURE(test.topic);
    const Event event = read(test.service, test.topic, test.body);
    CHECK_FALSE(event.recognised);
    CHECK(event.records.empty());
    CHECK(event.topic == test.expected_topic);
  }
  const Delivery delivery{.service = Service::Shopify, .topic = "orders/create", .id = "1"};
  // Truncated JSON, a top-level array and an empty body are the failing cases. read_event is
  // called directly here because the read helper requires a value.
  CHECK_FALSE(read_event(delivery, "{\"id\": 1").has_value());
  CHECK_FALSE(read_event(delivery, "[1, 2]").has_value());
  CHECK_FALSE(read_event(delivery, "").has_value());
}

TEST_CASE("webhooks::events::tests::github_form_deliveries_carry_the_json_in_payload") {
  CHECK(is_form("application/x-www-form-urlencoded"));
  // Case and any parameters after a semicolon are ignored, but the media type itself must match in
  // full, so a longer type that shares the prefix is not a form.
  CHECK(is_form("Application/X-WWW-Form-Urlencoded; charset=utf-8"));
  CHECK_FALSE(is_form("application/json"));
  CHECK_FALSE(is_form("application/x-www-form-urlencoded-not"));
  CHECK_FALSE(is_form(""));

  struct Case {
    std::string_view form;
    std::optional<std::string> payload;
  };
  // Only the first payload field counts and other fields are skipped. An empty value is an empty
  // payload, and decoded bytes are kept as they are. A name that merely starts with "payload", or
  // a field with no '=', does not match. A '%' without two hex digits after it makes the result
  // absent.
  const Case cases[] = {
      {"payload=%7B%22a%22%3A+1%7D", R"({"a": 1})"},
      {"other=1&payload=%7B%7D&payload=x", "{}"},
      {"pay%6Coad=%7B%7D", "{}"},          // the name is decoded too
      {"payload=", ""},
      {"payload=%E2%9C%93", "\xE2\x9C\x93"},  // bytes, kept as they are
      {"payloads=%7B%7D", std::nullopt},
      {"", std::nullopt},
      {"payload", std::nullopt},           // no value at all
      {"payload=%7", std::nullopt},        // "%" without two hex digits
      {"payload=%zz", std::nullopt},
      {"payload=%", std::nullopt},
  };
  for (const auto& item : cases) {
    CAPTURE(item.form);
    CHECK(form_payload(item.form) == item.payload);
  }

  // Read as the JSON delivery would be.
  const std::string json = *form_payload(
      "payload=%7B%22action%22%3A%22opened%22%2C%22issue%22%3A%7B%22number%22%3A3%7D%2C"
      "%22repository%22%3A%7B%22full_name%22%3A%22o%2Fr%22%7D%7D");
  // The decoded form body is read exactly as a JSON body would be, giving the IssueRef that its
  // JSON names.
  const Event event = read(Service::Github, "issues", json);
  CHECK(event.topic == "issues.opened");
  REQUIRE(event.records.size() == 1);
  CHECK(std::get<IssueRef>(event.records[0]) == IssueRef{.repository = "o/r", .number = 3});
}

}  // namespace integrations::webhooks::events::tests
