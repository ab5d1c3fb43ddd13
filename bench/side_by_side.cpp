// The library's reading of received text, side by side with a plain Python
// script doing the same extraction (bench/side_by_side.py, json.loads) and with
// simdjson On-Demand extracting the same records (a reference for what a
// reader of this kind can reach; it is not used by the library, which checks
// every text whole).
//
//   integrations_side_by_side [--rounds N]      the table of ratios, then memory
//   integrations_side_by_side --only NAME       one path (orders_250, orders_2500,
//                                               tagged_orders, fulfillments, user,
//                                               members, items_page, board,
//                                               returns), no memory figures
//   integrations_side_by_side --peak WHO FILE   (used by the table run) the memory
//                                               of reading FILE's orders once
//
// For each path the three extractions first give their records' checksum,
// and the run stops if they differ. Only the extractions are timed, not the
// checksums. Each round runs a batch of each, one after the other (about
// 0.2 s of CPU time each), so that a slow spell of a shared machine falls on
// all three; the figures are medians over the rounds of the CPU time per
// call. Python times itself with time.process_time. Each path's spread is the
// lowest and the highest of the per-round shares of On-Demand's speed.
//
// Memory: each reader reads the long listing once in a process of its own,
// after the text is loaded. Shown are the peak above the text, the peak with
// the text as a multiple of the text, and what the process keeps once the
// read is over (resident memory against before the read, records kept).
#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "inputs.hpp"
#include "integrations/core/internal/fast_json.hpp"
#include "integrations/core/json_access.hpp"
#include "integrations/discord/user_client.hpp"
#include "integrations/github/gh_cli_client.hpp"
#include "integrations/github/project_mapping.hpp"
#include "integrations/shopify/graphql_client.hpp"
#include "integrations/shopify/http_client.hpp"

namespace {

namespace gh = integrations::github;
namespace shop = integrations::shopify;
namespace users = integrations::discord::user_client;
namespace od = simdjson::ondemand;

// Records written field by field for the checksum: fields end with 0x1f,
// list items with 0x1d, records with 0x1e (as side_by_side.py writes them).
class Checksum {
 public:
  // Writes the text, then 0x1f as the field end. It returns the same object so that the field,
  // list and end calls of one record can be chained.
  Checksum& field(std::string_view text) {
    add(text);
    add("\x1f");
    return *this;
  }
  // Each item is followed by 0x1d, and the list as a whole closes with 0x1f like any field. An
  // empty list therefore adds only 0x1f, the same bytes as an empty field.
  Checksum& list(const std::vector<std::string>& items) {
    for (const auto& item : items) {
      add(item);
      add("\x1d");
    }
    add("\x1f");
    return *this;
  }
  // Closes a record with 0x1e, so that the last field of one record and the first of the next
  // cannot run together into the same byte stream.
  void end() { add("\x1e"); }
  [[nodiscard]] std::uint64_t value() const { return value_; }

 private:
  // For each byte, XORs it into the running value, then multiplies by the constant, wrapping
  // modulo 2^64. The result depends on the order of the bytes, so the same records in another
  // order give another value. The cast to unsigned char keeps bytes above 0x7f as 128 to 255
  // instead of negative values.
  void add(std::string_view bytes) {
    for (const char byte : bytes) {
      value_ = (value_ ^ static_cast<unsigned char>(byte)) * 0x100000001B3ULL;
    }
  }
  // Starting value. A checksum to which nothing was added returns it unchanged, for example
  // sum_user with no user.
  std::uint64_t value_ = 0xCBF29CE484222325ULL;
};

// Per order, writes the id, the customer id and the tag list. Both readers must therefore give the
// orders in the same order and the tags in the same order to agree.
std::uint64_t sum_orders(const std::vector<shop::http_client::ShopifyOrder>& orders) {
  Checksum sum;
  for (const auto& order : orders) {
    sum.field(order.id).field(order.customer_id).list(order.tags).end();
  }
  return sum.value();
}

// Optional members are written as empty text when absent, so an absent name, email or status and
// an empty one give the same checksum.
std::uint64_t sum_tagged(const std::vector<shop::http_client::ShopifyTaggedOrder>& orders) {
  Checksum sum;
  for (const auto& order : orders) {
    sum.field(order.id)
        .field(order.name.value_or(""))
        .field(order.customer_id)
        .field(order.first_name)
        .field(order.last_name)
        .field(order.email.value_or(""))
        .field(order.fulfillment_status.value_or(""))
        .list(order.tags)
        .end();
  }
  return sum.value();
}

// The order id, the status, the shipment status (empty when absent) and the product ids of the
// line items, in the order they were read.
std::uint64_t sum_fulfillments(const std::vector<shop::http_client::ShopifyFulfillment>& found) {
  Checksum sum;
  for (const auto& fulfillment : found) {
    sum.field(fulfillment.order_id)
        .field(fulfillment.status)
        .field(fulfillment.shipment_status.value_or(""))
        .list(fulfillment.line_item_product_ids)
        .end();
  }
  return sum.value();
}

// With no user, nothing is written and the starting value comes back. A missing user on both sides
// still matches.
std::uint64_t sum_user(const std::optional<users::DiscordUser>& user) {
  Checksum sum;
  if (user) sum.field(user->id).field(user->username).field(user->avatar_hash.value_or("")).end();
  return sum.value();
}

// Copying into a std::map sorts a row's fields by key. The checksum then does not depend on the
// order in which the row's own container iterates. Each pair is written as one "key=value" field
// after the item id.
std::uint64_t sum_rows(const std::vector<gh::project_client::GithubProjectRow>& rows) {
  Checksum sum;
  for (const auto& row : rows) {
    sum.field(row.item_id);
    const std::map<std::string, std::string> sorted(row.fields.begin(), row.fields.end());
    for (const auto& [key, value] : sorted) sum.field(key + "=" + value);
    sum.end();
  }
  return sum.value();
}

// Each recipient record's item id, recipient key, optional members (empty when absent) and product
// names, in the result's order.
std::uint64_t sum_records(const gh::project_mapping::MappingResult& result) {
  Checksum sum;
  for (const auto& record : result.recipients) {
    sum.field(record.item_id)
        .field(record.recipient_key)
        .field(record.discord_username.value_or(""))
        .field(record.purpose.value_or(""))
        .field(record.purpose_color.value_or(""))
        .list(record.product_names)
        .end();
  }
  return sum.value();
}

// Renders the status through its stream operator, then upper-cases it byte by byte, ASCII only.
// The checksum therefore carries the upper-case form of whatever that operator prints.
std::string status_text(shop::graphql_client::ReturnStatus status) {
  std::ostringstream rendered;
  rendered << status;
  std::string text = rendered.str();
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  });
  return text;
}

// Line quantities are turned into decimal text and written as one list after the id, the status
// text and the name. For example, quantities 1 and 3 give "1", then 0x1d, then "3", then 0x1d,
// then 0x1f.
std::uint64_t sum_returns(const std::vector<shop::graphql_client::ShopifyReturn>& returns) {
  Checksum sum;
  for (const auto& shopify_return : returns) {
    std::vector<std::string> quantities;
    for (const auto& line : shopify_return.line_items)
      quantities.push_back(std::to_string(line.quantity));
    sum.field(shopify_return.id)
        .field(status_text(shopify_return.status))
        .field(shopify_return.name);
    sum.list(quantities).end();
  }
  return sum.value();
}

// ---- simdjson On-Demand: the same records ---------------------------------

std::string numeric_id(od::value value) {
  // Gives an empty string when the value is not an unsigned 64-bit integer, such as a quoted id,
  // null or a negative number. Callers treat that empty id as missing.
  std::uint64_t number = 0;
  if (value.get_uint64().get(number) != simdjson::SUCCESS) return {};
  return std::to_string(number);
}

// Splits on commas, trims spaces only (not tabs) at both ends, and drops empty pieces. For
// example, "vip, spring" gives {"vip", "spring"}, "a,,b" gives {"a", "b"}, and "" gives no tags.
std::vector<std::string> split_tags(std::string_view text) {
  std::vector<std::string> tags;
  // When no comma is left, substr takes the rest of the text as the last piece and the loop ends
  // after it.
  while (true) {
    const auto comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
    if (!piece.empty()) tags.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return tags;
}

// Walks every member of each order once, in document order, as On-Demand reads forward. The tags
// are held as a view and split only after the whole object has been walked.
std::vector<shop::http_client::ShopifyOrder> ondemand_orders(od::parser& parser,
                                                             const simdjson::padded_string& text) {
  std::vector<shop::http_client::ShopifyOrder> orders;
  od::document document = parser.iterate(text);
  // The orders array is found by key at the top level. Each element is then read as an object.
  for (od::value order : document.find_field("orders").get_array()) {
    shop::http_client::ShopifyOrder record;
    od::object object = order.get_object();
    std::string_view tags;
    for (auto member : object) {
      const std::string_view key = member.unescaped_key();
      if (key == "id") {
        record.id = numeric_id(member.value());
      } else if (key == "customer") {
        od::object customer;
        if (member.value().get_object().get(customer) == simdjson::SUCCESS) {
          od::value id;
          // The id is looked up by name anywhere in the customer object, not only at the reader's
          // current position.
          if (customer.find_field_unordered("id").get(id) == simdjson::SUCCESS) {
            record.customer_id = numeric_id(id);
          }
        }
      } else if (key == "tags") {
        // The result is ignored on purpose: if tags is missing or not a string, the view stays
        // empty and the order gets no tags.
        [[maybe_unused]] const auto ignored_tags = member.value().get_string().get(tags);
      }
    }
    // Orders without a numeric id are skipped. Every other order is kept.
    if (record.id.empty()) continue;
    record.tags = split_tags(tags);
    orders.push_back(std::move(record));
  }
  return orders;
}

// Gives nullopt when the value is not a string, such as null or a number. It copies the text, so
// the result outlives the parser's buffers.
std::optional<std::string> ondemand_text(od::value value) {
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
  return std::string(text);
}

// Reads the same listing as ondemand_orders but keeps more members. Unlike ondemand_orders, it
// also drops orders without a customer id.
std::vector<shop::http_client::ShopifyTaggedOrder> ondemand_tagged_orders(
    od::parser& parser, const simdjson::padded_string& text) {
  std::vector<shop::http_client::ShopifyTaggedOrder> orders;
  od::document document = parser.iterate(text);
  for (od::value order : document.find_field("orders").get_array()) {
    shop::http_client::ShopifyTaggedOrder record;
    std::string_view tags;
    for (auto member : order.get_object()) {
      const std::string_view key = member.unescaped_key();
      if (key == "id") {
        record.id = numeric_id(member.value());
      } else if (key == "name") {
        record.name = ondemand_text(member.value());
      } else if (key == "customer") {
        od::object customer;
        // This continue leaves only the customer member and moves on to the order's next member.
        // It does not skip the order.
        if (member.value().get_object().get(customer) != simdjson::SUCCESS) continue;
        for (auto field : customer) {
          const std::string_view name = field.unescaped_key();
          if (name == "id") {
            record.customer_id = numeric_id(field.value());
          } else if (name == "first_name") {
            record.first_name = ondemand_text(field.value()).value_or("");
          } else if (name == "last_name") {
            record.last_name = ondemand_text(field.value()).value_or("");
          } else if (name == "email") {
            record.email = ondemand_text(field.value());
            // An empty email is turned into an absent one.
            if (record.email && record.email->empty()) record.email.reset();
          }
        }
      } else if (key == "fulfillment_status") {
        // A null status becomes nullopt through ondemand_text, and an empty string is reset to
        // nullopt as well.
        record.fulfillment_status = ondemand_text(member.value());
        if (record.fulfillment_status && record.fulfillment_status->empty()) {
          record.fulfillment_status.reset();
        }
      } else if (key == "tags") {
        [[maybe_unused]] const auto ignored_tags = member.value().get_string().get(tags);
      }
    }
    // Both the id and the customer id are required. A null customer therefore drops the order
    // here.
    if (record.id.empty() || record.customer_id.empty()) continue;
    record.tags = split_tags(tags);
    orders.push_back(std::move(record));
  }
  return orders;
}

// Every record carries the order id passed in, because the fulfilment elements are read without
// taking an order id from them. A record is kept only when its status is a string.
std::vector<shop::http_client::ShopifyFulfillment> ondemand_fulfillments(
    od::parser& parser, const simdjson::padded_string& text, std::string_view order_id) {
  std::vector<shop::http_client::ShopifyFulfillment> found;
  od::document document = parser.iterate(text);
  for (od::value element : document.find_field("fulfillments").get_array()) {
    shop::http_client::ShopifyFulfillment record;
    record.order_id = std::string(order_id);
    bool has_status = false;
    for (auto member : element.get_object()) {
      const std::string_view key = member.unescaped_key();
      if (key == "status") {
        const auto status = ondemand_text(member.value());
        has_status = status.has_value();
        record.status = status.value_or("");
      } else if (key == "shipment_status") {
        record.shipment_status = ondemand_text(member.value());
      } else if (key == "line_items") {
        // A product id may be a number or a string, and both are stored as decimal or raw text.
        // Line items whose product id is missing, or of any other type, add nothing.
        for (od::value item : member.value().get_array()) {
          od::value product;
          if (item.find_field_unordered("product_id").get(product) != simdjson::SUCCESS) continue;
          std::uint64_t number = 0;
          if (product.get_uint64().get(number) == simdjson::SUCCESS) {
            record.line_item_product_ids.push_back(std::to_string(number));
          } else if (auto product_text = ondemand_text(product)) {
            record.line_item_product_ids.push_back(std::move(*product_text));
          }
        }
      }
    }
    // Fulfilments whose status is missing or not a string are dropped.
    if (has_status) found.push_back(std::move(record));
  }
  return found;
}

// Walks the top-level object once. It gives no user when the id or the username is missing or not
// a string, and an empty avatar counts as none.
std::optional<users::DiscordUser> ondemand_user(od::parser& parser,
                                                const simdjson::padded_string& text) {
  od::document document = parser.iterate(text);
  std::optional<std::string> id, name, avatar;
  for (auto field : document.get_object()) {
    const std::string_view key = field.unescaped_key();
    if (key == "id") {
      id = ondemand_text(field.value());
    } else if (key == "username") {
      name = ondemand_text(field.value());
    } else if (key == "avatar") {
      avatar = ondemand_text(field.value());
      if (avatar && avatar->empty()) avatar.reset();
    }
  }
  if (!id || !name) return std::nullopt;
  return users::DiscordUser{std::move(*id), std::move(*name), std::move(avatar)};
}

// Returns the first member whose username, lower-cased in ASCII, equals `wanted`. The caller must
// pass `wanted` already in lower case. For example, "Ann" becomes "ann" and matches "ann". It
// gives nullopt when no member matches.
std::optional<users::DiscordUser> ondemand_member(od::parser& parser,
                                                  const simdjson::padded_string& text,
                                                  const std::string& wanted) {
  od::document document = parser.iterate(text);
  for (od::value member : document.get_array()) {
    od::object user = member.find_field_unordered("user").get_object();
    std::string_view id, name;
    std::optional<std::string> avatar;
    for (auto field : user) {
      const std::string_view key = field.unescaped_key();
      if (key == "id") {
        id = field.value().get_string();
      } else if (key == "username") {
        name = field.value().get_string();
      } else if (key == "avatar") {
        std::string_view hash;
        if (field.value().get_string().get(hash) == simdjson::SUCCESS && !hash.empty()) {
          avatar = std::string(hash);
        }
      }
    }
    // Lower-cases a copy of the name, so a case-insensitive match costs one copy per member.
    std::string lowered(name);
    for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lowered == wanted) return users::DiscordUser{std::string(id), std::string(name), avatar};
  }
  return std::nullopt;
}

// Reads data.node.items. Each element of nodes becomes a row of field name to value, and pageInfo
// gives the cursor of the next page. A single-select value's colour is stored beside the value
// under the field's name plus "_color".
gh::gh_cli_client::ProjectItemsPage ondemand_page(od::parser& parser,
                                                  const simdjson::padded_string& text) {
  gh::gh_cli_client::ProjectItemsPage page;
  od::document document = parser.iterate(text);
  od::object items = document.find_field("data").find_field("node").find_field("items");
  bool has_next = false;
  std::string_view cursor;
  for (auto member : items) {
    const std::string_view key = member.unescaped_key();
    if (key == "nodes") {
      for (od::value item : member.value().get_array()) {
        gh::project_client::GithubProjectRow row;
        for (auto item_member : item.get_object()) {
          const std::string_view item_key = item_member.unescaped_key();
          if (item_key == "id") {
            row.item_id = std::string(std::string_view(item_member.value().get_string()));
          } else if (item_key == "fieldValues") {
            for (od::value node : item_member.value().find_field_unordered("nodes").get_array()) {
              std::string_view name, value, color;
              // has_value reflects the last text, name or url member seen: true only if that
              // member was a string.
              bool has_value = false;
              for (auto node_member : node.get_object()) {
                const std::string_view node_key = node_member.unescaped_key();
                if (node_key == "field") {
                  [[maybe_unused]] const auto ignored_name =
                      node_member.value().find_field_unordered("name").get_string().get(name);
                } else if (node_key == "text" || node_key == "name" || node_key == "url") {
                  has_value = node_member.value().get_string().get(value) == simdjson::SUCCESS;
                } else if (node_key == "color") {
                  [[maybe_unused]] const auto ignored_color =
                      node_member.value().get_string().get(color);
                }
              }
              // Skips value nodes with no field name or no string value, such as the empty nodes
              // the query gives for field kinds it does not select.
              if (name.empty() || !has_value) continue;
              // For example, a field "Purpose" with colour "GREEN" gives "Purpose_color" = "GREEN"
              // beside "Purpose" = its value. insert_or_assign lets a later node of the same name
              // replace an earlier one.
              if (!color.empty())
                row.fields.insert_or_assign(std::string(name) + "_color", std::string(color));
              row.fields.insert_or_assign(std::string(name), std::string(value));
            }
          }
        }
        page.rows.push_back(std::move(row));
      }
    } else if (key == "pageInfo") {
      for (auto info : member.value().get_object()) {
        const std::string_view info_key = info.unescaped_key();
        // hasNextPage is read as a bool. endCursor is read as a string only when it is one.
        if (info_key == "hasNextPage") has_next = info.value().get_bool();
        if (info_key == "endCursor") {
          [[maybe_unused]] const auto ignored_cursor = info.value().get_string().get(cursor);
        }
      }
    }
  }
  // A next cursor is set only when there is a next page and the cursor is not empty. Otherwise the
  // page ends the board.
  if (has_next && !cursor.empty()) page.next_cursor = std::string(cursor);
  return page;
}

// Reads data.order.returns.nodes. A return without a status member keeps the status it starts
// with, Requested.
std::vector<shop::graphql_client::ShopifyReturn> ondemand_returns(
    od::parser& parser, const simdjson::padded_string& text) {
  namespace graphql = shop::graphql_client;
  std::vector<graphql::ShopifyReturn> returns;
  od::document document = parser.iterate(text);
  for (od::value node : document.find_field("data")
                            .find_field("order")
                            .find_field("returns")
                            .find_field("nodes")
                            .get_array()) {
    graphql::ShopifyReturn record{
        .id = {}, .status = graphql::ReturnStatus::Requested, .name = {}, .line_items = {}};
    for (auto member : node.get_object()) {
      const std::string_view key = member.unescaped_key();
      if (key == "id") {
        record.id = std::string(std::string_view(member.value().get_string()));
      } else if (key == "name") {
        record.name = std::string(std::string_view(member.value().get_string()));
      } else if (key == "status") {
        const std::string_view status = member.value().get_string();
        record.status = *graphql::ReturnStatus::from_graphql(status);
      } else if (key == "returnLineItems") {
        for (od::value line : member.value().find_field_unordered("nodes").get_array()) {
          // A line without a quantity, or whose quantity is not an int64, counts as 1.
          std::int64_t quantity = 1;
          [[maybe_unused]] const auto ignored_quantity =
              line.find_field_unordered("quantity").get_int64().get(quantity);
          // The 64-bit quantity is narrowed to 32 bits for the line record.
          record.line_items.push_back({.quantity = static_cast<std::int32_t>(quantity)});
        }
      }
    }
    returns.push_back(std::move(record));
  }
  return returns;
}

// ---- running -------------------------------------------------------------

double thread_seconds() {
  // CPU time of this thread only. Time spent in the Python child or in other processes is not
  // counted here; the script times itself.
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// CPU seconds per call of `body`, over calls that take about `budget` seconds.
double per_call(const std::function<void()>& body, double budget) {
  // The first call estimates the cost of one call and is not counted. Its time is floored at 1e-7
  // s so the division below cannot be by zero. For example, a call of 0.002 s with a budget of 0.2
  // s gives 100 timed calls, and at least one call is always made.
  const double start = thread_seconds();
  body();
  const double once = std::max(thread_seconds() - start, 1e-7);
  const int calls = std::max(1, static_cast<int>(budget / once));
  const double begin = thread_seconds();
  for (int call = 0; call < calls; ++call) body();
  return (thread_seconds() - begin) / calls;
}

// Runs side_by_side.py with the folder holding the written inputs. The script reads them by path
// name.
struct Python {
  std::filesystem::path script;
  std::filesystem::path folder;

  // {checksum, CPU seconds per call} of `calls` extractions of `path`.
  std::pair<std::uint64_t, double> run(const std::string& path, int calls) const {
    // The command is python3, then the script and the folder in single quotes, then the path name
    // and the number of calls.
    const std::string command = "python3 '" + script.string() + "' '" + folder.string() + "' " +
                                path + " " + std::to_string(calls);
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run python3");
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    // A non-zero exit or no output line throws. main does not catch it, so the whole run ends.
    if (pclose(pipe) != 0 || !read) throw std::runtime_error("the Python script failed on " + path);
    std::istringstream fields(line);
    std::uint64_t checksum = 0;
    double seconds = 0;
    // The script's first output line is expected to hold "checksum seconds-per-call".
    fields >> checksum >> seconds;
    return {checksum, seconds};
  }
};

// A path's two extractions, each as a checksum of its records (compared
// before timing) and as the extraction alone (what is timed: the checksum's
// hashing is not part of the work compared, and the Python script does not
// time its own either).
struct Path {
  std::string name;   // the Python script's name of the path
  std::string label;  // shown in the table
  // Size of the input text in bytes. For the board, it is the sum over all pages.
  std::size_t bytes;
  // library and ondemand run an extraction once and return its checksum. They are used only for
  // the comparison before timing.
  std::function<std::uint64_t()> library;
  std::function<std::uint64_t()> ondemand;
  // library_run and ondemand_run run an extraction and hand the result to keep. These are the
  // calls per_call times.
  std::function<void()> library_run;
  std::function<void()> ondemand_run;
};

// Keeps an extraction's result observable, so that the compiler cannot drop
// the work that made it.
volatile std::size_t sink = 0;
// Adds the result's size in bytes and, when it can be dereferenced to something with size(), such
// as an expected or optional vector, its element count. Plain vectors or structs add only their
// sizeof.
template <typename Result>
void keep(const Result& result) {
  sink = sink + sizeof(result);
  if constexpr (requires { result->size(); }) sink = sink + result->size();
}

// Sorts a copy. For an even count it takes the upper of the two middle values; for example, with 4
// values it takes index 2.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Written in binary mode so the script reads exactly the bytes the C++ readers see.
void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Reads the whole file in binary mode into one string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The /proc/self/status fields such as VmRSS and VmHWM are given in kB. stol reads the number
// after the colon and stops at " kB". For example, "VmRSS:   12345 kB" gives 12,641,280 bytes. A
// missing field gives 0.
long status_bytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.starts_with(prefix)) return std::stol(line.substr(prefix.size())) * 1024;
  }
  return 0;
}

// The process's resident memory, from /proc/self/statm (its second field, in
// pages).
long resident_bytes() {
  // The first field, the total size, is read only to reach the second, the resident pages.
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Reads the orders of `file` once with `who` and prints "<peak resident
// memory above the loaded text> <orders read> <resident memory after the
// read, records kept, against before it>".
int peak(std::string_view who, const std::filesystem::path& file) {
  // The text is loaded before the baseline is taken, so the peak printed is above the text and
  // does not include it.
  std::string text = read_file(file);
  // Room after the text, as the transports' bodies have: read where it is.
  text.reserve(text.size() + integrations::core::json_access::ReceivedText::READ_AHEAD);
  // On-Demand's padded copy is also made before the baseline, so its own copy of the text is not
  // counted in its peak.
  std::optional<simdjson::padded_string> padded;
  if (who == "ondemand") padded.emplace(text);
  // The baseline is VmRSS now. VmHWM read after the reset and the read gives the highest resident
  // size since this point.
  const long before = status_bytes("VmRSS");
  const long resident_before = resident_bytes();
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  std::size_t count = 0;
  std::vector<shop::http_client::ShopifyOrder> orders;
  // library reads straight into orders, and check only validates the text, giving a count of 1 or
  // 0. document builds a document first and maps it. Any other `who` reads nothing and prints a
  // count of 0.
  if (who == "library") {
    orders = std::move(*shop::http_client::parse_orders_body(text));
  } else if (who == "check") {
    count = integrations::core::json_access::is_json(text) ? 1 : 0;
  } else if (who == "ondemand") {
    od::parser parser;
    orders = ondemand_orders(parser, *padded);
  } else if (who == "document") {
    const auto document = integrations::core::json_access::parse(text);
    orders = shop::http_client::parse_orders_response(*document);
  }
  // For check, count stays 1 when the text was valid. Every other mode reports the number of
  // orders kept.
  if (count == 0) count = orders.size();
  // orders is still alive here, so the resident figure printed after this counts the records kept.
  const long peak_bytes = status_bytes("VmHWM") - before;
  std::cout << peak_bytes << ' ' << count << ' ' << resident_bytes() - resident_before << '\n';
  return 0;
}

// above stays -1 when the child could not be run or its output did not parse.
struct Peak {
  long above = -1;  // peak above the text
  long kept = 0;    // resident after the read, against before
};

// Runs a peak measurement as a separate process, so that one reader's peak cannot hide another's.
// The order count is read and discarded, and pclose's status is not checked.
Peak run_peak(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  Peak measured;
  long count = 0;
  if (std::fscanf(pipe, "%ld %ld %ld", &measured.above, &count, &measured.kept) != 3) {
    measured.above = -1;
  }
  pclose(pipe);
  return measured;
}

}  // namespace

// The executable's own path is resolved first so that the memory runs can start this binary again
// with --peak.
int main(int argc, char** argv) {
  const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe");
  // The --peak form needs exactly three arguments and is handled before any other option. The
  // memory section re-enters the binary this way.
  if (argc == 4 && std::string_view(argv[1]) == "--peak") return peak(argv[2], argv[3]);
  int rounds = 7;
  double budget = 0.2;
  std::string only;  // a path's name: only that path, and no memory figures
  for (int index = 1; index < argc; ++index) {
    const std::string_view argument = argv[index];
    // --smoke gives one round with a 5 ms budget per batch, enough to check the checksums and the
    // output format.
    if (argument == "--rounds" && index + 1 < argc) rounds = std::atoi(argv[++index]);
    if (argument == "--only" && index + 1 < argc) only = argv[++index];
    if (argument == "--smoke") {
      rounds = 1;
      budget = 0.005;
    }
  }
  // The script is looked up beside the sources through BENCH_SOURCE_DIR, which must be defined
  // when this file is compiled.
  const std::filesystem::path script = std::filesystem::path(BENCH_SOURCE_DIR) / "side_by_side.py";
  // The folder is named after the process id so that runs at the same time do not share input
  // files.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("side_by_side." + std::to_string(getpid()));
  std::filesystem::create_directories(folder / "board");
  const Python python{script, folder};

  // The inputs, written for the script too.
  const std::string orders_small = bench::orders_listing(4, 250);
  // Fixed seeds give the same bytes on every run, so figures from different runs measure the same
  // texts.
  const std::string orders_large = bench::orders_listing(4, 2500);
  const std::string fulfillments = bench::fulfillments_listing(3, 250);
  const std::string user = bench::user_object(7);
  // The order id the fulfilment readers attach to every fulfilment. Both readers are given the
  // same id.
  const std::string order_id = "5000000007919";
  std::string wanted;
  // wanted receives the last member's name. Its first letter is then upper-cased, so the library
  // has to match case-insensitively. On-Demand is given the lower-case form, and the script reads
  // members.wanted.
  const std::string members = bench::member_search_answer(15, 1000, wanted);
  wanted[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(wanted[0])));
  const std::string items = bench::items_page(1, 0, 100, true);
  // 100 pages of 100 items each, the 10,000-item board the board path reads.
  const std::vector<std::string> pages = bench::board_pages(100, 100, 100);
  const std::string returns = bench::returns_answer(12, 50);
  write_file(folder / "orders_250.json", orders_small);
  write_file(folder / "orders_2500.json", orders_large);
  // tagged_orders reads the same 250-order text as orders_250, but extracts more members.
  write_file(folder / "tagged_orders.json", orders_small);
  write_file(folder / "fulfillments.json", fulfillments);
  write_file(folder / "user.json", user);
  write_file(folder / "members.json", members);
  write_file(folder / "members.wanted", wanted);
  write_file(folder / "items_page.json", items);
  write_file(folder / "returns.json", returns);
  std::size_t board_bytes = 0;
  for (std::size_t index = 0; index < pages.size(); ++index) {
    char name[32];
    // The names run from page000.json to page099.json, zero-padded so that sorting by name gives
    // page order.
    std::snprintf(name, sizeof name, "page%03zu.json", index);
    write_file(folder / "board" / name, pages[index]);
    board_bytes += pages[index].size();
  }

  // One parser is reused by every On-Demand reader. Each iterate starts over, so the readers copy
  // what they keep into std::string before the next call.
  od::parser parser;
  // padded_string copies each text with the padding simdjson needs. The copies are made once here,
  // so copying is not part of the timed extraction.
  const simdjson::padded_string orders_small_padded(orders_small);
  const simdjson::padded_string orders_large_padded(orders_large);
  const simdjson::padded_string fulfillments_padded(fulfillments);
  const simdjson::padded_string user_padded(user);
  const simdjson::padded_string members_padded(members);
  const simdjson::padded_string items_padded(items);
  const simdjson::padded_string returns_padded(returns);
  std::vector<simdjson::padded_string> pages_padded;
  for (const auto& page : pages) pages_padded.emplace_back(page);
  std::string wanted_lower = wanted;
  for (auto& c : wanted_lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  // The client's shop and token are only passed to returns_for_order. send never reaches a
  // network: it always answers status 200 with the returns text.
  const shop::graphql_client::ShopifyGraphqlClient client("fenfold", "shpat_0123456789abcdef");
  const shop::graphql_client::GraphqlTransport send = [&returns](const auto&) {
    return std::expected<shop::graphql_client::HttpResponse, integrations::net::TransportFailure>(
        shop::graphql_client::HttpResponse{.status = 200, .body = returns});
  };

  // A path from its two extractions and the checksums of what they give.
  const auto make_path = [](std::string name, std::string label, std::size_t bytes,
                            auto library, auto library_sum, auto ondemand, auto ondemand_sum) {
    // library_sum and ondemand_sum receive each reader's own result type. This is why the
    // library's sums dereference their result and the On-Demand sums do not.
    return Path{std::move(name),
                std::move(label),
                bytes,
                [=] { return library_sum(library()); },
                [=] { return ondemand_sum(ondemand()); },
                [=] { keep(library()); },
                [=] { keep(ondemand()); }};
  };
  // parse_orders_body's result is dereferenced, while ondemand_orders returns the vector itself.
  // The two lambdas differ only in that.
  const auto orders_sum = [](const auto& read) { return sum_orders(*read); };
  const auto ondemand_orders_sum = [](const auto& read) { return sum_orders(read); };
  const std::vector<Path> paths = {
      make_path(
          "orders_250", "Shopify listing, 250 orders", orders_small.size(),
          [&] { return shop::http_client::parse_orders_body(orders_small); }, orders_sum,
          [&] { return ondemand_orders(parser, orders_small_padded); }, ondemand_orders_sum),
      make_path(
          "orders_2500", "Shopify listing, 2500 orders", orders_large.size(),
          [&] { return shop::http_client::parse_orders_body(orders_large); }, orders_sum,
          [&] { return ondemand_orders(parser, orders_large_padded); }, ondemand_orders_sum),
      make_path(
          "tagged_orders", "Shopify tagged orders, 250", orders_small.size(),
          [&] { return shop::http_client::parse_tagged_orders_body(orders_small); },
          [](const auto& read) { return sum_tagged(*read); },
          [&] { return ondemand_tagged_orders(parser, orders_small_padded); },
          [](const auto& read) { return sum_tagged(read); }),
      make_path(
          "fulfillments", "Shopify fulfilments, 250", fulfillments.size(),
          [&] { return shop::http_client::parse_fulfillments_body(order_id, fulfillments); },
          [](const auto& read) { return sum_fulfillments(*read); },
          [&] { return ondemand_fulfillments(parser, fulfillments_padded, order_id); },
          [](const auto& read) { return sum_fulfillments(read); }),
      make_path(
          "user", "Discord user", user.size(),
          [&] { return users::parse_user_body(user); },
          [](const auto& read) { return sum_user(read ? std::optional(*read) : std::nullopt); },
          [&] { return ondemand_user(parser, user_padded); },
          [](const auto& read) { return sum_user(read); }),
      make_path(
          "members", "Discord member search, 1000", members.size(),
          [&] { return users::parse_guild_member_search_body(members, wanted); },
          [](const auto& read) { return sum_user(*read); },
          [&] { return ondemand_member(parser, members_padded, wanted_lower); },
          [](const auto& read) { return sum_user(read); }),
      make_path(
          "items_page", "GitHub items page -> rows", items.size(),
          [&] { return gh::gh_cli_client::parse_gh_response(items); },
          [](const auto& read) { return sum_rows(read->rows); },
          [&] { return ondemand_page(parser, items_padded); },
          [](const auto& read) { return sum_rows(read.rows); }),
      make_path(
          "board", "Board, 100 pages -> records", board_bytes,
          [&] {
            // As GhService::read_recipients reads a board: each page straight
            // into its records, joined.
            gh::project_mapping::MappingResult mapped;
            // 100 pages of 100 items, so 10,000 records fit without reallocation.
            mapped.recipients.reserve(10000);
            for (const auto& page : pages) {
              // Each page goes straight to its recipient records. The records are moved, not
              // copied, into the joined result.
              auto read = gh::gh_cli_client::parse_recipients_page(page);
              auto& records = read->mapped.recipients;
              std::move(records.begin(), records.end(), std::back_inserter(mapped.recipients));
            }
            return mapped;
          },
          [](const auto& mapped) { return sum_records(mapped); },
          [&] {
            // The On-Demand side gathers the rows of every page and maps them once at the end. The
            // checksums confirm it gives the same records as the page-by-page library path.
            std::vector<gh::project_client::GithubProjectRow> rows;
            rows.reserve(10000);
            for (const auto& page : pages_padded) {
              auto read = ondemand_page(parser, page);
              std::move(read.rows.begin(), read.rows.end(), std::back_inserter(rows));
            }
            return gh::project_mapping::map_rows(std::move(rows));
          },
          [](const auto& mapped) { return sum_records(mapped); }),
      make_path(
          "returns", "GraphQL returns (returns_for_order)", returns.size(),
          [&] { return shop::graphql_client::returns_for_order(client, send, "5000000007919"); },
          [](const auto& read) { return sum_returns(*read); },
          [&] { return ondemand_returns(parser, returns_padded); },
          [](const auto& read) { return sum_returns(read); }),
  };

  int status = 0;
  std::printf("%-38s %9s %10s %10s %10s %9s %9s %13s\n", "path", "size", "library", "python",
              "ondemand", "vs python", "vs ondem.", "spread");
  for (const auto& path : paths) {
    if (!only.empty() && path.name != only) continue;
    // The count of texts read on the document path, taken before one library call. If the call
    // raises it, the library fell back.
    const auto before = integrations::core::fast_json::paths_taken();
    const std::uint64_t library_sum = path.library();
    if (integrations::core::fast_json::paths_taken().document != before.document) {
      // A fallback would time the document reader instead of the fast one.
      std::fprintf(stderr, "%s: the library read a text on the document path\n", path.name.c_str());
      status = 1;
      continue;
    }
    const std::uint64_t ondemand_sum = path.ondemand();
    // One Python call gives its checksum and the per-call time used to size its timed batches.
    const auto [python_sum, python_once] = python.run(path.name, 1);
    // All three checksums must agree before anything is timed. A mismatch skips the path and makes
    // the exit status 1.
    if (library_sum != python_sum || library_sum != ondemand_sum) {
      std::fprintf(stderr, "%s: checksums differ (library %llx, python %llx, ondemand %llx)\n",
                   path.name.c_str(), static_cast<unsigned long long>(library_sum),
                   static_cast<unsigned long long>(python_sum),
                   static_cast<unsigned long long>(ondemand_sum));
      status = 1;
      continue;
    }
    std::vector<double> library, python_times, ondemand, shares;
    // Within a round the three batches run one after another, so a slow spell of the machine tends
    // to hit all three.
    for (int round = 0; round < rounds; ++round) {
      library.push_back(per_call(path.library_run, budget));
      // The one-call estimate is floored at 1 µs. For example, 0.004 s per call with a budget of
      // 0.2 s gives 50 calls, and at least one call is always made.
      const double python_estimate = std::max(python_once, 1e-6);
      python_times.push_back(
          python.run(path.name, std::max(1, static_cast<int>(budget / python_estimate))).second);
      ondemand.push_back(per_call(path.ondemand_run, budget));
      // Share = On-Demand time / library time × 100, the library's speed as a share of
      // On-Demand's. For example, 1 ms against 2 ms gives 50%.
      shares.push_back(ondemand.back() / library.back() * 100.0);
    }
    // Each reader's median is taken on its own. The table's ratios are therefore ratios of
    // medians, while the spread comes from the per-round shares.
    const double library_s = median(library), python_s = median(python_times),
                 ondemand_s = median(ondemand);
    char spread[32];
    std::snprintf(spread, sizeof spread, "%.0f-%.0f%%", *std::min_element(shares.begin(), shares.end()),
                  *std::max_element(shares.begin(), shares.end()));
    // "vs python" is Python time / library time. For example, 6 ms against 2 ms prints 3.00x.
    std::printf("%-38s %7.2fMB %8.3fms %8.3fms %8.3fms %8.2fx %8.1f%% %13s\n", path.label.c_str(),
                static_cast<double>(path.bytes) / 1e6, library_s * 1e3, python_s * 1e3,
                ondemand_s * 1e3, python_s / library_s, ondemand_s / library_s * 100.0, spread);
  }
  std::printf(
      "(vs python: how many times faster than the script; vs ondem.: the library's speed "
      "as a share of On-Demand's, median of %d rounds; spread: its lowest and highest round)\n\n",
      rounds);

  // With --only, no memory figures are run. The input folder is still removed before returning.
  if (!only.empty()) {
    std::filesystem::remove_all(folder);
    return status;
  }
  // The memory figures all use the 2500-order listing.
  const double text_mb = static_cast<double>(orders_large.size()) / 1e6;
  const double text_bytes = static_cast<double>(orders_large.size());
  const std::string large = (folder / "orders_2500.json").string();
  std::printf("memory, reading the 2500 orders once (%.1f MB of text) in a process of its own:\n",
              text_mb);
  std::printf("  %-36s %18s %16s %18s\n", "reader", "peak above text", "peak with text",
              "kept after read");
  // Prints the peak above the text in MB, that peak as a multiple of the text, and the peak with
  // the text as a multiple of the text. For example, a 1.5 MB text with 3 MB above it gives 2.00x
  // and 3.00x text. A failed measurement sets the exit status to 1.
  const auto show_peak = [&](const char* who, const Peak& measured) {
    if (measured.above < 0) {
      std::printf("  %-36s failed\n", who);
      status = 1;
      return;
    }
    const double above = static_cast<double>(measured.above);
    std::printf("  %-36s %7.1f MB (%.2fx) %10.2fx text %+15.1f MB\n", who, above / 1e6,
                above / text_bytes, (above + text_bytes) / text_bytes,
                static_cast<double>(measured.kept) / 1e6);
  };
  // The binary's path is quoted so that the child command still works when the path has spaces.
  const std::string me = "'" + self.string() + "' --peak ";
  show_peak("library (parse_orders_body)", run_peak(me + "library '" + large + "'"));
  show_peak("library check (is_json)", run_peak(me + "check '" + large + "'"));
  show_peak("document + parse_orders_response", run_peak(me + "document '" + large + "'"));
  show_peak("simdjson On-Demand", run_peak(me + "ondemand '" + large + "'"));
  // The script's own --peak mode is expected to print the same three numbers as this program's
  // peak function.
  show_peak("Python json.loads",
            run_peak("python3 '" + script.string() + "' --peak '" + large + "'"));
  std::printf(
      "(kept after read: resident memory once the read is over, its records still held, against "
      "before it)\n");
  // The temporary folder, with every written input, is removed before exit.
  std::filesystem::remove_all(folder);
  return status;
}
