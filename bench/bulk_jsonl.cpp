// The bulk file reader against simdjson's own document stream, interleaved
// in one run: both turn every line of the same JSONL file into the same order
// fields (ids as REST ids, tags split, statuses mapped, customer fields).
//
//   integrations_bulk_jsonl_bench FILE [ROUNDS] [READER]
//
// READER ("library" or "simdjson_stream") runs that one alone (for a
// profiler).
// Prints one JSON object a line: {"reader": "library" | "simdjson_stream",
// "round": N, "seconds": S, "records": R, "bytes": B}. scripts/bulk-measure
// runs it beside bench/bulk_jsonl.py and prints the ratios.
#include <simdjson.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/core/text.hpp"
#include "integrations/shopify/bulk_export.hpp"
#include "integrations/shopify/graphql_orders.hpp"

namespace {

namespace bulk = integrations::shopify::bulk_export;
namespace orders = integrations::shopify::graphql_orders;

// What every reader keeps of an order, so that no work is optimised away.
struct Sink {
  std::size_t records = 0;
  std::size_t bytes = 0;
  void take(const orders::OrderFields& order) {
    ++records;
    bytes += order.id.size() + order.customer_id.value_or("").size() + order.tags.size() +
             order.first_name.size() + order.last_name.size() + order.email.value_or("").size() +
             order.fulfillment_status.value_or("").size() + order.name.value_or("").size();
  }
};

std::string_view text_of(simdjson::dom::element element, const char* key) {
  std::string_view value;
  if (element[key].get(value) != simdjson::SUCCESS) return {};
  return value;
}

// simdjson's own way: the whole file loaded, one document stream over it,
// the same fields read with its DOM interface.
Sink simdjson_stream(const char* path) {
  Sink sink;
  simdjson::padded_string content;
  if (simdjson::padded_string::load(path).get(content) != simdjson::SUCCESS) std::exit(2);
  simdjson::dom::parser parser;
  simdjson::dom::document_stream stream;
  if (parser.parse_many(content).get(stream) != simdjson::SUCCESS) std::exit(2);
  for (auto result : stream) {
    simdjson::dom::element element;
    if (result.get(element) != simdjson::SUCCESS) std::exit(3);
    orders::OrderFields order;
    auto id = orders::numeric_id_of_gid(text_of(element, "id"), "Order");
    if (!id) continue;
    order.id = std::move(*id);
    const std::string_view name = text_of(element, "name");
    if (name.data() != nullptr) order.name = std::string(name);
    simdjson::dom::element customer;
    if (element["customer"].get(customer) == simdjson::SUCCESS && customer.is_object()) {
      order.customer_id = orders::numeric_id_of_gid(text_of(customer, "id"), "Customer");
      order.first_name = std::string(text_of(customer, "firstName"));
      order.last_name = std::string(text_of(customer, "lastName"));
      std::string_view email;
      if (customer["defaultEmailAddress"]["emailAddress"].get(email) == simdjson::SUCCESS &&
          !email.empty()) {
        order.email = std::string(email);
      }
    }
    order.fulfillment_status =
        orders::rest_order_fulfillment_status(text_of(element, "displayFulfillmentStatus"));
    std::string joined;
    simdjson::dom::array tags;
    if (element["tags"].get(tags) == simdjson::SUCCESS) {
      for (auto tag : tags) {
        std::string_view value;
        if (tag.get(value) != simdjson::SUCCESS) continue;
        if (!joined.empty()) joined += ", ";
        joined += value;
      }
    }
    order.tags = integrations::core::text::split_trimmed(joined, ',');
    sink.take(order);
  }
  return sink;
}

Sink library(const char* path) {
  Sink sink;
  const auto read = bulk::read_orders_file(path, [&sink](bulk::BulkRecord&& record) {
    sink.take(record.order);
  });
  if (!read) {
    std::fprintf(stderr, "library reader: %s\n", read.error().message.c_str());
    std::exit(3);
  }
  return sink;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [ROUNDS]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string_view only = argc > 3 ? argv[3] : "";
  for (int round = 1; round <= rounds; ++round) {
    for (const std::string_view reader : {"library", "simdjson_stream"}) {
      if (!only.empty() && reader != only) continue;
      const auto start = std::chrono::steady_clock::now();
      const Sink sink = reader == "library" ? library(argv[1]) : simdjson_stream(argv[1]);
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::printf("{\"reader\": \"%.*s\", \"round\": %d, \"seconds\": %.4f, \"records\": %zu, \"bytes\": %zu}\n",
                  static_cast<int>(reader.size()), reader.data(), round, seconds, sink.records,
                  sink.bytes);
      std::fflush(stdout);
    }
  }
  return 0;
}
