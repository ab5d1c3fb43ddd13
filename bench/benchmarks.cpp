// What each translation of the library costs on answers of real size, beside
// the cost of reading the same JSON text with the JSON reader alone.
//
// Every operation that reads text or a parsed document runs in turns with
// the bare nlohmann::json parse of the same text (see add_pair), so each of
// its runs gives the ratio "operation / bare parse" directly. Its label,
// "<kind>|<input>", tells bench/table.py which bound applies:
//   text|X      an operation that takes the text X (the JSON reading included)
//   document|X  an operation that takes X already parsed
//   board|X     the whole-board path over the pages X
//   other|      anything else (builders, non-JSON texts, in-memory clients),
//               timed alone
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "heap_counter.hpp"
#include "inputs.hpp"
#include "integrations/core/base64.hpp"
#include "integrations/core/json_access.hpp"
#include "integrations/discord/avatar_fetcher.hpp"
#include "integrations/discord/user_client.hpp"
#include "integrations/github/avatar_branch_client.hpp"
#include "integrations/github/gh_cli_client.hpp"
#include "integrations/github/internal/branch_documents.hpp"
#include "integrations/github/issues_client.hpp"
#include "integrations/github/product_images_branch_client.hpp"
#include "integrations/github/project_client.hpp"
#include "integrations/github/project_mapping.hpp"
#include "integrations/shopify/graphql_client.hpp"
#include "integrations/shopify/http_client.hpp"
#include "integrations/shopify/order_fulfillment_client.hpp"

namespace {

using integrations::core::json_access::Json;
namespace gh = integrations::github;
namespace shop = integrations::shopify;
namespace discord = integrations::discord;
namespace core = integrations::core;
namespace net = integrations::net;

// One named input text: what an operation reads, and the JSON text the bare
// parse reads beside it (the same text, or for an issue body the JSON inside
// its fences).
struct Input {
  // Used as the benchmark name's suffix and, after "text|" or "document|", as the input part of
  // the label.
  std::string name;
  // What the operation under test reads; add_text and add_received report its size as the input
  // bytes.
  std::string text;
  // What the bare parse reads, and the byte count add_document reports; for a plain JSON answer it
  // equals text.
  std::string json_text;
};

// Copies text before moving it into the result, because text and json_text must both hold it.
Input json_input(std::string name, std::string text) {
  std::string copy = text;
  return {std::move(name), std::move(text), std::move(copy)};
}

// Keeps the whole fenced body as text and the part between the fences as json_text. It cuts the 8
// characters of the opening fence and the 4 of the closing one, so a 20-character body yields the
// 8 characters from offset 8. The body must carry both fences for the cut to land on the JSON.
Input body_input(std::string name, std::string body) {
  // The written form is "```json\n" + JSON + "\n```".
  std::string inner = body.substr(8, body.size() - 8 - 4);
  return {std::move(name), std::move(body), std::move(inner)};
}

// Built once through inputs(). The members are initialised in declaration order, and
// register_discord later searches for the name last_member holds.
struct Inputs {
  Input items = json_input("items_page", bench::items_page(1, 0, 100, true));
  Input fields = json_input("fields", bench::fields_answer(2, 30));
  Input add_item = json_input("add_item", bench::add_item_answer(3));
  Input orders = json_input("orders", bench::orders_listing(4, 250));
  Input fulfillments = json_input("fulfillments", bench::fulfillments_listing(5, 12));
  Input comments = json_input("comments", bench::comment_list(6, 100));
  Input card = body_input("card", bench::card_body(7, 3));
  Input product = body_input("product", bench::product_body(8));
  Input unit = body_input("unit", bench::unit_body(9));
  Input contents = json_input("contents", bench::contents_answer(10, 40000));
  Input upload = json_input("upload", bench::upload_answer(11));
  Input returns = json_input("returns", bench::returns_answer(12, 50));
  Input tracking = json_input("tracking", bench::tracking_answer(13, 20));
  Input user = json_input("user", bench::user_object(14));
  // Declared before members, so it is already constructed when the members initialiser passes it
  // to member_search_answer.
  std::string last_member;
  Input members = json_input("members", bench::member_search_answer(15, 1000, last_member));
  // Not JSON, so not an Input: only parse_link_header_next reads it, timed alone.
  std::string link = bench::link_header(16);
  // Also not JSON: parse_note_comment reads it, and its content is formatted again in
  // register_issues_client.
  std::string note = bench::note_body(17, 8);

  // The JSON inputs in one list; link and note stay out because they have no JSON text.
  std::vector<const Input*> all() const {
    return {&items, &fields,   &add_item, &orders,  &fulfillments, &comments, &card,   &product,
            &unit,  &contents, &upload,   &returns, &tracking,     &user,     &members};
  }
};

// A function-local static, built on the first call. Every Input then lives until the program ends,
// which is why closures throughout this file can capture inputs by reference.
const Inputs& inputs() {
  static const Inputs made;
  return made;
}

// Parses from iterators, so the JSON reader reads the characters of text where they are.
Json parsed(const std::string& text) { return Json::parse(text.begin(), text.end()); }

// The "data" member of a GraphQL answer, as parse_graphql_response hands it on.
Json data_of(const std::string& text) { return parsed(text).at("data"); }

// Total bytes read over the run, for the library's bytes-per-second figure: 10,000 iterations of a
// 60-byte text report 600,000 bytes.
void set_bytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes));
}

// Sets the label before running body, so every run carries the "<kind>|<input>" label that
// bench/table.py reads. Returns the registration so callers can add options such as manual timing.
benchmark::internal::Benchmark* add(const std::string& name, std::string label,
                                    std::function<void(benchmark::State&)> body) {
  return benchmark::RegisterBenchmark(
      name.c_str(), [label = std::move(label), body = std::move(body)](benchmark::State& state) {
        state.SetLabel(label);
        body(state);
      });
}

// CPU time of this thread, in seconds.
double thread_seconds() {
  timespec now{};
  // Only this thread's CPU time counts, so time the thread spends waiting while the machine runs
  // other work is left out of both batches.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  // Seconds plus nanoseconds: 2 s and 500,000,000 ns give 2.5.
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Takes body by reference so a mutable closure keeps its state across calls. It times all count
// calls in one span rather than one span per call.
template <typename Body>
double seconds_for(int count, Body& body) {
  const double start = thread_seconds();
  for (int call = 0; call < count; ++call) body();
  return thread_seconds() - start;
}

// Calls of `body` that take about a millisecond of CPU time (at least one).
template <typename Body>
int batch_size(Body& body) {
  // An untimed first call, so one-time costs such as first allocations or cold caches do not
  // shrink the batch.
  body();
  const double once = seconds_for(1, body);
  // Aims at 1 ms of calls. A call of 20 µs gives 1e-3 / 2e-5 = 50 calls; a call over a millisecond
  // gives 1; a call faster than 10 ns is capped at 100,000. The 1e-9 floor stops a call the clock
  // reads as zero from dividing by zero.
  return static_cast<int>(std::clamp(1e-3 / std::max(once, 1e-9), 1.0, 1e5));
}

// Measures `operation` beside `baseline` (the bare parse of the same text):
// each iteration runs a batch of the one, then a batch of the other, each
// about a millisecond long, so that a slow spell of a shared machine falls on
// both. The benchmark's own time is that of a pair of batches; the counters
// give the time of one call of each, their ratio, and the operation's
// throughput.
template <typename Operation, typename Baseline>
void add_pair(const std::string& name, std::string label, std::size_t bytes, Operation operation,
              Baseline baseline) {
  // The closure is mutable so its own copies of operation and baseline can be called through
  // seconds_for's non-const reference. The batch sizes are fixed once per run, before the timed
  // loop.
  add(name, std::move(label), [bytes, operation, baseline](benchmark::State& state) mutable {
    const int operation_count = batch_size(operation);
    const int baseline_count = batch_size(baseline);
    double operation_total = 0;
    double baseline_total = 0;
    for (auto _ : state) {
      // Operation first, then baseline, back to back in the same iteration, so both batches see
      // the machine in the same state.
      const double spent = seconds_for(operation_count, operation);
      const double parsing = seconds_for(baseline_count, baseline);
      operation_total += spent;
      baseline_total += parsing;
      // Manual time replaces the library's wall clock, so the time reported per iteration is the
      // CPU time of the two batches together.
      state.SetIterationTime(spent + parsing);
    }
    const auto iterations = static_cast<double>(state.iterations());
    // Per-call time. For example, 1,000 iterations of 50-call batches taking 1.0 s in all give 1.0
    // / 50,000 × 1e9 = 20,000 ns.
    const double operation_ns = operation_total / (iterations * operation_count) * 1e9;
    const double baseline_ns = baseline_total / (iterations * baseline_count) * 1e9;
    // Bytes per nanosecond times 1e3 is megabytes per second: 40,000 bytes in 20,000 ns give 2 ×
    // 1e3 = 2,000 MB/s.
    state.counters["MB_per_s"] = static_cast<double>(bytes) / operation_ns * 1e3;
    state.counters["operation_ns"] = operation_ns;
    state.counters["bare_parse_ns"] = baseline_ns;
    // A ratio above 1 means the operation costs more than one bare parse of its text; 1.5 means
    // half as much again.
    state.counters["ratio"] = operation_ns / baseline_ns;
    state.counters["input_bytes"] = static_cast<double>(bytes);
  })->UseManualTime();
}

// The bare parse of `input`'s JSON text.
auto bare_parse(const Input& input) {
  // Captures the Input by reference; every Input passed here belongs to the static from inputs(),
  // so the reference outlives the run.
  return [&input] {
    auto document = Json::parse(input.json_text.begin(), input.json_text.end());
    // Keeps the parsed document from being discarded as unused, so the parse is really done.
    benchmark::DoNotOptimize(document);
  };
}

// An operation that reads `input.text`.
template <typename Operation>
void add_text(const std::string& name, const Input& input, Operation operation) {
  // The byte count is that of text, fences included for issue bodies, while the baseline parses
  // json_text only.
  add_pair(
      name + "/" + input.name, "text|" + input.name, input.text.size(),
      [&input, operation] {
        // A view of the stored text, so no copy of the input is timed along with the operation.
        auto result = operation(std::string_view(input.text));
        benchmark::DoNotOptimize(result);
      },
      bare_parse(input));
}

// An operation that reads `input.text` as the body its transport received.
// Such an operation parses a body the transport handed back as a new string,
// and receiving it costs more than its copy: the allocation of several
// kilobytes makes the C library's allocator merge the small blocks that the
// last document freed, and the parse that follows allocates more slowly. Its
// bare parse is therefore the parse of a freshly received copy.
template <typename Operation>
void add_received(const std::string& name, const Input& input, Operation operation) {
  // The "_received" suffix keeps these results apart from those of the same input read in place.
  const std::string received = input.name + "_received";
  add_pair(
      name + "/" + received, "text|" + received, input.text.size(),
      [operation] {
        auto result = operation();
        benchmark::DoNotOptimize(result);
      },
      [&input] {
        // Copied inside the timed call, so each call pays for the allocation, as each call of the
        // transport does.
        std::string body = input.text;
        auto document = Json::parse(body.begin(), body.end());
        benchmark::DoNotOptimize(document);
      });
}

// An operation that reads a document parsed (once, before measuring) from
// `document`, which was read from `input`.
template <typename Operation>
void add_document(const std::string& name, const Input& input, std::function<Json()> document,
                  Operation operation) {
  // Parsed once at registration. The shared pointer lets every copy of the timed closure read the
  // same document instead of copying it.
  auto value = std::make_shared<const Json>(document());
  // The byte count is that of json_text, since the operation reads no text itself.
  add_pair(
      name + "/" + input.name, "document|" + input.name, input.json_text.size(),
      [value, operation] {
        auto result = operation(*value);
        benchmark::DoNotOptimize(result);
      },
      bare_parse(input));
}

// Anything else; `bytes` is the size of the text it reads, if any.
template <typename Operation>
void add_other(const std::string& name, std::size_t bytes, Operation operation) {
  // Timed with the library's own clock and with no baseline, so these results carry no ratio.
  add(name, "other|", [bytes, operation](benchmark::State& state) {
    for (auto _ : state) {
      auto result = operation();
      benchmark::DoNotOptimize(result);
    }
    // Zero bytes means there is nothing to count, and no bytes-per-second figure is reported.
    if (bytes > 0) set_bytes(state, bytes);
  });
}

// Times the generic JSON entry point on four inputs, then base64 decoding and encoding on the
// content member of the contents answer.
void register_core() {
  const Inputs& in = inputs();
  for (const Input* input : {&in.items, &in.orders, &in.members, &in.contents}) {
    add_text("core::json_access::parse", *input,
             [](std::string_view text) { return core::json_access::parse(text); });
  }
  std::string content = in.contents.text;  // decoded below without its line feeds
  {
    // Scoped so the parsed answer is freed before any measurement starts.
    const Json answer = parsed(in.contents.text);
    content = answer.at("content").get<std::string>();
    std::erase(content, '\n');
  }
  add_other("core::base64::decode/contents", content.size(),
            [content] { return core::base64::decode(content); });
  // The decoded bytes become the encoder's input, so encoding is timed on what decoding produced.
  // The dereference expects the decode to succeed.
  const std::string image = *core::base64::decode(content);
  add_other("core::base64::encode/contents", image.size(),
            [image] { return core::base64::encode(image); });
}

// Times the three gh_cli_client readers, each on the input whose shape it reads.
void register_gh_cli_client() {
  const Inputs& in = inputs();
  add_text("gh_cli_client::parse_gh_response", in.items,
           [](std::string_view text) { return gh::gh_cli_client::parse_gh_response(text); });
  add_text("gh_cli_client::parse_field_id_response", in.fields, [](std::string_view text) {
    return gh::gh_cli_client::parse_field_id_response(text, "Vision Rx - OS");
  });
  add_text("gh_cli_client::parse_add_item_response", in.add_item,
           [](std::string_view text) { return gh::gh_cli_client::parse_add_item_response(text); });
}

// Rows of the single items page, read once before any measurement; the dereference expects the
// parse to succeed.
std::vector<gh::project_client::GithubProjectRow> page_rows() {
  return gh::gh_cli_client::parse_gh_response(inputs().items.text)->rows;
}

// Times mapping and small helpers on rows prepared before measuring; each closure holds its own
// copy of the rows.
void register_project() {
  const auto rows = page_rows();
  add_other("project_mapping::map_rows/100_rows", 0,
            [rows] { return gh::project_mapping::map_rows(rows); });
  add_other("project_mapping::gh_color_to_hex", 0, [] {
    std::string_view name = "PURPLE";
    // Hides the literal from the optimiser so the call cannot be folded into a constant at compile
    // time.
    benchmark::DoNotOptimize(name);
    return gh::project_mapping::gh_color_to_hex(name);
  });
  // The spacing around the commas differs from entry to entry.
  const std::string list = "Headset, Frying Pan ,Lens Kit, Travel Case";
  add_other("project_mapping::parse_comma_array", list.size(),
            [list] { return gh::project_mapping::parse_comma_array(list); });
  add_other("project_client::with_rows+fetch_rows/100_rows", 0, [rows] {
    // A fresh client on each call, so the time covers storing the 100 rows with with_rows as well
    // as fetch_rows reading them back under the same two keys.
    gh::project_client::GithubProjectClient client;
    client.with_rows("PVT_kwDOC", "view-1", rows);
    return client.fetch_rows("PVT_kwDOC", "view-1");
  });
}

// Times the issue body readers on fenced bodies and the comment list, then the formatters on
// values read from those same inputs.
void register_issues_client() {
  namespace issues = gh::issues_client;
  const Inputs& in = inputs();
  add_text("issues_client::parse_issue_body_json", in.card,
           [](std::string_view text) { return issues::parse_issue_body_json(text); });
  add_text("issues_client::parse_card_body", in.card,
           [](std::string_view text) { return issues::parse_card_body(text); });
  add_text("issues_client::parse_product_body", in.product,
           [](std::string_view text) { return issues::parse_product_body(text); });
  add_text("issues_client::parse_unit_body", in.unit,
           [](std::string_view text) { return issues::parse_unit_body(text); });
  add_text("issues_client::parse_note_comments", in.comments,
           [](std::string_view text) { return issues::parse_note_comments(text); });
  add_other("issues_client::parse_note_comment/8_lines", in.note.size(),
            [&in] { return issues::parse_note_comment(in.note); });

  // Read once here so the formatting benchmarks time only formatting; the dereferences expect each
  // parse to succeed.
  const Json card_document = *issues::parse_issue_body_json(in.card.text);
  add_other("issues_client::format_issue_body_json/card", 0,
            [card_document] { return issues::format_issue_body_json(card_document); });
  const issues::CardIssueBody card = *issues::parse_card_body(in.card.text);
  add_other("issues_client::format_card_body/card", 0,
            [card] { return issues::format_card_body(card); });
  const std::vector<std::string> products = {"Frying Pan", "Pot", "Lid"};
  add_other("issues_client::format_card_title", 0, [products] {
    return issues::format_card_title("John Doe", products, "FP3067", "6012345");
  });
  // Reads the note once, then times formatting its content again: the second half of a round trip
  // through the two functions.
  const std::string content = *issues::parse_note_comment(in.note);
  add_other("issues_client::format_note_comment/8_lines", content.size(),
            [content] { return issues::format_note_comment(content); });
}

// Times the contents and upload readers of three clients on the same two answers, then the upload
// builders on the content of the contents answer.
void register_branch_clients() {
  const Inputs& in = inputs();
  // Handed to add_document, which calls it once, so each benchmark gets its own parsed document.
  const auto contents = [&in] { return parsed(in.contents.text); };
  const auto upload = [&in] { return parsed(in.upload.text); };
  add_document(
      "branch_documents::parse_contents_response", in.contents, contents,
      [](const Json& value) { return gh::branch_documents::parse_contents_response(value); });
  add_document("branch_documents::parse_upload_response", in.upload, upload, [](const Json& value) {
    return gh::branch_documents::parse_upload_response(value);
  });
  add_document(
      "avatar_branch_client::parse_contents_response", in.contents, contents,
      [](const Json& value) { return gh::avatar_branch_client::parse_contents_response(value); });
  add_document(
      "avatar_branch_client::parse_upload_response", in.upload, upload,
      [](const Json& value) { return gh::avatar_branch_client::parse_upload_response(value); });
  add_document("product_images_branch_client::parse_contents_response", in.contents, contents,
               [](const Json& value) {
                 return gh::product_images_branch_client::parse_contents_response(value);
               });
  add_document("product_images_branch_client::parse_upload_response", in.upload, upload,
               [](const Json& value) {
                 return gh::product_images_branch_client::parse_upload_response(value);
               });

  // The content member with its line feeds removed, the same text register_core decodes; each
  // builder closure holds its own copy.
  std::string base64 = parsed(in.contents.text).at("content").get<std::string>();
  std::erase(base64, '\n');
  add_other("branch_documents::build_upload_document/40kB", 0, [base64] {
    const gh::branch_documents::Branch branch{.name = "recipient-avatars",
                                              .message_prefix = "chore(avatars): update "};
    return gh::branch_documents::build_upload_document(branch, "109384756201938475", base64,
                                                       "3f9c0e");
  });
  add_other("avatar_branch_client::build_upload_args/40kB", 0, [base64] {
    return gh::avatar_branch_client::build_upload_args("109384756201938475", base64, "3f9c0e");
  });
  add_other("product_images_branch_client::build_upload_json/40kB", 0, [base64] {
    return gh::product_images_branch_client::build_upload_json("PROD-HMD-01", base64, std::nullopt);
  });
  add_other("product_images_branch_client::build_raw_url", 0,
            [] { return gh::product_images_branch_client::build_raw_url("PROD-HMD-01"); });
}

// Times the readers on parsed documents, then the URL, header and link helpers on a client built
// from fixed strings.
void register_http_client() {
  namespace http = shop::http_client;
  const Inputs& in = inputs();
  const auto orders = [&in] { return parsed(in.orders.text); };
  add_document("http_client::parse_orders_response", in.orders, orders,
               [](const Json& value) { return http::parse_orders_response(value); });
  add_document("http_client::parse_tagged_orders_response", in.orders, orders,
               [](const Json& value) { return http::parse_tagged_orders_response(value); });
  add_document(
      "http_client::parse_fulfillments_response", in.fulfillments,
      [&in] { return parsed(in.fulfillments.text); },
      [](const Json& value) { return http::parse_fulfillments_response("5000000007919", value); });
  add_other("http_client::parse_link_header_next", in.link.size(),
            [&in] { return http::parse_link_header_next(in.link); });

  // Built once and copied into every closure; the timed calls only read it.
  const http::HttpShopifyClient client("fenfold", "shpat_0123456789abcdef");
  add_other("http_client::base_url", 0, [client] { return client.base_url(); });
  add_other("http_client::orders_url", 0, [client] { return http::orders_url(client); });
  add_other("http_client::customer_orders_url", 0,
            [client] { return http::customer_orders_url(client, "6012345678901"); });
  add_other("http_client::fulfillments_url", 0,
            [client] { return http::fulfillments_url(client, "5000000007919"); });
  add_other("http_client::request_headers", 0, [client] { return http::request_headers(client); });
  // The next link taken from the link header is the URL checked below; the dereference expects the
  // header to name one.
  const std::string next = *http::parse_link_header_next(in.link);
  add_other("http_client::is_shop_api_url", 0,
            [client, next] { return http::is_shop_api_url(client, next); });
  add_other("http_client::encode_path_segment", 0,
            [] { return http::encode_path_segment("order 42/7"); });
}

// Fills an in-memory client from the parsed orders and fulfillments answers, then times its four
// lookups.
void register_order_fulfillment_client() {
  namespace http = shop::http_client;
  namespace fulfilment = shop::order_fulfillment_client;
  const Inputs& in = inputs();
  const Json orders = parsed(in.orders.text);
  fulfilment::InMemoryOrderFulfillmentClient client;
  client.tagged_orders = http::parse_tagged_orders_response(orders);
  const auto all_orders = http::parse_orders_response(orders);
  // Groups every order under its customer id, keeping the answer's order within each group.
  for (const auto& order : all_orders)
    client.orders_by_customer[order.customer_id].push_back(order);
  // The last order's customer, whose orders the lookup below returns.
  const std::string customer = all_orders.back().customer_id;
  client.fulfillments_by_order["5000000007919"] =
      http::parse_fulfillments_response("5000000007919", parsed(in.fulfillments.text));
  // Two tracking entries for the one order, written here rather than read from an answer.
  client.tracking_by_order["5000000007919"] = {{"5000000007919", "in_transit"},
                                               {"5000000007919", "delivered"}};
  // Each closure holds its own copy of the filled client, so the four benchmarks share no state.
  add_other("order_fulfillment_client::orders_by_tag/250_orders", 0,
            [client] { return client.orders_by_tag("FEN-FOLD"); });
  add_other("order_fulfillment_client::orders_for_customer", 0,
            [client, customer] { return client.orders_for_customer(customer); });
  add_other("order_fulfillment_client::fulfillments_for_order", 0,
            [client] { return client.fulfillments_for_order("5000000007919"); });
  add_other("order_fulfillment_client::tracking_for_order", 0,
            [client] { return client.tracking_for_order("5000000007919"); });
}

// Times the GraphQL readers on documents, then whole queries through a transport that answers at
// once, then small builders.
void register_graphql_client() {
  namespace graphql = shop::graphql_client;
  const Inputs& in = inputs();
  const graphql::ShopifyGraphqlClient client("fenfold", "shpat_0123456789abcdef");
  // The only reader here given the whole answer, envelope included.
  add_document(
      "graphql_client::parse_graphql_response", in.returns,
      [&in] { return parsed(in.returns.text); },
      [](const Json& value) { return graphql::parse_graphql_response(value); });
  add_document(
      "graphql_client::parse_returns_response", in.returns,
      [&in] { return data_of(in.returns.text); },
      [](const Json& value) { return graphql::parse_returns_response(value); });
  add_document(
      "graphql_client::parse_reverse_tracking_response", in.tracking,
      [&in] { return data_of(in.tracking.text); },
      [](const Json& value) { return graphql::parse_reverse_tracking_response(value); });

  // The transport hands back a copy of the answer, as a real one hands back
  // the body it received.
  const auto answering = [](const Input& input) {
    return graphql::GraphqlTransport([&input](const graphql::GraphqlRequest& request) {
      // Keeps the built request body from being optimised away, since nothing else reads it.
      benchmark::DoNotOptimize(request.body.data());
      return std::expected<graphql::HttpResponse, net::TransportFailure>(
          graphql::HttpResponse{.status = 200, .body = input.text});
    });
  };
  // Each of these closures carries its own transport, bound to the input whose text it returns.
  add_received("graphql_client::execute_query", in.returns, [client, send = answering(in.returns)] {
    return graphql::execute_query(client, send, graphql::RETURNS_FOR_ORDER_QUERY,
                                  Json{{"orderId", "gid://shopify/Order/5000000007919"}});
  });
  add_received("graphql_client::returns_for_order", in.returns,
               [client, send = answering(in.returns)] {
                 return graphql::returns_for_order(client, send, "5000000007919");
               });
  add_received("graphql_client::reverse_fulfillment_tracking", in.tracking,
               [client, send = answering(in.tracking)] {
                 return graphql::reverse_fulfillment_tracking(client, send,
                                                              "gid://shopify/Return/10000000001");
               });

  add_other("graphql_client::graphql_url", 0, [client] { return client.graphql_url(); });
  add_other("graphql_client::order_gid", 0, [] { return graphql::order_gid("5000000007919"); });
  add_other("graphql_client::build_graphql_request", 0, [client] {
    return graphql::build_graphql_request(client, graphql::RETURNS_FOR_ORDER_QUERY,
                                          Json{{"orderId", "gid://shopify/Order/5000000007919"}});
  });
  add_other("graphql_client::ReturnStatus::from_graphql", 0, [] {
    std::string_view text = "DECLINED";
    benchmark::DoNotOptimize(text);
    return graphql::ReturnStatus::from_graphql(text);
  });
}

// Times reading a user and finding a member in the search answer, then the avatar URL and cache
// path helpers.
void register_discord() {
  namespace users = discord::user_client;
  const Inputs& in = inputs();
  add_document(
      "user_client::parse_user_response", in.user, [&in] { return parsed(in.user.text); },
      [](const Json& value) { return users::parse_user_response(value); });
  // The wanted name is typed with capitals; the answer's is lower case.
  std::string wanted = in.last_member;
  // Turns a lower-case first letter into its capital: 'j' - 'a' + 'A' gives 'J'. The name must be
  // non-empty and start with a lower-case ASCII letter for this to hold.
  wanted[0] = static_cast<char>(wanted[0] - 'a' + 'A');
  add_document(
      "user_client::parse_guild_member_search_response", in.members,
      [&in] { return parsed(in.members.text); },
      [wanted](const Json& value) {
        auto found = users::parse_guild_member_search_response(value, wanted);
        // A failed match throws, so the run cannot report the time of a search that found nothing.
        if (!found) throw std::logic_error("the last member should match");
        return found;
      });

  add_other("avatar_fetcher::avatar_cdn_url", 0, [] {
    return discord::avatar_fetcher::avatar_cdn_url("109384756201938475",
                                                   "a_3f9c0e1d2b4a5c6d7e8f90123456789a");
  });
  add_other("avatar_fetcher::avatar_cache_dir", 0,
            [] { return discord::avatar_fetcher::avatar_cache_dir(); });
  add_other("avatar_fetcher::avatar_cache_path", 0,
            [] { return discord::avatar_fetcher::avatar_cache_path("109384756201938475"); });
}

// 100 pages of 100 items read with parse_gh_response, the rows gathered as a
// caller pages through the board, then mapped to 10,000 recipient records.
// The peak heap growth of one pass is reported as peak_heap_MiB (see
// heap_counter.hpp); the page texts exist before the pass and are not in it.
void register_board() {
  // Static so the captureless closures below can read it. It is built once, before any
  // measurement, and stays outside the measured pass.
  static const std::vector<std::string> pages = bench::board_pages(100, 100, 100);
  std::size_t bytes = 0;
  for (const auto& page : pages) bytes += page.size();
  // One pass reads each page in turn, appends its rows and keeps that page's next cursor, so only
  // the last page's cursor survives.
  const auto pass = [] {
    std::vector<gh::project_client::GithubProjectRow> rows;
    std::optional<std::string> cursor;
    for (const auto& page : pages) {
      auto read = gh::gh_cli_client::parse_gh_response(page);
      // A read error stops the run with its message.
      if (!read) throw std::logic_error(read.error());
      std::move(read->rows.begin(), read->rows.end(), std::back_inserter(rows));
      cursor = std::move(read->next_cursor);
    }
    // After the final page no cursor may remain; one left over means the pages do not end where
    // the pass does.
    if (cursor) throw std::logic_error("the last page should have no next page");
    return gh::project_mapping::map_rows(std::move(rows));
  };
  // Counting covers only this first pass, whose result also serves as the check that 10,000
  // records come out.
  bench::heap::start();
  const auto first = pass();
  const auto peak = bench::heap::stop();
  if (first.recipients.size() != 10000) throw std::logic_error("expected 10000 records");
  // The loop measures nothing of interest; the counters carry the peak measured above and the size
  // of the input, both in MiB.
  add("board/peak_heap", "memory|board", [peak, bytes](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(peak);
    // Bytes to MiB: 52,428,800 bytes give 50.0.
    state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
    state.counters["input_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  });
  // The baseline of both board pairs is a bare parse of every page, the cost each ratio is taken
  // against.
  add_pair(
      "board/100_pages_to_10000_records", "board|board", bytes,
      [pass] {
        auto result = pass();
        benchmark::DoNotOptimize(result);
      },
      [] {
        for (const auto& page : pages) {
          auto document = Json::parse(page.begin(), page.end());
          benchmark::DoNotOptimize(document);
        }
      });
  // The same records as GhService::read_recipients reads them: each page
  // straight into its records, without rows.
  add_pair(
      "board/100_pages_straight_to_records", "board|board", bytes,
      [] {
        // Only the recipients are gathered; the rest of each page's mapping result is dropped.
        gh::project_mapping::MappingResult mapped;
        for (const auto& page : pages) {
          auto read = gh::gh_cli_client::parse_recipients_page(page);
          if (!read) throw std::logic_error(read.error());
          auto& records = read->mapped.recipients;
          std::move(records.begin(), records.end(), std::back_inserter(mapped.recipients));
        }
        benchmark::DoNotOptimize(mapped);
      },
      [] {
        for (const auto& page : pages) {
          auto document = Json::parse(page.begin(), page.end());
          benchmark::DoNotOptimize(document);
        }
      });
}

}  // namespace

// Every benchmark is registered before the library reads its flags. So the inputs are built and
// the board's heap pass runs even when a filter selects a single benchmark.
int main(int argc, char** argv) {
  register_core();
  register_gh_cli_client();
  register_project();
  register_issues_client();
  register_branch_clients();
  register_http_client();
  register_order_fulfillment_client();
  register_graphql_client();
  register_discord();
  register_board();
  benchmark::Initialize(&argc, argv);
  // Arguments the library did not recognise end the run with status 1 before anything is timed.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
