// Whole-shop exports through a bulk operation: the shop runs the orders
// document itself, outside the query-cost limit, and hands back one JSONL
// file, which is downloaded, checked and read line by line into the same
// records as the REST listings.
//
//   BulkExport exporter(Shop("mystore", token), transport, net::system_clock());
//   auto count = exporter.orders(std::nullopt, [](ShopifyOrder&& order) { print(order); });
//   if (!count) report(count.error());   // e.g. Rejected, reason "bulk_failed", "... ACCESS_DENIED"
//
// What a run does, in order:
//   1. bulkOperationRunQuery with the orders document (groupObjects false:
//      the document has no nested connection). Sent once: a run that may
//      have started is never started again blindly; a throttled answer is
//      waited out (the shop did not run it). userErrors are Rejected. It
//      goes without the caller's stop (within BulkOptions::start_timeout):
//      a stop asked for meanwhile cancels the operation it created.
//   2. bulkOperation(id:) until the status is final, waiting
//      BulkOptions::first_poll, then each wait `poll_growth` times longer, up
//      to max_poll. Each answer goes to on_status (progress displays).
//   3. COMPLETED with a url: the file is downloaded into a new private
//      temporary file that has no name (see BulkOptions::temp_dir), written
//      as it arrives (never held in memory), every request through the
//      sending layer's loop with its retries, and WITHOUT the shop's access
//      token or any other header of the shop's: the url is on another host.
//      The first request asks for bytes=0-(piece_bytes-1); a host that
//      answers with the whole file (200) gives it in that one answer,
//      whatever its size. A host that answers 206 is asked for the next
//      piece where the last answer ended (a shorter 206 whose Content-Range
//      says so is taken as it is), each later piece with If-Range naming the
//      first answer's ETag (or Last-Modified): a file that changed between
//      pieces (a 200 to an If-Range piece, another ETag) is Conflict, reason
//      "file_changed", never a mix of two files. A download fails on a stall
//      (BulkOptions::stall_timeout without a byte, after the loop's
//      retries), never on the time a slow but steady host takes. A retried
//      answer continues after the bytes already written. The size must be the operation's
//      fileSize: a shorter or longer file is BadAnswer (reason "cut_off"),
//      never a shorter result. COMPLETED without a url is an empty shop: no
//      records, no error. A refusal or failure of the storage host is an
//      error with reason "storage" (a 4xx is Rejected: no credential of the
//      caller's is involved; 5xx and no answer stay Unavailable and
//      Transport).
//   4. The file is read line by line (read_orders_file's rules) and closed,
//      which removes it, whether the read succeeds or not.
//   FAILED, CANCELED, CANCELING, EXPIRED, or any errorCode: an error naming
//   the status and code (reason "bulk_failed", "bulk_canceled",
//   "bulk_expired"; ACCESS_DENIED is Forbidden). A partialDataUrl is
//   mentioned, never read as the result. A stop requested through the
//   GraphQL options' stop token ends the wait at once, sends
//   bulkOperationCancel for the running operation (without the stop, one
//   attempt within BulkOptions::cancel_timeout), and the call fails with
//   Cancelled, its message saying whether the cancel was answered.
//
// The JSONL reader (read_orders_file):
//   - Reads the file in blocks of at most BLOCK_BYTES cut at a line end, each
//     through simdjson's document stream; memory stays near one block and
//     its tape however large the file.
//   - Every line must hold exactly one JSON object: an empty line (other
//     than at the end), a line with two values, a value that is not an
//     object or text that is not JSON is BadAnswer, reason "bad_line", with
//     "line N" in the message. Nesting deeper than
//     core::json_access::MAX_DEPTH is refused the same way.
//   - A line without "__parentId" is an order; lines with one are its
//     children and must follow it (the grouped form): they are attached to
//     it (see BulkRecord) before it is handed over. A child whose parent is
//     not the order before it is BadAnswer, "bad_line".
//   - Orders are read with graphql_orders' rules (ids, tags and statuses as
//     REST gives them); an order line without a usable id (missing, of
//     another type, over 64 bits) is left out, as the REST reader leaves
//     such an order out, and told to the warning consumer with its line
//     number. An order with more than MAX_CHILDREN lines attached is
//     BadAnswer, "bad_line". Ids are not checked for repeats: an id that
//     comes twice is handed over twice.
//   - A run compares the lines it read with the operation's objectCount:
//     any difference is BadAnswer, reason "count_mismatch" (after the
//     records read were handed over). A fileSize of 0 beside a url is not
//     trusted: the file is downloaded and its own length taken.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/core/internal/platform.hpp"
#include "integrations/core/json_access.hpp"
#include "integrations/net/clock.hpp"
#include "integrations/net/error.hpp"
#include "integrations/net/transport.hpp"
#include "integrations/shopify/graphql_orders.hpp"
#include "integrations/shopify/graphql_service.hpp"
#include "integrations/shopify/shop.hpp"

namespace integrations::shopify::bulk_export {

using core::json_access::Json;
using Error = net::Error;
using net::ErrorCode;

namespace reasons {
inline constexpr std::string_view BULK_FAILED = "bulk_failed";      // FAILED, or an errorCode
inline constexpr std::string_view BULK_CANCELED = "bulk_canceled";  // CANCELED / CANCELING
inline constexpr std::string_view BULK_EXPIRED = "bulk_expired";    // EXPIRED
inline constexpr std::string_view USER_ERRORS = "user_errors";      // the run was refused
inline constexpr std::string_view CUT_OFF = "cut_off";              // the file is not fileSize long
inline constexpr std::string_view BAD_LINE = "bad_line";            // a line is not one JSON object
inline constexpr std::string_view MAX_RUN = "bulk_max_run";         // still running after max_run
inline constexpr std::string_view COUNT_MISMATCH = "count_mismatch";  // objects read != objectCount
inline constexpr std::string_view FILE_CHANGED = "file_changed";  // the file changed between pieces
inline constexpr std::string_view STORAGE = "storage";  // the storage host refused or failed the file
}  // namespace reasons

// Variables: "query" (the document the shop runs).
extern const std::string_view BULK_RUN_QUERY_MUTATION;
// Variables: "id".
extern const std::string_view BULK_OPERATION_QUERY;
// Variables: "id".
extern const std::string_view BULK_CANCEL_MUTATION;

// The orders document a bulk operation runs: every order, or those that the
// search text `search` finds (e.g. "customer_id:501"), with the fields of
// graphql_orders::ORDERS_PAGE_QUERY.
[[nodiscard]] std::string orders_document(const std::optional<std::string>& search);

// What bulkOperation(id:) said.
struct BulkOperation {
  std::string id{};
  std::string status{};  // CREATED, RUNNING, COMPLETED, FAILED, CANCELING, CANCELED, EXPIRED
  std::optional<std::string> error_code{};
  std::uint64_t object_count = 0;
  std::optional<std::uint64_t> file_size{};
  std::optional<std::string> url{};
  std::optional<std::string> partial_data_url{};

  friend bool operator==(const BulkOperation&, const BulkOperation&) = default;
};
// The operation in a "bulkOperation" object; BadAnswer without id or status.
[[nodiscard]] std::expected<BulkOperation, Error> parse_bulk_operation(const Json* operation);

// An order line and the lines attached to it, for readers that need them.
struct BulkRecord {
  graphql_orders::OrderFields order{};
  std::vector<Json> children{};  // each child line's object, in file order
};

inline constexpr std::size_t BLOCK_BYTES = std::size_t{1} << 20;
inline constexpr std::size_t MAX_LINE_BYTES = std::size_t{64} << 20;
// The most lines attached to one order: they are held until the order is
// handed over, so more is refused (BadAnswer, "bad_line") rather than held.
inline constexpr std::size_t MAX_CHILDREN = 10'000;

// Told of each line that is left out (an order line without a usable id),
// with its line number: "bulk file line 7 is not an order with a usable id;
// left out".
using WarningConsumer = std::function<void(const std::string&)>;

// Reads the JSONL file at `path` as described above, handing each order (with
// its children) to `consume` in file order. The result is the number of
// orders handed over; on an error those were only part of the file.
using RecordConsumer = std::function<void(BulkRecord&&)>;
[[nodiscard]] std::expected<std::size_t, Error> read_orders_file(const std::filesystem::path& path,
                                                                 const RecordConsumer& consume,
                                                                 std::stop_token stop = {},
                                                                 const WarningConsumer& warn = {});

struct BulkOptions {
  std::chrono::milliseconds first_poll{1000};
  double poll_growth = 1.5;
  std::chrono::milliseconds max_poll{10'000};
  // The longest a run is followed before it is given up: it is cancelled and
  // the call fails with Throttled, reason "bulk_max_run" (the wait budget
  // ran out before the shop finished). The last poll comes at max_run.
  std::chrono::milliseconds max_run{std::chrono::hours(24)};
  // How long bulkOperationRunQuery may take. It is sent without the caller's
  // stop, so that a stop while it is in flight still learns the operation's
  // id and cancels it.
  std::chrono::milliseconds start_timeout{15'000};
  // The one bulkOperationCancel sent after a stop or max_run: one attempt,
  // answered within this or given up.
  std::chrono::milliseconds cancel_timeout{3'000};
  // Each ranged piece of the download (a host that ignores Range sends the
  // whole file in the first answer instead).
  std::size_t piece_bytes = std::size_t{8} << 20;
  // A storage answer that goes this long without a byte is a failed attempt
  // (retried by the loop); there is no limit on how long a steady one takes.
  std::chrono::milliseconds stall_timeout{60'000};
  // Where the downloaded file is kept while it is read; absent:
  // core::platform::private_temp_folder(). The file is as large as the
  // export, private to this process (unnamed where the system allows, else
  // mode 0600 and unlinked at once; deleted on close on Windows) and gone
  // when the process ends, however it ends.
  std::optional<std::filesystem::path> temp_dir{};
  // Told of every bulkOperation answer (status, object count), without locks.
  std::function<void(const BulkOperation&)> on_status{};
  // Told of each line of the file that is left out (see WarningConsumer).
  WarningConsumer on_warning{};
};

class BulkExport {
 public:
  // `graphql` configures the shop's endpoint, throttle, retries and stop, as
  // for graphql_service::GraphqlService.
  BulkExport(Shop shop, net::Transport& transport, net::Clock& clock,
             graphql_service::Options graphql = {}, BulkOptions options = {});

  // Every order (or the customer's, numeric or global id), as REST's order
  // listing records, handed to `consume` while the file is read.
  using OrderConsumer = std::function<void(http_client::ShopifyOrder&&)>;
  [[nodiscard]] std::expected<std::size_t, Error> orders(
      const std::optional<std::string>& customer_id, const OrderConsumer& consume);
  // The orders the shop's search finds for tag:"TAG", kept when the tag rule
  // of InMemoryOrderFulfillmentClient::orders_by_tag keeps them, as REST's
  // tagged-order records.
  using TaggedOrderConsumer = std::function<void(http_client::ShopifyTaggedOrder&&)>;
  [[nodiscard]] std::expected<std::size_t, Error> orders_by_tag(std::string_view tag,
                                                                const TaggedOrderConsumer& consume);
  // Runs `document` as a bulk operation and reads its file with `consume`.
  [[nodiscard]] std::expected<std::size_t, Error> run(const std::string& document,
                                                      const RecordConsumer& consume);

  // The last operation seen (for messages and tests).
  [[nodiscard]] std::optional<BulkOperation> last_operation() const { return last_; }

 private:
  [[nodiscard]] std::expected<BulkOperation, Error> start(const std::string& document);
  [[nodiscard]] std::expected<BulkOperation, Error> follow(BulkOperation operation);
  [[nodiscard]] std::expected<core::platform::UniqueFile, Error> download(
      const BulkOperation& operation);
  // Sends the one bounded bulkOperationCancel; says what came of it.
  [[nodiscard]] std::string cancel(const std::string& id);

  Shop shop_;
  net::Transport& transport_;
  net::Clock& clock_;
  graphql_service::Options graphql_options_;
  BulkOptions options_;
  std::optional<BulkOperation> last_;
};

}  // namespace integrations::shopify::bulk_export
