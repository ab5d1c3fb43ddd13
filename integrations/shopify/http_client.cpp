#include "integrations/shopify/http_client.hpp"

#include "integrations/core/text.hpp"

namespace integrations::shopify::http_client {
namespace json = core::json_access;
namespace {

// A usable numeric id: a JSON integer, not negative, written without fraction
// or exponent, that fits 64 bits; given as its decimal digits.
std::optional<std::string> numeric_id(const Json* value) {
  const auto number = json::integer<std::uint64_t>(value);
  if (!number) return std::nullopt;
  return std::to_string(*number);
}

std::string text_or_empty(const Json* value) {
  return json::owned_text(value).value_or(std::string());
}

std::optional<std::string> non_empty_text(const Json* value) {
  auto content = json::owned_text(value);
  if (!content || content->empty()) return std::nullopt;
  return content;
}

std::vector<std::string> split_tags(const Json& order) {
  const auto tags = json::text(json::member(order, "tags"));
  return core::text::split_trimmed(tags.value_or(std::string_view()), ',');
}

// The elements of `document`'s member `key` when it is an array, else none.
const Json::array_t& elements_of(const Json& document, std::string_view key) {
  static const Json::array_t none;
  const auto* elements = json::array(json::member(document, key));
  return elements != nullptr ? *elements : none;
}

void write_texts(std::ostream& out, const std::vector<std::string>& texts) {
  out << '[';
  for (std::size_t index = 0; index < texts.size(); ++index) {
    if (index > 0) out << ", ";
    out << core::text::quoted(texts[index]);
  }
  out << ']';
}

std::string listing_query() { return "?status=any&limit=" + std::to_string(ORDERS_PAGE_SIZE); }

}  // namespace

std::string HttpShopifyClient::base_url() const {
  std::string url = shop_.admin_url();
  url += "/api/";
  url += API_VERSION;
  return url;
}

std::ostream& operator<<(std::ostream& out, const HttpShopifyClient& client) {
  out << "HttpShopifyClient{";
  write_shop_fields(out, client.shop_value());
  return out << '}';
}

std::ostream& operator<<(std::ostream& out, const ShopifyOrder& order) {
  out << "ShopifyOrder{id: " << core::text::quoted(order.id)
      << ", customer_id: " << core::text::quoted(order.customer_id) << ", tags: ";
  write_texts(out, order.tags);
  return out << '}';
}

std::ostream& operator<<(std::ostream& out, const ShopifyTaggedOrder& order) {
  out << "ShopifyTaggedOrder{id: " << core::text::quoted(order.id) << ", name: ";
  out << core::text::quoted_optional(order.name);
  out << ", customer_id: " << core::text::quoted(order.customer_id)
      << ", first_name: " << core::text::quoted(order.first_name)
      << ", last_name: " << core::text::quoted(order.last_name) << ", email: ";
  out << core::text::quoted_optional(order.email);
  out << ", fulfillment_status: ";
  out << core::text::quoted_optional(order.fulfillment_status);
  out << ", tags: ";
  write_texts(out, order.tags);
  return out << '}';
}

std::ostream& operator<<(std::ostream& out, const ShopifyFulfillment& fulfillment) {
  out << "ShopifyFulfillment{order_id: " << core::text::quoted(fulfillment.order_id)
      << ", status: " << core::text::quoted(fulfillment.status) << ", shipment_status: ";
  out << core::text::quoted_optional(fulfillment.shipment_status);
  out << ", line_item_product_ids: ";
  write_texts(out, fulfillment.line_item_product_ids);
  return out << '}';
}

std::expected<std::string, std::string> encode_path_segment(std::string_view text) {
  if (text.empty() || text == "." || text == "..") {
    return std::unexpected("id " + core::text::quoted(text) + " cannot be a URL path segment");
  }
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (const char character : text) {
    const auto byte = static_cast<unsigned char>(character);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    if (unreserved) {
      encoded.push_back(character);
    } else {
      encoded.push_back('%');
      encoded.push_back(HEX[byte >> 4]);
      encoded.push_back(HEX[byte & 0x0F]);
    }
  }
  return encoded;
}

std::string orders_url(const HttpShopifyClient& client) {
  return client.base_url() + "/orders.json" + listing_query();
}

std::expected<std::string, std::string> customer_orders_url(const HttpShopifyClient& client,
                                                            std::string_view customer_id) {
  auto segment = encode_path_segment(customer_id);
  if (!segment) return segment;
  return client.base_url() + "/customers/" + *segment + "/orders.json" + listing_query();
}

std::expected<std::string, std::string> fulfillments_url(const HttpShopifyClient& client,
                                                         std::string_view order_id) {
  auto segment = encode_path_segment(order_id);
  if (!segment) return segment;
  return client.base_url() + "/orders/" + *segment + "/fulfillments.json";
}

std::vector<Header> request_headers(const HttpShopifyClient& client) {
  return {
      {std::string(ACCESS_TOKEN_HEADER), client.access_token()},
      {"Accept", "application/json"},
  };
}

bool is_shop_api_url(const HttpShopifyClient& client, std::string_view url) {
  // The prefix ends with the slash after the host, so the host is fixed.
  const std::string prefix = client.base_url() + '/';
  return url.starts_with(prefix);
}

std::vector<ShopifyOrder> parse_orders_response(const Json& document) {
  std::vector<ShopifyOrder> orders;
  for (const Json& element : elements_of(document, "orders")) {
    auto id = numeric_id(json::member(element, "id"));
    if (!id) continue;
    auto customer_id = numeric_id(json::at_pointer(element, "/customer/id"));
    orders.push_back({
        .id = std::move(*id),
        .customer_id = std::move(customer_id).value_or(std::string()),
        .tags = split_tags(element),
    });
  }
  return orders;
}

std::vector<ShopifyTaggedOrder> parse_tagged_orders_response(const Json& document) {
  std::vector<ShopifyTaggedOrder> orders;
  for (const Json& element : elements_of(document, "orders")) {
    auto id = numeric_id(json::member(element, "id"));
    if (!id) continue;
    const Json* customer = json::member(element, "customer");
    auto customer_id = numeric_id(json::member(customer, "id"));
    if (!customer_id) continue;
    orders.push_back({
        .id = std::move(*id),
        .name = json::owned_text(json::member(element, "name")),
        .customer_id = std::move(*customer_id),
        .first_name = text_or_empty(json::member(customer, "first_name")),
        .last_name = text_or_empty(json::member(customer, "last_name")),
        .email = non_empty_text(json::member(customer, "email")),
        .fulfillment_status = non_empty_text(json::member(element, "fulfillment_status")),
        .tags = split_tags(element),
    });
  }
  return orders;
}

std::vector<ShopifyFulfillment> parse_fulfillments_response(std::string_view order_id,
                                                            const Json& document) {
  std::vector<ShopifyFulfillment> fulfillments;
  for (const Json& element : elements_of(document, "fulfillments")) {
    auto status = json::owned_text(json::member(element, "status"));
    if (!status) continue;
    std::vector<std::string> product_ids;
    for (const Json& item : elements_of(element, "line_items")) {
      const Json* product_id = json::member(item, "product_id");
      if (product_id == nullptr) continue;
      if (product_id->is_number()) {
        product_ids.push_back(product_id->dump());
      } else if (auto content = json::owned_text(product_id)) {
        product_ids.push_back(std::move(*content));
      }
    }
    fulfillments.push_back({
        .order_id = std::string(order_id),
        .status = std::move(*status),
        .shipment_status = json::owned_text(json::member(element, "shipment_status")),
        .line_item_product_ids = std::move(product_ids),
    });
  }
  return fulfillments;
}

std::optional<std::string> parse_link_header_next(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  std::string_view rest = *header;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view entry = core::text::trim_white_space(rest.substr(0, comma));
    if (entry.find(R"(rel="next")") != std::string_view::npos) {
      const auto open = entry.find('<');
      const auto close = entry.find('>');
      if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
        return std::string(entry.substr(open + 1, close - open - 1));
      }
    }
    if (comma == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace integrations::shopify::http_client
