// Bulk exports: the JSONL reader against hand-written files, then whole runs
// against the fake shop and its storage host.
#include "integrations/shopify/bulk_export.hpp"

#include <doctest/doctest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stop_token>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {
// Wine's WinHTTP, where the Windows suite runs, honours no receive time-out
// and no closing of a request from another thread: a stalled storage answer
// or an unanswered cancel ends only when the server lets go. Those bounds
// are checked where they can hold (see net/transport_test.cpp).
#ifdef _WIN32
constexpr bool KNOWN_WINHTTP_GAPS = true;
#else
// Off on every platform but Windows, so the stall and cancel-time checks guarded by this flag run
// in full there.
constexpr bool KNOWN_WINHTTP_GAPS = false;
#endif
}  // namespace

#include "integrations/core/internal/platform.hpp"
#include "integrations/core/json_access.hpp"
#include "integrations/core/text.hpp"
#include "integrations/shopify/rest_service.hpp"
#include "integrations/testing/fake_clock.hpp"
#include "integrations/testing/fake_services.hpp"
#include "integrations/testing/fake_shop_calls.hpp"
#include "integrations/testing/test_support.hpp"

namespace integrations::shopify::bulk_export::tests {
namespace {

using std::chrono::milliseconds;
namespace json = core::json_access;

// A folder of its own for one case, removed at its end.
struct TempFolder {
  // The member initialiser runs before the constructor body, so the path already names a fresh
  // folder, from testing::unique_key("bulk") under the system's temporary directory, when
  // create_directories makes it.
  std::filesystem::path path = std::filesystem::temp_directory_path() / testing::unique_key("bulk");
  TempFolder() { std::filesystem::create_directories(path); }
  ~TempFolder() {
    // The error_code overload keeps the destructor from throwing; a folder that cannot be removed
    // is left behind without failing the case.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  [[nodiscard]] std::filesystem::path write(const std::string& name, const std::string& content) const {
    const auto file = path / name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // whole before its path is handed back; binary mode keeps each "\n" one byte, so byte counts
    // match on every system.
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }
  // True when the folder has no entries at all; the cases use it to show the exporter removed
  // every file it downloaded, on success and on failure alike.
  [[nodiscard]] bool empty() const { return std::filesystem::is_empty(path); }
};

std::string order_line(int number, std::string_view extra = "") {
  return R"({"id":"gid://shopify/Order/)" + std::to_string(number) + R"(","tags":["t)" +
         std::to_string(number) + R"("]})" + std::string(extra);
}

}  // namespace

TEST_CASE("shopify::bulk_export::tests::jsonl_lines_become_orders_with_their_children") {
  TempFolder folder;
  // Order 1 is followed by its line item and by an X whose __parentId is the line item rather than
  // the order; then order 2, a Product line that is not an order, and order 3 with no final line
  // end.
  const std::string content =
      order_line(1) + "\n" +
      R"({"id":"gid://shopify/LineItem/11","__parentId":"gid://shopify/Order/1"})" + "\n" +
      R"({"id":"gid://shopify/X/111","__parentId":"gid://shopify/LineItem/11"})" + "\n" +
      order_line(2) + "\n" + R"({"id":"gid://shopify/Product/5","tags":[]})" + "\n" + order_line(3);
  std::vector<BulkRecord> records;
  // The reader hands each finished record to the callback and returns how many orders it read.
  const auto read = read_orders_file(folder.write("a.jsonl", content),
                                     [&records](BulkRecord&& record) { records.push_back(std::move(record)); });
  REQUIRE_VALUE(read, "a good file");
  // The line with another type's id is left out, as REST leaves out an order without id.
  CHECK(*read == 3);
  REQUIRE(records.size() == 3);
  CHECK(records[0].order.id == "1");
  CHECK(records[0].order.tags == std::vector<std::string>{"t1"});
  // Both the line item and its own child are kept with order 1, so a line whose parent is a child
  // of the order is attached to the order above it.
  REQUIRE(records[0].children.size() == 2);
  CHECK(json::text(json::member(records[0].children[1], "id")) == "gid://shopify/X/111");
  // The Product line after order 2 has no __parentId, so it is not taken as a child of order 2.
  CHECK(records[1].children.empty());
  CHECK(records[2].order.id == "3");  // the last line needs no line end

  // An empty file is a value of zero orders, not an error.
  const auto empty = read_orders_file(folder.write("empty.jsonl", ""), [](BulkRecord&&) {});
  REQUIRE_VALUE(empty, "an empty file");
  CHECK(*empty == 0);
}

TEST_CASE("shopify::bulk_export::tests::a_line_that_is_not_one_json_object_is_refused_with_its_number") {
  TempFolder folder;
  // 300 nested arrays; the case below expects this value to be refused as "not JSON", like text
  // that does not parse.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  struct Case {
    std::string content;
    std::string message;
  };
  // Each message is checked as a prefix, so the reader may add more after it; the cases cover a
  // cut line, an array, two objects on one line, an empty line, an object split over two lines,
  // and a __parentId that names no order just before it, including on the first line.
  for (const auto& [content, message] : std::initializer_list<Case>{
           {order_line(1) + "\n" + R"({"id": "gid://shopify/Order/2", "name": )" + "\n" + order_line(3) + "\n",
            "bulk file line 2 is not JSON"},
           {order_line(1) + "\n" + order_line(2) + "\n[1, 2]\n", "bulk file line 3 is not a JSON object"},
           {order_line(1) + "\n" + order_line(2) + order_line(3) + "\n", "bulk file line 2 holds more than one JSON value"},
           {order_line(1) + "\n\n" + order_line(3) + "\n", "bulk file line 2 is empty"},
           {order_line(1) + "\n{\"id\":\n\"gid://shopify/Order/2\"}\n", "bulk file line 2 is not a whole JSON object on its own line"},
           {order_line(1) + "\n" + R"({"id":"c","__parentId":"gid://shopify/Order/9"})" + "\n",
            "bulk file line 2 names a __parentId that is not the order before it"},
           {R"({"id":"c","__parentId":"gid://shopify/Order/1"})" "\n", "bulk file line 1 names a __parentId that is not the order before it"},
           {order_line(1) + "\n{\"a\": " + deep + "}\n", "bulk file line 2 is not JSON"},
       }) {
    // Only the first 120 characters are shown on failure, which keeps the deep case's output
    // short.
    CAPTURE(content.substr(0, 120));
    const auto read = read_orders_file(folder.write("bad.jsonl", content), [](BulkRecord&&) {});
    // Every kind of bad line gives the same code and reason; only the message tells them apart.
    REQUIRE_ERROR(read, "a bad line");
    CHECK(read.error().code == net::ErrorCode::BadAnswer);
    CHECK(read.error().reason == reasons::BAD_LINE);
    CHECK(read.error().message.starts_with(message));
  }

  // Far into a file of many blocks, the number is still the line's.
  std::string large;
  for (int number = 1; number <= 40000; ++number) {
    large += number == 31234 ? std::string("not json") : order_line(number);
    large += '\n';
  }
  // The file must cross at least two block boundaries, so the line count carried from one block to
  // the next is what puts 31234 in the message.
  REQUIRE(large.size() > 2 * BLOCK_BYTES);
  std::size_t handed = 0;
  const auto read = read_orders_file(folder.write("large.jsonl", large), [&handed](BulkRecord&&) { ++handed; });
  REQUIRE_ERROR(read, "line 31234");
  CHECK(read.error().message.starts_with("bulk file line 31234 is not JSON"));
  // Only the 31233 orders before the bad line may reach the callback; the bound lets the reader
  // have handed fewer, but never an order after it.
  CHECK(handed <= 31233);
  // The eight characters of "not json" become a real order line; writing under the same name
  // truncates the old file, so the count of 40000 shows that line alone caused the error.
  large.replace(large.find("not json"), 8, order_line(31234));
  const auto whole = read_orders_file(folder.write("large.jsonl", large), [](BulkRecord&&) {});
  REQUIRE_VALUE(whole, "the repaired file");
  CHECK(*whole == 40000);
}

// ---------------------------------------------------------------------------
// Against the fake shop and its storage host.

namespace {

using ::integrations::tests::call;
using ::integrations::tests::loopback_transport;
using ::integrations::tests::services;

// One fake shop per case, under its own key: every URL it calls starts at /shop/<key>, and its
// setup, stats and log are kept apart from other cases.
struct FakeShop {
  net::Transport& transport;
  // Declaration order matters: root is built from key, and the clock's callback uses root and
  // transport, so all three must come before clock.
  std::string key = testing::unique_key("bulk");
  std::string root = services().http + "/shop/" + key;
  // Each duration the clock is given is sent to the shop's _advance endpoint in milliseconds, so
  // the shop's own time moves with the exporter's waits.
  testing::AdvancingClock clock{[this](milliseconds duration) {
    call(transport, root + "/_advance?ms=" + std::to_string(duration.count()));
  }};
  TempFolder folder;

  // The setup string, such as "orders=1000&bulk=stall", is sent before any exporter is made, so
  // the shop is ready for the first request.
  FakeShop(net::Transport& transport_, const std::string& setup) : transport(transport_) {
    call(transport, root + "/_setup?" + setup);
  }

  graphql_service::Options graphql_options(std::stop_token stop = {}) const {
    graphql_service::Options options;
    // The same value on every call, so whatever is drawn from it repeats from one run to the next.
    options.random = [] { return 0.5; };
    options.admin_url = root + "/admin";
    options.stop = stop;
    return options;
  }
  BulkOptions bulk_options() const {
    BulkOptions options;
    options.temp_dir = folder.path;
    // With 64 KiB pieces even a thousand orders take several range requests, so the piece logic is
    // exercised.
    options.piece_bytes = 64 * 1024;  // several pieces for a small shop
    // Matches the "no byte arrived for 500 ms" message the stall case expects.
    options.stall_timeout = milliseconds(500);
    return options;
  }
  // Options passed by a caller replace the defaults whole, which is why the cases start theirs
  // from bulk_options() and change one field.
  BulkExport exporter(std::stop_token stop = {}, std::optional<BulkOptions> options = {}) {
    return BulkExport(Shop("fake", "shpat_fake"), transport, clock, graphql_options(stop),
                      options.value_or(bulk_options()));
  }
  json::Json stats() { return call(transport, root + "/_stats"); }
  json::Json log() { return call(transport, services().http + "/log?key=" + key); }

  // The headers named `name` of the requests that reached the storage
  // listener, in order ("" where a request had none).
  std::vector<std::string> storage_headers(std::string_view name) {
    // One entry per storage request, in log order, so an index here is the request's position;
    // entries of other listeners are skipped.
    std::vector<std::string> values;
    const json::Json entries = log();
    for (const auto& entry : *json::array(&entries)) {
      if (json::text(json::member(entry, "listener")) != "storage") continue;
      std::string value;
      // Each header is a [name, value] pair read through /0 and /1; names are lowered before the
      // compare, so callers pass lower-case names, and the last matching header of a request wins.
      for (const auto& header : *json::array(json::member(entry, "headers"))) {
        const auto field = json::text(json::at_pointer(header, "/0")).value_or("");
        if (core::text::ascii_lower(field) == name) {
          value = json::owned_text(json::at_pointer(header, "/1")).value_or("");
        }
      }
      values.push_back(std::move(value));
    }
    return values;
  }

  // The requests that reached the storage listener, and how many of them
  // carried the shop's token.
  std::pair<std::size_t, std::size_t> storage_requests() {
    // with_token counts token headers rather than requests, so a request with two would count
    // twice; the cases only ever require it to be zero.
    std::size_t requests = 0;
    std::size_t with_token = 0;
    const json::Json entries = log();
    for (const auto& entry : *json::array(&entries)) {
      if (json::text(json::member(entry, "listener")) != "storage") continue;
      ++requests;
      for (const auto& header : *json::array(json::member(entry, "headers"))) {
        const auto name = json::text(json::at_pointer(header, "/0")).value_or("");
        if (core::text::ascii_lower(name) == "x-shopify-access-token") ++with_token;
      }
    }
    return {requests, with_token};
  }
};

// -1 when the shop's stats lack the number or it is not an integer; the cases use that to say a
// counter was never touched, as with no polls or no runs.
std::int64_t number_at(const json::Json& document, std::string_view pointer) {
  return json::integer<std::int64_t>(json::at_pointer(document, pointer)).value_or(-1);
}

}  // namespace

TEST_CASE("shopify::bulk_export::tests::bulk_rest_and_graphql_give_the_same_orders_and_no_token_reaches_storage") {
  auto transport = loopback_transport();
  // 5000 orders shared among 7 customers, large enough for many pieces at 64 KiB each.
  FakeShop shop(*transport, "orders=5000&customers=7&variety=1");
  rest_service::Options rest_options;
  // The same fixed random draw as the GraphQL options, so the REST and GraphQL services behave
  // alike on retries.
  rest_options.random = [] { return 0.5; };
  rest_options.admin_url = shop.root + "/admin";
  rest_service::RestService rest(Shop("fake", "shpat_fake"), *transport, shop.clock, rest_options);
  graphql_service::GraphqlService graphql(Shop("fake", "shpat_fake"), *transport, shop.clock,
                                          shop.graphql_options());
  std::vector<std::string> statuses;
  BulkOptions options = shop.bulk_options();
  // Only changes are recorded, so the many RUNNING polls collapse into one entry and the list
  // shows each status the operation passed through once.
  options.on_status = [&statuses](const BulkOperation& operation) {
    if (statuses.empty() || statuses.back() != operation.status) statuses.push_back(operation.status);
  };
  auto exporter = shop.exporter({}, options);

  std::vector<http_client::ShopifyOrder> bulk;
  // No customer: the whole shop is exported, and the result is the number of orders handed over.
  const auto count = exporter.orders(std::nullopt, [&bulk](http_client::ShopifyOrder&& order) {
    bulk.push_back(std::move(order));
  });
  REQUIRE_VALUE(count, "the bulk export");
  CHECK(*count == 5000);
  CHECK(statuses == std::vector<std::string>{"CREATED", "RUNNING", "COMPLETED"});
  const auto by_rest = rest.orders();
  REQUIRE_VALUE(by_rest, "REST orders");
  const auto by_graphql = graphql.orders();
  REQUIRE_VALUE(by_graphql, "GraphQL orders");
  // REST is the reference that both the bulk result and the GraphQL result are compared with.
  CHECK(bulk == *by_rest);
  CHECK(*by_graphql == *by_rest);

  std::vector<http_client::ShopifyOrder> customer;
  // The same exporter runs a second operation, restricted to the customer "503".
  const auto customer_count = exporter.orders("503", [&customer](http_client::ShopifyOrder&& order) {
    customer.push_back(std::move(order));
  });
  REQUIRE_VALUE(customer_count, "one customer's bulk export");
  const auto customer_rest = rest.orders_for_customer("503");
  REQUIRE_VALUE(customer_rest, "REST customer orders");
  CHECK(customer == *customer_rest);

  std::vector<http_client::ShopifyTaggedOrder> tagged;
  const auto tagged_count = exporter.orders_by_tag("fen-fold", [&tagged](http_client::ShopifyTaggedOrder&& order) {
    tagged.push_back(std::move(order));
  });
  REQUIRE_VALUE(tagged_count, "tagged bulk export");
  const auto tagged_rest = rest.orders_by_tag("fen-fold");
  REQUIRE_VALUE(tagged_rest, "REST tagged orders");
  // Guards the next comparison, which two empty lists would otherwise pass.
  CHECK_FALSE(tagged.empty());
  CHECK(tagged == *tagged_rest);

  const auto [requests, with_token] = shop.storage_requests();
  MESSAGE("bulk = REST = GraphQL for 5,000 orders; storage requests " << requests << ", with a token "
                                                                      << with_token);
  // Each of the three exports downloaded at least once.
  CHECK(requests >= 3);
  // None of the storage requests carried the access token header.
  CHECK(with_token == 0);
  // The exporter's temp_dir is this folder, so an empty folder means each downloaded file was
  // removed.
  CHECK(shop.folder.empty());  // every downloaded file was removed
}

TEST_CASE("shopify::bulk_export::tests::failed_expired_cancelled_cut_and_broken_runs_are_typed_errors") {
  auto transport = loopback_transport();
  struct Case {
    std::string setup;
    net::ErrorCode code;
    std::string_view reason;
    std::string message_part;
  };
  // Each case gives the shop's setup, the expected code and reason, and a text that must appear
  // somewhere in the message.
  for (const auto& [setup, code, reason, part] : std::initializer_list<Case>{
           {"bulk=failed", net::ErrorCode::Unavailable, reasons::BULK_FAILED,
            "ended FAILED with error code INTERNAL_SERVER_ERROR (only partial data is available, not read)"},
           {"bulk=access_denied", net::ErrorCode::Forbidden, reasons::BULK_FAILED, "error code ACCESS_DENIED"},
           {"bulk=timeout", net::ErrorCode::Unavailable, reasons::BULK_FAILED, "error code TIMEOUT"},
           {"bulk=expired", net::ErrorCode::Rejected, reasons::BULK_EXPIRED, "ended EXPIRED"},
           {"bulk=canceled", net::ErrorCode::Rejected, reasons::BULK_CANCELED, "ended CANCELED"},
           // COMPLETED, no error code, no url, half the file at a partialDataUrl:
           // the partial data is never taken for the whole export.
           {"bulk=completed_partial", net::ErrorCode::Rejected, reasons::BULK_FAILED,
            "ended COMPLETED without a file (only partial data is available, not read)"},
           {"bulk_cut=70000", net::ErrorCode::BadAnswer, reasons::CUT_OFF, "the bulk file has 70000 bytes"},
           {"bulk_bad_line=321", net::ErrorCode::BadAnswer, reasons::BAD_LINE, "bulk file line 321 is not JSON"},
           // More lines attached to one order than are held for it.
           {"bulk_children=10001", net::ErrorCode::BadAnswer, reasons::BAD_LINE,
            "bulk file line 10002 is one more line attached to order 1000001 than the 10000 allowed"},
           // The file is whole by its size but not what the operation counted.
           {"bulk_object_count=999", net::ErrorCode::BadAnswer, reasons::COUNT_MISMATCH,
            "the bulk file held 1000 objects, the operation gid://shopify/BulkOperation/1 announced 999"},
           // The file is replaced between two pieces (same size, other
           // content): the host answers the If-Range piece with the new file...
           {"storage_replace=1", net::ErrorCode::Conflict, reasons::FILE_CHANGED,
            "the bulk file changed on the storage host during the download (a later piece was "
            "answered with a whole new file)"},
           // ... or serves the range from it anyway, under its new ETag.
           {"storage_replace=1&storage_if_range=ignore", net::ErrorCode::Conflict, reasons::FILE_CHANGED,
            "the bulk file changed on the storage host during the download (ETag"},
           // A host that stops sending mid-answer fails on the stall, after the retries.
           {"storage_stall_after=30000", net::ErrorCode::Transport, reasons::STORAGE,
            "no byte arrived for 500 ms"},
       }) {
    CAPTURE(setup);
    // A fresh shop of 1000 orders per case, so logs and stats from one case never mix with the
    // next.
    FakeShop shop(*transport, "orders=1000&" + setup);
    auto exporter = shop.exporter();
    std::size_t handed = 0;
    const auto count = exporter.orders(std::nullopt, [&handed](http_client::ShopifyOrder&&) { ++handed; });
    REQUIRE_ERROR(count, "the run must fail");
    // Checked before the Windows skip, so the folder is shown empty after a failure on every
    // system.
    CHECK(shop.folder.empty());
    // The stall case stops here on Windows, where the stall bound cannot be shown to hold.
    if (KNOWN_WINHTTP_GAPS && setup.starts_with("storage_stall_after")) continue;
    CHECK(count.error().code == code);
    CHECK(count.error().reason == reason);
    CHECK(count.error().message.find(part) != std::string::npos);
    CHECK(shop.storage_requests().second == 0);
    // On a count mismatch the whole file was read and handed over before the count was compared;
    // after a bad line some orders before it may have been handed, so that case is left unchecked.
    if (reason == reasons::COUNT_MISMATCH) {
      CHECK(handed == 1000);  // read whole, then found not to be what was announced
    } else if (reason != reasons::BAD_LINE) {
      CHECK(handed == 0);  // nothing read from a partial file
    }
    // An operation that did not complete with a file is never downloaded.
    if (reason.starts_with("bulk_")) {
      CHECK(shop.storage_requests().first == 0);
    }
    // The operation is kept after the failure, with its partial address in its own field and no
    // url.
    if (setup == "bulk=completed_partial") {
      REQUIRE(exporter.last_operation().has_value());
      CHECK_FALSE(exporter.last_operation()->url.has_value());
      CHECK(exporter.last_operation()->partial_data_url.has_value());
    }
  }

  // parse_bulk_operation keeps each address in its own field.
  const auto partial_only = json::parse(
      R"({"id":"gid://shopify/BulkOperation/9","status":"COMPLETED","errorCode":null,)"
      R"("objectCount":"10","fileSize":null,"url":null,"partialDataUrl":"https://storage.test/p.jsonl"})");
  REQUIRE(partial_only.has_value());
  const auto parsed = parse_bulk_operation(&*partial_only);
  REQUIRE_VALUE(parsed, "an operation with partial data only");
  CHECK_FALSE(parsed->url.has_value());
  CHECK(parsed->partial_data_url == "https://storage.test/p.jsonl");
  // The count written as text is read as the number 10.
  CHECK(parsed->object_count == 10);

  // An empty shop completes without a file: no records and no error.
  FakeShop empty(*transport, "orders=0");
  auto exporter = empty.exporter();
  const auto none = exporter.orders(std::nullopt, [](http_client::ShopifyOrder&&) { FAIL("no order"); });
  REQUIRE_VALUE(none, "an empty shop");
  CHECK(*none == 0);
  CHECK(empty.storage_requests().first == 0);
}

TEST_CASE("shopify::bulk_export::tests::polls_back_off_and_a_stop_cancels_the_run") {
  auto transport = loopback_transport();
  // bulk=stall keeps the operation RUNNING, so only the stop can end the run.
  FakeShop shop(*transport, "orders=100&bulk=stall");
  std::stop_source stop;
  BulkOptions options = shop.bulk_options();
  int polls = 0;
  options.on_status = [&](const BulkOperation&) {
    // The stop is asked for on the ninth status report; the shop counts eight polls for these nine
    // reports.
    if (++polls == 9) stop.request_stop();
  };
  auto exporter = shop.exporter(stop.get_token(), options);
  const auto count = exporter.orders(std::nullopt, [](http_client::ShopifyOrder&&) {});
  REQUIRE_ERROR(count, "a stopped run");
  CHECK(count.error().code == net::ErrorCode::Cancelled);
  CHECK(count.error().message.find("bulkOperationCancel sent") != std::string::npos);
  const auto stats = shop.stats();
  // Exactly one cancel reached the shop.
  CHECK(number_at(stats, "/bulk_cancels") == 1);
  CHECK(number_at(stats, "/bulk_polls") == 8);
  // The waits between polls: 1 s, growing by half each time, at most 10 s.
  std::vector<std::int64_t> gaps;
  const auto* times = json::array(json::member(stats, "bulk_poll_times"));
  REQUIRE(times != nullptr);
  std::int64_t before = 0;
  // Each poll time is read from the shop's clock, so the gaps are differences from the time
  // before, starting at zero.
  for (const auto& at : *times) {
    const auto now = json::integer<std::int64_t>(&at).value_or(-1);
    gaps.push_back(now - before);
    before = now;
  }
  // Each wait is half again the previous rounded wait: 1000, 1500, 2250, 3375, then 5062.5 rounded
  // to 5063, and 5063 times 1.5 is 7594.5, rounded to 7595; the next, 11392.5, is held at 10000.
  CHECK(gaps == std::vector<std::int64_t>{1000, 1500, 2250, 3375, 5063, 7595, 10000, 10000});
}

TEST_CASE("shopify::bulk_export::tests::unusable_ids_are_warned_with_their_line_and_a_zero_file_size_is_not_trusted") {
  auto transport = loopback_transport();
  FakeShop shop(*transport, "orders=1000&bulk_bad_id=7&bulk_file_size=zero");
  std::vector<std::string> warnings;
  BulkOptions options = shop.bulk_options();
  options.on_warning = [&warnings](const std::string& warning) { warnings.push_back(warning); };
  auto exporter = shop.exporter({}, options);
  std::vector<std::string> ids;
  const auto count = exporter.orders(std::nullopt, [&ids](http_client::ShopifyOrder&& order) {
    ids.push_back(order.id);
  });
  REQUIRE_VALUE(count, "the export");
  CHECK(*count == 999);
  CHECK(ids.size() == 999);
  CHECK(ids[5] == "1000006");
  CHECK(ids[6] == "1000008");  // line 7 left out, and said so
  CHECK(warnings == std::vector<std::string>{"bulk file line 7 is not an order with a usable id; left out"});
  // A reported size of zero did not stop the download.
  CHECK(shop.storage_requests().first >= 1);  // "0" bytes was not believed
  CHECK(shop.folder.empty());
}

TEST_CASE("shopify::bulk_export::tests::a_storage_host_that_ignores_range_is_read_from_its_whole_answer") {
  auto transport = loopback_transport();
  // The storage host answers every range request with the whole file.
  FakeShop shop(*transport, "orders=1000&storage_range=ignore");
  auto exporter = shop.exporter();  // 64 KiB pieces asked for, the whole file answered
  std::size_t handed = 0;
  const auto count = exporter.orders(std::nullopt, [&handed](http_client::ShopifyOrder&&) { ++handed; });
  REQUIRE_VALUE(count, "the export");
  CHECK(*count == 1000);
  CHECK(handed == 1000);
  // One request: the whole answer was read as the file, and no further piece was asked for.
  CHECK(shop.storage_requests().first == 1);
  CHECK(shop.folder.empty());
}

// However the storage host delivers the file, the export is exactly the one a
// well-behaved host gives, and memory never holds the file: a host that
// ignores Range sends it in one answer, four times the transport's body cap.
TEST_CASE("shopify::bulk_export::tests::whole_slow_and_short_answers_of_the_storage_host_give_the_exact_file") {
  auto transport = loopback_transport();
  // A transport that refuses bodies above 64 KiB, so a run through it shows the download never
  // needs the whole answer as one body.
  auto capped = net::make_transport({.max_body_bytes = 64 * 1024});
  REQUIRE(capped.has_value());
  // Fails the case with the export's error, and checks the count returned against the ids actually
  // handed over.
  const auto export_ids = [](FakeShop& shop) {
    std::vector<std::string> ids;
    auto exporter = shop.exporter();
    const auto count = exporter.orders(std::nullopt, [&ids](http_client::ShopifyOrder&& order) {
      ids.push_back(order.id);
    });
    if (!count) FAIL("the export failed: " << count.error());
    CHECK(*count == ids.size());
    return ids;
  };
  // The reference run, against a host with no quirks.
  FakeShop plain(*transport, "orders=2000");
  const auto expected = export_ids(plain);
  REQUIRE(expected.size() == 2000);

  struct Case {
    std::string setup;
    bool capped;
    std::size_t piece;  // bytes per answer; 0: one answer
  };
  // The cases: a whole answer through the capped transport, a whole answer sent slowly, slow
  // pieces of 64 KiB, and a host that sends only 10000 bytes per answer.
  for (const auto& [setup, use_cap, piece] : std::initializer_list<Case>{
           {"storage_range=ignore", true, 0},
           {"storage_range=ignore&storage_trickle=20", false, 0},
           {"storage_trickle=20", false, 64 * 1024},
           {"storage_short=10000", false, 10000},
       }) {
    CAPTURE(setup);
    FakeShop shop(use_cap ? **capped : *transport, "orders=2000&" + setup);
    const auto started = std::chrono::steady_clock::now();
    CHECK(export_ids(shop) == expected);
    // The time is printed for reading only and not checked.
    MESSAGE(setup << ": " << std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started).count()
                  << " ms");
    const auto ranges = shop.storage_headers("range");
    const auto if_ranges = shop.storage_headers("if-range");
    REQUIRE_FALSE(ranges.empty());
    // The first request asks for the first 64 KiB, 0 to 65535, and has no If-Range since no answer
    // has yet given an ETag.
    CHECK(ranges.front() == "bytes=0-65535");
    CHECK(if_ranges.front().empty());
    if (piece == 0) {
      CHECK(ranges.size() == 1);  // one streamed answer
    } else {
      CHECK(ranges.size() > 2);
      for (std::size_t index = 1; index < ranges.size(); ++index) {
        CAPTURE(index);
        // Each piece starts where the last answer ended, and only if the
        // file is still the first answer's.
        CHECK(ranges[index].starts_with("bytes=" + std::to_string(index * piece) + "-"));
        // The If-Range value starts with a double quote, the form of an ETag.
        CHECK(if_ranges[index].starts_with("\""));
      }
    }
    CHECK(shop.storage_requests().second == 0);
    CHECK(shop.folder.empty());
  }
}

TEST_CASE("shopify::bulk_export::tests::a_run_that_never_ends_is_given_up_at_max_run_and_cancelled_once") {
  auto transport = loopback_transport();
  FakeShop shop(*transport, "orders=100&bulk=stall");
  BulkOptions options = shop.bulk_options();
  // 30 s, which the waits below reach before the operation ends.
  options.max_run = milliseconds(30'000);
  auto exporter = shop.exporter({}, options);
  const auto count = exporter.orders(std::nullopt, [](http_client::ShopifyOrder&&) { FAIL("no order"); });
  REQUIRE_ERROR(count, "a run that never ends");
  CHECK(count.error().code == net::ErrorCode::Throttled);
  CHECK(count.error().reason == reasons::MAX_RUN);
  // "50 objects" is the count the stalled operation reports, and "30 s" is max_run.
  CHECK(count.error().message.find("still RUNNING (50 objects) after 30 s") != std::string::npos);
  CHECK(count.error().message.find("bulkOperationCancel sent") != std::string::npos);
  // The waits grow as usual; the last one ends at max_run, for a last poll.
  CHECK(shop.clock.sleeps() == std::vector<milliseconds>{milliseconds(1000), milliseconds(1500),
                                                         milliseconds(2250), milliseconds(3375),
                                                         milliseconds(5063), milliseconds(7595),
                                                         milliseconds(9217)});
  const auto stats = shop.stats();
  // Seven polls, one after each wait.
  CHECK(number_at(stats, "/bulk_polls") == 7);
  CHECK(number_at(stats, "/bulk_cancels") == 1);
  CHECK(shop.storage_requests().first == 0);
}

TEST_CASE("shopify::bulk_export::tests::a_stop_sends_one_bounded_cancel_and_says_what_came_of_it") {
  auto transport = loopback_transport();
  SUBCASE("a cancel that is never answered is given up after cancel_timeout") {
    // bulk_cancel=hang: the shop never answers the cancel request.
    FakeShop shop(*transport, "orders=100&bulk=stall&bulk_cancel=hang");
    std::stop_source stop;
    BulkOptions options = shop.bulk_options();
    options.cancel_timeout = milliseconds(300);
    int polls = 0;
    options.on_status = [&](const BulkOperation&) {
      // The stop is asked for on the third status report.
      if (++polls == 3) stop.request_stop();
    };
    auto exporter = shop.exporter(stop.get_token(), options);
    const auto started = std::chrono::steady_clock::now();
    const auto count = exporter.orders(std::nullopt, [](http_client::ShopifyOrder&&) {});
    const auto took = std::chrono::steady_clock::now() - started;
    REQUIRE_ERROR(count, "a stopped run");
    CHECK(count.error().code == net::ErrorCode::Cancelled);
    CHECK(count.error().message.find("bulkOperationCancel for gid://shopify/BulkOperation/1 failed") !=
          std::string::npos);
    CHECK(count.error().message.find("may still be running") != std::string::npos);
    // Five seconds is far above the 300 ms cancel_timeout but below what an unbounded wait would
    // take; Windows skips it.
    if (!KNOWN_WINHTTP_GAPS) CHECK(took < std::chrono::seconds(5));
    CHECK(number_at(shop.stats(), "/bulk_cancels") == 1);  // one attempt, not two
  }
  SUBCASE("a stop while bulkOperationRunQuery is in flight cancels the operation it created") {
    std::stop_source stop;
    // Forwards each request to the loopback transport and asks for the stop only after the
    // run-creating request has its answer, so the exporter sees the stop with the operation
    // already created.
    net::FunctionTransport stopping([&](const net::Request& request) {
      auto answer = transport->send(request);
      if (request.body.find("BulkOrdersRun") != std::string::npos) stop.request_stop();
      return answer;
    });
    FakeShop shop(stopping, "orders=100&bulk=stall");
    auto exporter = shop.exporter(stop.get_token());
    const auto count = exporter.orders(std::nullopt, [](http_client::ShopifyOrder&&) {});
    REQUIRE_ERROR(count, "a stopped run");
    CHECK(count.error().code == net::ErrorCode::Cancelled);
    CHECK(count.error().message ==
          "stopped while the bulk operation was being created; bulkOperationCancel sent for "
          "gid://shopify/BulkOperation/1");
    const auto stats = shop.stats();
    CHECK(number_at(stats, "/bulk_runs") == 1);
    CHECK(number_at(stats, "/bulk_cancels") == 1);
    // -1: the shop has no poll count at all, since no poll was sent.
    CHECK(number_at(stats, "/bulk_polls") == -1);  // never polled
  }
  SUBCASE("a stop asked for before the call sends nothing") {
    FakeShop shop(*transport, "orders=100");
    std::stop_source stop;
    stop.request_stop();
    auto exporter = shop.exporter(stop.get_token());
    const auto count = exporter.orders(std::nullopt, [](http_client::ShopifyOrder&&) {});
    REQUIRE_ERROR(count, "a stopped run");
    CHECK(count.error().code == net::ErrorCode::Cancelled);
    // -1: not even the run was sent.
    CHECK(number_at(shop.stats(), "/bulk_runs") == -1);
  }
}

TEST_CASE("shopify::bulk_export::tests::the_downloaded_file_is_private_and_has_no_name") {
  // Both forms the platform layer may take: the file is never seen in the
  // folder, during the read or after it.
  for (const bool unnamed : {true, false}) {
    CAPTURE(unnamed);
    TempFolder folder;
    // The same folder and content are used for both forms the platform layer offers.
    auto file = core::platform::open_private_temp_file(
        folder.path, unnamed ? core::platform::TempFileForm::Unnamed
                             : core::platform::TempFileForm::Unlinked);
    REQUIRE(file.has_value());
    // Windows keeps a delete-on-close file's name until it is closed (and
    // lets no one else open it meanwhile); elsewhere it has none at all.
#ifndef _WIN32
    CHECK(folder.empty());
#endif
    const std::string content = order_line(1) + "\n" + order_line(2) + "\n";
    // Written through the FILE*, rewound, and read back, to show the file works while it has no
    // name in the folder.
    REQUIRE(std::fwrite(content.data(), 1, content.size(), file->get()) == content.size());
    std::rewind(file->get());
    std::string back(content.size(), '\0');
    CHECK(std::fread(back.data(), 1, back.size(), file->get()) == content.size());
    CHECK(back == content);
#ifndef _WIN32
    struct stat status {};
    REQUIRE(::fstat(::fileno(file->get()), &status) == 0);
    // Only the owner may read or write it.
    CHECK((status.st_mode & 0777) == 0600);
    CHECK(status.st_nlink == 0);  // no name anywhere
    CHECK(folder.empty());
#endif
    // Closing the file is what releases it; on Windows the delete-on-close name goes away here.
    file->reset();  // closed: nothing is left, on every system
    CHECK(folder.empty());
  }
  // The default form on a folder that does not exist fails, and the error names the folder.
  const auto missing = core::platform::open_private_temp_file("/nonexistent-folder-for-a-test");
  REQUIRE_FALSE(missing.has_value());
  CHECK(missing.error().find("/nonexistent-folder-for-a-test") != std::string::npos);
}

}  // namespace integrations::shopify::bulk_export::tests
