/*
 * Converts each record type the tool reads from GitHub, Shopify and Discord, and each webhook
 * event, into a Json document, and writes one document per line. Small helpers in the anonymous
 * namespace keep the shapes uniform: absent optional text becomes null, and string lists become
 * arrays. The event overload reuses the per-record overloads for every record it carries and tags
 * each result with a kind name, so one array can mix types and a reader can still tell them apart.
 * write_record is the last step, compact by default and indented only when asked.
 */
#include "integrations/cli/records_json.hpp"

#include <map>
#include <sstream>
#include <type_traits>
#include <variant>

namespace integrations::cli::records_json {
namespace {

// An unset optional becomes JSON null rather than a missing key, so every document of one type
// carries the same set of keys.
Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Keeps the vector's order; an empty vector gives [] rather than null.
Json texts(const std::vector<std::string>& values) {
  Json list = Json::array();
  for (const std::string& value : values) list.push_back(value);
  return list;
}

// Takes the printed name from the value's stream operator, so the JSON shows exactly what that
// operator writes for the return status.
std::string name_of(const auto& value) {
  std::ostringstream out;
  out << value;
  return std::move(out).str();
}

}  // namespace

Json to_json(const github::project_client::GithubProjectRow& row) {
  // Sorted, so that the same row always prints the same way.
  const std::map<std::string, std::string> fields(row.fields.begin(), row.fields.end());
  // The ordered map becomes a JSON object keyed by field name, so two runs over the same row print
  // identical lines.
  return {{"item_id", row.item_id}, {"fields", fields}};
}

Json to_json(const github::project_mapping::RecipientRecord& record) {
  return {
      {"item_id", record.item_id},
      {"recipient_key", record.recipient_key},
      {"discord_username", optional_text(record.discord_username)},
      {"discord_user_id", optional_text(record.discord_user_id)},
      {"avatar_hash", optional_text(record.avatar_hash)},
      {"avatar_gh_sha", optional_text(record.avatar_gh_sha)},
      {"shopify_profile_url", optional_text(record.shopify_profile_url)},
      {"purpose", optional_text(record.purpose)},
      {"purpose_color", optional_text(record.purpose_color)},
      {"vision_rx_od", optional_text(record.vision_rx_od)},
      {"vision_rx_os", optional_text(record.vision_rx_os)},
      {"product_names", texts(record.product_names)},
      {"product_shopify_urls", texts(record.product_shopify_urls)},
  };
}

Json to_json(const github::project_mapping::MappingWarning& warning) {
  return {{"item_id", warning.item_id}, {"message", warning.message}};
}

Json to_json(const github::issues_client::GhNoteComment& comment) {
  return {
      {"author", comment.author}, {"created_at", comment.created_at}, {"content", comment.content}};
}

Json to_json(const shopify::http_client::ShopifyOrder& order) {
  return {{"id", order.id}, {"customer_id", order.customer_id}, {"tags", texts(order.tags)}};
}

Json to_json(const shopify::http_client::ShopifyTaggedOrder& order) {
  return {
      {"id", order.id},
      {"name", optional_text(order.name)},
      {"customer_id", order.customer_id},
      {"first_name", order.first_name},
      {"last_name", order.last_name},
      {"email", optional_text(order.email)},
      {"fulfillment_status", optional_text(order.fulfillment_status)},
      {"tags", texts(order.tags)},
  };
}

Json to_json(const shopify::http_client::ShopifyFulfillment& fulfillment) {
  return {
      {"order_id", fulfillment.order_id},
      {"status", fulfillment.status},
      {"shipment_status", optional_text(fulfillment.shipment_status)},
      {"line_item_product_ids", texts(fulfillment.line_item_product_ids)},
  };
}

// Only each line item's quantity is kept; the status is turned into text through name_of rather
// than printed as a number.
Json to_json(const shopify::graphql_client::ShopifyReturn& shopify_return) {
  Json line_items = Json::array();
  for (const auto& item : shopify_return.line_items) {
    line_items.push_back({{"quantity", item.quantity}});
  }
  return {
      {"id", shopify_return.id},
      {"status", name_of(shopify_return.status)},
      {"name", shopify_return.name},
      {"line_items", std::move(line_items)},
  };
}

Json to_json(const shopify::graphql_client::ReverseDeliveryTracking& tracking) {
  using Kind = shopify::graphql_client::ReverseTrackingStatus::Kind;
  const auto& status = tracking.status;
  // Any kind other than InTransit or Delivered prints "Unknown". For example, a Delivered status
  // gives "status": "Delivered" with "status_reason": null, while an Unknown status carries its
  // reason text.
  std::string_view name = "Unknown";
  if (status.kind() == Kind::InTransit) name = "InTransit";
  if (status.kind() == Kind::Delivered) name = "Delivered";
  return {
      {"reverse_delivery_id", tracking.reverse_delivery_id},
      {"status", name},
      {"status_reason", status.kind() == Kind::Unknown ? Json(status.reason()) : Json(nullptr)},
  };
}

Json to_json(const discord::user_client::DiscordUser& user) {
  return {{"id", user.id},
          {"username", user.username},
          {"avatar_hash", optional_text(user.avatar_hash)}};
}

Json to_json(const github::issues_client::CardIssueBody& card) {
  Json refs = Json::array();
  for (const auto& ref : card.product_refs) {
    refs.push_back({{"product_id", ref.product_id},
                    {"serial_id", optional_text(ref.serial_id)},
                    {"product_name", optional_text(ref.product_name)}});
  }
  return {
      {"schema_version", card.schema_version},
      {"card_id", card.card_id},
      {"recipient_key", card.recipient_key},
      {"shopify_order_id", optional_text(card.shopify_order_id)},
      {"product_refs", std::move(refs)},
      {"shipment_status", optional_text(card.shipment_status)},
      {"shipment_status_date", optional_text(card.shipment_status_date)},
  };
}

Json to_json(const github::issues_client::ProductIssueBody& product) {
  return {
      {"schema_version", product.schema_version},
      {"product_id", product.product_id},
      {"image_url", optional_text(product.image_url)},
      {"shopify_product_url", optional_text(product.shopify_product_url)},
  };
}

Json to_json(const github::issues_client::ProductUnitIssueBody& unit) {
  return {
      {"schema_version", unit.schema_version},
      {"serial_id", unit.serial_id},
      {"product_id", unit.product_id},
      {"state", unit.state},
      {"assigned_card_id", optional_text(unit.assigned_card_id)},
  };
}

Json to_json(const webhooks::events::IssueRef& issue) {
  return {{"repository", issue.repository}, {"number", issue.number}};
}

Json to_json(const webhooks::events::BoardItemChange& change) {
  return {
      {"action", change.action},
      {"item_id", change.item_id},
      {"project_id", optional_text(change.project_id)},
      {"content_id", optional_text(change.content_id)},
      {"content_type", optional_text(change.content_type)},
      {"changed_field", optional_text(change.changed_field)},
      {"fields", change.fields},
      {"cleared", texts(change.cleared)},
      {"board_read_needed", change.board_read_needed},
  };
}

// An event becomes {service, topic, id, records}, and each record keeps its own fields plus a
// "kind" tag.
Json to_json(const webhooks::events::Event& event) {
  namespace events = webhooks::events;
  Json records = Json::array();
  for (const events::Record& record : event.records) {
    // std::visit picks the concrete type held by the record and calls the matching to_json
    // overload. The if constexpr chain is resolved at compile time, so each instantiation sets
    // exactly one kind name.
    std::visit(
        [&records](const auto& value) {
          using Kind = std::decay_t<decltype(value)>;
          std::string_view kind;
          if constexpr (std::is_same_v<Kind, shopify::http_client::ShopifyOrder>) kind = "order";
          if constexpr (std::is_same_v<Kind, shopify::http_client::ShopifyTaggedOrder>) kind = "tagged_order";
          if constexpr (std::is_same_v<Kind, shopify::http_client::ShopifyFulfillment>) kind = "fulfillment";
          if constexpr (std::is_same_v<Kind, shopify::graphql_client::ShopifyReturn>) kind = "return";
          if constexpr (std::is_same_v<Kind, events::IssueRef>) kind = "issue";
          if constexpr (std::is_same_v<Kind, github::issues_client::CardIssueBody>) kind = "card";
          if constexpr (std::is_same_v<Kind, github::issues_client::ProductIssueBody>) kind = "product";
          if constexpr (std::is_same_v<Kind, github::issues_client::ProductUnitIssueBody>) kind = "unit";
          if constexpr (std::is_same_v<Kind, github::issues_client::GhNoteComment>) kind = "note";
          if constexpr (std::is_same_v<Kind, events::BoardItemChange>) kind = "board_item";
          Json document = to_json(value);
          // The tag is added after the record is converted, next to the record's own keys; none of
          // the overloads above emits a "kind" key of its own.
          document["kind"] = kind;
          records.push_back(std::move(document));
        },
        record);
  }
  // The service is printed by name through the verification module, not as its enumerator value.
  return {
      {"service", webhooks::verification::service_name(event.service)},
      {"topic", event.topic},
      {"id", event.id},
      {"records", std::move(records)},
  };
}

void write_record(std::ostream& out, const Json& document, bool pretty) {
  // An indent of -1 gives a single compact line, which keeps one document per line. Pretty output
  // indents by two spaces and spans several lines. With false, non-ASCII text stays as UTF-8
  // rather than escaped, and the replace handler substitutes invalid UTF-8 with U+FFFD instead of
  // throwing.
  out << document.dump(pretty ? 2 : -1, ' ', false, Json::error_handler_t::replace) << '\n';
}

}  // namespace integrations::cli::records_json
