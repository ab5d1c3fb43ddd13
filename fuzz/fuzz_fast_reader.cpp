// The fast reader against the document reader, on any input: every operation
// that starts from text gives the same records, or the same refusal, whether
// the text is read on the tape or in order, or parsed into a document first.
//
// Also, wherever the tape reader or the reading in order accepts a text, the
// document it converts to equals the one json_access::parse makes of that
// text, and pointer lookups on the tape find the same values in both; a text
// read in place, from a string with room after it (which holds more bytes of
// the input), reads as the same text copied first; and a text read in order
// in windows of a few bytes reads as it does whole.
#include <optional>
#include <string>
#include <type_traits>

#include "fuzz_support.hpp"
#include "integrations/core/internal/fast_json.hpp"
#include "integrations/discord/user_client.hpp"
#include "integrations/github/gh_cli_client.hpp"
#include "integrations/github/issues_client.hpp"
#include "integrations/shopify/graphql_client.hpp"
#include "integrations/shopify/http_client.hpp"

namespace json = integrations::core::json_access;
namespace fast_json = integrations::core::fast_json;
namespace gh = integrations::github::gh_cli_client;
namespace issues = integrations::github::issues_client;
namespace rest = integrations::shopify::http_client;
namespace graphql = integrations::shopify::graphql_client;
namespace users = integrations::discord::user_client;

namespace {

// What `operation` gives on the tape path and on the document path.
template <typename Operation>
void check_same(Operation operation) {
  const auto on_tape = operation();
  const fast_json::DocumentPathOnly document_path;
  const auto on_document = operation();
  FUZZ_CHECK(on_tape == on_document);
}

void check_documents(json::ReceivedText text) {
  const auto document = json::parse(text.bytes());
  const auto on_tape = fast_json::read(
      text,
      [&document](auto root) {
        if constexpr (std::is_same_v<decltype(root), fast_json::Value>) {
          // Accepted on the tape: the document reader accepts it too, and
          // makes the same values of it.
          FUZZ_CHECK(document.has_value());
          FUZZ_CHECK(json::to_document(root) == *document);
          for (const char* pointer : {"/data/node/items/nodes/0/id", "/orders/0", "/0/user",
                                      "/comments/1/body", "/a", "/0", ""}) {
            const auto tape_value = json::at_pointer(root, pointer);
            const json::Json* document_value = json::at_pointer(*document, pointer);
            FUZZ_CHECK(json::is_present(tape_value) == (document_value != nullptr));
            if (document_value != nullptr) {
              FUZZ_CHECK(json::to_document(tape_value) == *document_value);
              FUZZ_CHECK(json::kind_name(tape_value) == json::kind_name(*document_value));
              FUZZ_CHECK(json::integer<std::int32_t>(tape_value) ==
                         json::integer<std::int32_t>(document_value));
              FUZZ_CHECK(json::clamped_integer<std::uint16_t>(tape_value) ==
                         json::clamped_integer<std::uint16_t>(document_value));
            }
          }
        }
        return 0;
      },
      [](std::string) { return 1; });
  FUZZ_CHECK((on_tape == 0) == document.has_value());
}

// Read in order: the whole value, and again a reader that reads only some of
// it (of each object the member with the smallest key, the last of equal
// ones, whose order a document keeps; of each array its first element, then
// it stops) and leaves the rest to the pass.
void check_in_order(json::ReceivedText text) {
  const auto document = json::parse(text.bytes());
  // The reading code runs while the pass still checks the text: what it made
  // counts only once read_in_order has returned.
  struct Read {
    bool in_order;
    json::Json value;
  };
  const auto whole = fast_json::read_in_order(
      text,
      [](auto root) -> std::optional<Read> {
        if constexpr (std::is_same_v<decltype(root), fast_json::Cursor>) {
          return Read{true, json::to_document(root)};
        } else {
          return Read{false, *root};
        }
      },
      [](std::string) -> std::optional<Read> { return std::nullopt; });
  FUZZ_CHECK(whole.has_value() == document.has_value());
  if (whole) FUZZ_CHECK(whole->value == *document);
  const auto first_of_each = [](auto&& self, auto value) -> std::string {
    std::string smallest_key;
    std::string seen;
    bool any = false;
    const bool object = json::for_each_member(value, [&](std::string_view key, auto member) {
      std::string sample = self(self, member);
      if (!any || key <= smallest_key) {
        smallest_key = key;
        seen = std::move(sample);
        any = true;
      }
    });
    if (object) return "{" + smallest_key + ":" + seen + "}";
    const bool array = json::for_each_element(value, [&](auto element) {
      seen = self(self, element);
      return false;
    });
    if (array) return "[" + seen + "]";
    if (const auto content = json::text(value)) return std::string(*content);
    return std::string(json::kind_name(value));
  };
  const auto sampled = fast_json::read_in_order(
      text, [&](auto root) { return first_of_each(first_of_each, root); },
      [](std::string error) { return "error:" + error; });
  const fast_json::DocumentPathOnly document_path;
  FUZZ_CHECK(sampled == fast_json::read_in_order(
                            text, [&](auto root) { return first_of_each(first_of_each, root); },
                            [](std::string error) { return "error:" + error; }));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(integrations::fuzz::text_of(data, size));
  check_documents(text);
  std::string in_place = text + text;
  in_place.reserve(in_place.size() + 2 * json::ReceivedText::READ_AHEAD);
  in_place.resize(text.size());
  FUZZ_CHECK(json::ReceivedText(in_place).room_after());
  check_documents(in_place);
  check_in_order(text);
  check_in_order(in_place);
  {
    // The same in windows of a few bytes, so that a pass cuts the text often.
    const fast_json::NarrowWindows narrow(1 + size % 37);
    check_in_order(text);
    check_in_order(in_place);
    check_same([&] { return rest::parse_orders_body(text); });
    check_same([&] { return rest::parse_fulfillments_body("42", in_place); });
    check_same([&] { return users::parse_guild_member_search_body(text, "Ann"); });
  }
  const std::string_view copied = text;
  FUZZ_CHECK(rest::parse_orders_body(in_place) == rest::parse_orders_body(copied));
  FUZZ_CHECK(rest::parse_tagged_orders_body(in_place) == rest::parse_tagged_orders_body(copied));
  FUZZ_CHECK(rest::parse_fulfillments_body("42", in_place) ==
             rest::parse_fulfillments_body("42", copied));
  FUZZ_CHECK(users::parse_user_body(in_place) == users::parse_user_body(copied));
  FUZZ_CHECK(users::parse_guild_member_search_body(in_place, "Ann") ==
             users::parse_guild_member_search_body(copied, "Ann"));
  check_same([&] { return gh::parse_gh_response(text); });
  check_same([&] { return gh::parse_field_id_response(text, "Status"); });
  check_same([&] { return gh::parse_add_item_response(text); });
  check_same([&] { return issues::parse_note_comments(text); });
  check_same([&] { return issues::parse_card_body(text); });
  check_same([&] { return issues::parse_product_body(text); });
  check_same([&] { return issues::parse_unit_body(text); });
  check_same([&] { return rest::parse_orders_body(text); });
  check_same([&] { return rest::parse_tagged_orders_body(text); });
  check_same([&] { return rest::parse_fulfillments_body("42", text); });
  check_same([&] { return users::parse_user_body(text); });
  check_same([&] { return users::parse_guild_member_search_body(text, "Ann"); });

  const graphql::ShopifyGraphqlClient client("mystore", "shpat_token");
  const graphql::GraphqlTransport send = [&text](const graphql::GraphqlRequest&) {
    return std::expected<graphql::HttpResponse, integrations::net::TransportFailure>(
        graphql::HttpResponse{.status = 200, .body = text});
  };
  check_same([&] { return graphql::execute_query(client, send, "query", json::Json::object()); });
  check_same([&] { return graphql::returns_for_order(client, send, "1"); });
  check_same([&] { return graphql::reverse_fulfillment_tracking(client, send, "gid://r/1"); });
  // An answer's data put where the readers look for it.
  const std::string answer = R"({"data": )" + text + "}";
  const graphql::GraphqlTransport send_data = [&answer](const graphql::GraphqlRequest&) {
    return std::expected<graphql::HttpResponse, integrations::net::TransportFailure>(
        graphql::HttpResponse{.status = 200, .body = answer});
  };
  check_same([&] { return graphql::returns_for_order(client, send_data, "1"); });
  check_same([&] { return graphql::reverse_fulfillment_tracking(client, send_data, "gid://r/1"); });
  return 0;
}
