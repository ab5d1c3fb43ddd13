#include "integrations/shopify/bulk_export.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "integrations/core/internal/fast_json.hpp"
#include "integrations/core/internal/platform.hpp"
#include "integrations/core/text.hpp"
#include "integrations/net/outcome.hpp"
#include "integrations/net/retry.hpp"
#include "integrations/shopify/internal/graphql_order_rules.hpp"
#include "integrations/shopify/order_fulfillment_client.hpp"

namespace integrations::shopify::bulk_export {
namespace json = core::json_access;
namespace platform = core::platform;
namespace {

using std::chrono::milliseconds;

Error make_error(ErrorCode code, std::string_view reason, std::string message) {
  Error error = Error::make(code, std::move(message));
  error.reason = std::string(reason);
  return error;
}

// A GraphQL string literal holding `text`.
std::string string_literal(std::string_view text) {
  std::string literal = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        literal += "\\\"";
        break;
      case '\\':
        literal += "\\\\";
        break;
      case '\n':
        literal += "\\n";
        break;
      case '\r':
        literal += "\\r";
        break;
      case '\t':
        literal += "\\t";
        break;
      default:
        literal += c;
    }
  }
  return literal + '"';
}

std::optional<std::uint64_t> unsigned_of(const Json* value) {
  // UnsignedInt64 comes as a text ("1024"); a number is read too.
  if (const auto number = json::integer<std::uint64_t>(value)) return number;
  const auto content = json::text(value);
  if (!content || content->empty()) return std::nullopt;
  std::uint64_t number = 0;
  const auto [end, error] =
      std::from_chars(content->data(), content->data() + content->size(), number);
  if (error != std::errc() || end != content->data() + content->size()) return std::nullopt;
  return number;
}

#ifndef INTEGRATIONS_NO_FAST_READER
Error bad_line(std::size_t line, std::string_view what) {
  return make_error(ErrorCode::BadAnswer, reasons::BAD_LINE,
                    "bulk file line " + std::to_string(line) + " " + std::string(what));
}

// How many of `bytes` are '\n'.
std::size_t newlines_in(std::string_view bytes) {
  return static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

// Turns the stream of lines into records: a parent line waits for its
// children until the next parent line (or the end) hands it over.
class Assembler {
 public:
  Assembler(const RecordConsumer& consume, const WarningConsumer& warn)
      : consume_(consume), warn_(warn) {}

  std::optional<Error> line(std::size_t number, core::fast_json::Value object) {
    ++objects_;
    // The line is read into the spare record, whose storage is reused.
    core::fast_json::Value parent;
    const bool is_order = internal::read_graphql_order_into(object, spare_.order, &parent);
    if (json::is_present(parent)) {
      const auto parent_id = json::text(parent);
      if (!parent_id) return bad_line(number, "has a __parentId that is not a text");
      const bool of_order = has_pending_ &&
                            parent_id->starts_with(graphql_orders::ORDER_GID_PREFIX) &&
                            parent_id->substr(graphql_orders::ORDER_GID_PREFIX.size()) ==
                                pending_.order.id;
      if (!of_order && (!has_pending_ || std::find(child_ids_.begin(), child_ids_.end(),
                                                   *parent_id) == child_ids_.end())) {
        return bad_line(number, "names a __parentId that is not the order before it");
      }
      // Children are held until their order is handed over: a bound keeps
      // memory to it, whatever the file.
      if (pending_.children.size() >= MAX_CHILDREN) {
        return bad_line(number, "is one more line attached to order " + pending_.order.id +
                                    " than the " + std::to_string(MAX_CHILDREN) + " allowed");
      }
      if (const auto id = json::text(json::member(object, "id"))) child_ids_.emplace_back(*id);
      pending_.children.push_back(json::to_document(object));
      return std::nullopt;
    }
    flush();
    if (!is_order) {
      // Left out as REST leaves out an order without an id, but not silently.
      if (warn_) {
        warn_("bulk file line " + std::to_string(number) +
              " is not an order with a usable id; left out");
      }
      return std::nullopt;
    }
    std::swap(pending_, spare_);
    has_pending_ = true;
    return std::nullopt;
  }

  void flush() {
    if (!has_pending_) return;
    consume_(std::move(pending_));
    pending_.children.clear();
    has_pending_ = false;
    child_ids_.clear();
    ++handed_;
  }

  [[nodiscard]] std::size_t handed() const { return handed_; }
  [[nodiscard]] std::size_t objects() const { return objects_; }

 private:
  const RecordConsumer& consume_;
  const WarningConsumer& warn_;
  std::size_t objects_ = 0;
  BulkRecord pending_;
  BulkRecord spare_;
  bool has_pending_ = false;
  std::vector<std::string> child_ids_;
  std::size_t handed_ = 0;
};

// The line-by-line reading of one block of whole lines (`size` bytes, with
// SIMDJSON_PADDING readable bytes after it).
class BlockReader {
 public:
  explicit BlockReader(Assembler& assembler) : assembler_(assembler) {
    // The tape's nesting bound is the library's; capacity grows with blocks.
    if (parser_.allocate(BLOCK_BYTES, json::MAX_DEPTH) != simdjson::SUCCESS) allocated_ = false;
  }

  [[nodiscard]] std::optional<Error> block(const char* data, std::size_t size) {
    if (!allocated_) {
      return make_error(ErrorCode::LocalFailure, reasons::BAD_LINE, "no memory for the reader");
    }
    const std::string_view text(data, size);
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      // Only line ends: they count towards the next value (or end the file).
      const std::size_t lines = newlines_in(text);
      newlines_ += lines;
      carried_ += lines;
      return std::nullopt;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    simdjson::dom::document_stream stream;
    if (parser_.parse_many(bytes, size, std::max(size, std::size_t{1} << 16)).get(stream) !=
        simdjson::SUCCESS) {
      return locate_error(text, 0);
    }
    std::size_t previous_end = 0;
    for (auto it = stream.begin(); it != stream.end(); ++it) {
      auto element = *it;
      const std::size_t start = it.current_index();
      if (element.error()) return locate_error(text, previous_end);
      const std::size_t gap_lines = newlines_in(text.substr(previous_end, start - previous_end));
      newlines_ += gap_lines;
      const std::size_t line = newlines_ + 1;
      if (!first_seen_) {
        first_seen_ = true;
        if (newlines_ > 0) return bad_line(1, "is empty");
      } else if (gap_lines + carried_ == 0) {
        return bad_line(line, "holds more than one JSON value");
      } else if (gap_lines + carried_ > 1) {
        return bad_line(line - (gap_lines + carried_ - 1), "is empty");
      }
      carried_ = 0;
      if (element.value_unsafe().type() != simdjson::dom::element_type::OBJECT) {
        return bad_line(line, "is not a JSON object");
      }
      const std::string_view source = it.source();
      if (source.find('\n') != std::string_view::npos) {
        return bad_line(line, "is not a whole JSON object on its own line");
      }
      const std::size_t length = source.size();
      if (auto error = assembler_.line(line, core::fast_json::Value(element.value_unsafe()))) {
        return error;
      }
      previous_end = start + length;
    }
    // A value left open at the block's end is not given as a document: the
    // stream only counts its bytes as truncated.
    const std::string_view rest = text.substr(std::min(previous_end, size));
    if (stream.truncated_bytes() > 0 ||
        rest.find_first_not_of(" \t\r\n") != std::string_view::npos) {
      return locate_error(text, previous_end);
    }
    // What follows the block's last value counts towards the next one.
    const std::size_t tail = newlines_in(rest);
    newlines_ += tail;
    carried_ += tail;
    return std::nullopt;
  }

 private:
  // The first line from `from` on that is not one JSON object, read line by
  // line: the document stream says that something is wrong, this says where.
  Error locate_error(std::string_view text, std::size_t from) {
    std::size_t line = newlines_ + 1;
    std::size_t at = from;
    // Skip the end of the line the last good value was on.
    if (from > 0) {
      const auto end = text.find('\n', from);
      if (end == std::string_view::npos) return bad_line(line, "is not JSON");
      at = end + 1;
      ++line;
    }
    simdjson::dom::parser single;
    if (single.allocate(std::min(text.size() + 1, MAX_LINE_BYTES), json::MAX_DEPTH) !=
        simdjson::SUCCESS) {
      return bad_line(line, "is not JSON (no memory to say more)");
    }
    while (at < text.size()) {
      const auto end = std::min(text.find('\n', at), text.size());
      const std::string_view content = text.substr(at, end - at);
      if (core::text::trim_white_space(content).empty()) return bad_line(line, "is empty");
      const simdjson::padded_string copy(content);
      auto parsed = single.parse(copy);
      if (parsed.error()) {
        return bad_line(line, std::string("is not JSON (") + simdjson::error_message(parsed.error()) + ")");
      }
      if (parsed.value_unsafe().type() != simdjson::dom::element_type::OBJECT) {
        return bad_line(line, "is not a JSON object");
      }
      at = end + 1;
      ++line;
    }
    return bad_line(line, "is not JSON");
  }

  Assembler& assembler_;
  simdjson::dom::parser parser_;
  bool allocated_ = true;
  bool first_seen_ = false;
  std::size_t newlines_ = 0;  // before the current position, in the whole file
  std::size_t carried_ = 0;   // newlines since the last value, from earlier blocks
};

#endif  // INTEGRATIONS_NO_FAST_READER

// A message without the full stop it may end with, so that more can follow.
std::string without_full_stop(std::string message) {
  while (message.ends_with('.') || message.ends_with(' ')) message.pop_back();
  return message;
}

std::string describe_operation(const BulkOperation& operation) {
  std::string text = "bulk operation " + operation.id + " ended " + operation.status;
  if (operation.error_code) text += " with error code " + *operation.error_code;
  if (operation.status == "COMPLETED" && !operation.url) text += " without a file";
  if (operation.partial_data_url) text += " (only partial data is available, not read)";
  return text;
}

}  // namespace

// The document is passed as a variable, never pasted into the mutation.
const std::string_view BULK_RUN_QUERY_MUTATION =
    R"(mutation BulkOrdersRun($query: String!) {
  bulkOperationRunQuery(query: $query, groupObjects: false) {
    bulkOperation {
      id
      status
    }
    userErrors {
      code
      field
      message
    }
  }
})";

const std::string_view BULK_OPERATION_QUERY =
    R"(query BulkOperationStatus($id: ID!) {
  bulkOperation(id: $id) {
    id
    status
    errorCode
    objectCount
    fileSize
    url
    partialDataUrl
  }
})";

const std::string_view BULK_CANCEL_MUTATION =
    R"(mutation BulkOperationCancel($id: ID!) {
  bulkOperationCancel(id: $id) {
    bulkOperation {
      id
      status
    }
    userErrors {
      field
      message
    }
  }
})";

std::string orders_document(const std::optional<std::string>& search) {
  const std::string arguments = search ? "(query: " + string_literal(*search) + ")" : "";
  return R"({
  orders)" + arguments +
         R"( {
    edges {
      node {
        id
        name
        tags
        displayFulfillmentStatus
        customer {
          id
          firstName
          lastName
          defaultEmailAddress {
            emailAddress
          }
        }
      }
    }
  }
})";
}

std::expected<BulkOperation, Error> parse_bulk_operation(const Json* operation) {
  BulkOperation result;
  const auto id = json::text(json::member(operation, "id"));
  const auto status = json::text(json::member(operation, "status"));
  if (!id || !status) {
    return std::unexpected(make_error(ErrorCode::BadAnswer, "parse",
                                      "the answer has no bulk operation with id and status"));
  }
  result.id = std::string(*id);
  result.status = std::string(*status);
  result.error_code = json::owned_text(json::member(operation, "errorCode"));
  result.object_count = unsigned_of(json::member(operation, "objectCount")).value_or(0);
  result.file_size = unsigned_of(json::member(operation, "fileSize"));
  auto url = json::owned_text(json::member(operation, "url"));
  if (url && !url->empty()) result.url = std::move(url);
  auto partial = json::owned_text(json::member(operation, "partialDataUrl"));
  if (partial && !partial->empty()) result.partial_data_url = std::move(partial);
  return result;
}

namespace {

// "bytes FIRST-LAST/TOTAL" of a 206 answer; absent when it is not that.
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t total = 0;
};

std::optional<std::uint64_t> number_of(std::string_view digits) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<ContentRange> content_range_of(std::string_view text) {
  if (!text.starts_with("bytes ")) return std::nullopt;
  text.remove_prefix(6);
  const auto dash = text.find('-');
  const auto slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  const auto first = number_of(text.substr(0, dash));
  const auto last = number_of(text.substr(dash + 1, slash - dash - 1));
  const auto total = number_of(text.substr(slash + 1));
  if (!first || !last || !total || *last < *first || *last >= *total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

// Takes the storage host's answers (200 or 206) into the download file as
// they arrive. The file only grows: an answer that starts before what the
// file already holds (the loop's retry of a cut answer) is skipped up to
// there, so that a retry continues rather than starts over. What an answer
// must be is judged in accept(); a wrong one is refused (the exchange ends,
// and refusal() says why) before any of its bytes is written.
class DownloadSink final : public net::BodySink {
 public:
  DownloadSink(std::FILE* file, std::string folder) : file_(file), folder_(std::move(folder)) {}

  // Before each request: where its answer should start, and whether it
  // carried If-Range.
  void asking(std::uint64_t offset, bool if_range) {
    asked_ = offset;
    if_range_ = if_range;
    status_ = 0;
    range_.reset();
    received_ = 0;
  }

  bool accept(int status, const net::Headers& headers) override {
    if (status != 200 && status != 206) return false;  // judged by the loop, buffered
    status_ = status;
    range_.reset();
    received_ = 0;
    const auto tag = headers.get("ETag");
    const auto modified = headers.get("Last-Modified");
    if (status == 200 && if_range_) {
      return reject(ErrorCode::Conflict, reasons::FILE_CHANGED,
                    "the bulk file changed on the storage host during the download (a later "
                    "piece was answered with a whole new file); nothing was read from it");
    }
    if (!first_seen_) {
      first_seen_ = true;
      if (tag) etag_ = std::string(*tag);
      if (modified) last_modified_ = std::string(*modified);
    } else if ((etag_ && tag && *tag != *etag_) ||
               (!etag_ && last_modified_ && modified && *modified != *last_modified_)) {
      return reject(ErrorCode::Conflict, reasons::FILE_CHANGED,
                    "the bulk file changed on the storage host during the download (ETag " +
                        etag_.value_or(last_modified_.value_or("?")) + " became " +
                        std::string(tag.value_or(modified.value_or("?"))) +
                        "); nothing was read from it");
    }
    if (status == 200) {
      if (asked_ > 0 && !whole_) {
        return reject(ErrorCode::BadAnswer, reasons::CUT_OFF,
                      "the storage host ignored the range of a later piece");
      }
      whole_ = true;
      at_ = 0;
      return true;
    }
    const auto range = content_range_of(headers.get("Content-Range").value_or(""));
    if (!range || range->first != asked_) {
      return reject(ErrorCode::BadAnswer, reasons::CUT_OFF,
                    "the storage host answered another range than asked: " +
                        std::string(headers.get("Content-Range").value_or("")));
    }
    range_ = range;
    at_ = range->first;
    return true;
  }

  bool write(std::string_view bytes) override {
    if (refusal_) return false;
    received_ += bytes.size();
    if (range_ && received_ > range_->last - range_->first + 1) {
      return refuse(ErrorCode::BadAnswer, reasons::CUT_OFF,
                    "the storage host sent more than its Content-Range says");
    }
    // Bytes the file already holds (a retried answer) are skipped.
    if (at_ < held_) {
      const auto skip = std::min<std::uint64_t>(held_ - at_, bytes.size());
      bytes.remove_prefix(static_cast<std::size_t>(skip));
      at_ += skip;
    }
    if (bytes.empty()) return true;
    if (limit_ && held_ + bytes.size() > *limit_) {
      return refuse(ErrorCode::BadAnswer, reasons::CUT_OFF,
                    "the bulk file has more than the " + std::to_string(*limit_) +
                        " bytes the operation announced");
    }
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
      return refuse(ErrorCode::LocalFailure, "file",
                    "cannot write the bulk file in " + folder_ +
                        " (is the disk full? the file is as large as the export)");
    }
    held_ += bytes.size();
    at_ += bytes.size();
    return true;
  }

  void limit(std::optional<std::uint64_t> size) { limit_ = size; }
  [[nodiscard]] const std::optional<Error>& refusal() const { return refusal_; }
  [[nodiscard]] std::uint64_t held() const { return held_; }
  [[nodiscard]] int status() const { return status_; }
  [[nodiscard]] std::uint64_t received() const { return received_; }
  [[nodiscard]] const std::optional<ContentRange>& range() const { return range_; }
  // The first answer's validator, for If-Range: a strong ETag, else its
  // Last-Modified.
  [[nodiscard]] std::optional<std::string> validator() const {
    if (etag_ && !etag_->starts_with("W/")) return etag_;
    return last_modified_;
  }

 private:
  bool refuse(ErrorCode code, std::string_view reason, std::string message) {
    if (!refusal_) refusal_ = make_error(code, reason, std::move(message));
    return false;
  }
  // An answer refused in accept() is still taken, so that its first byte
  // ends the exchange (rather than the body being held in memory).
  bool reject(ErrorCode code, std::string_view reason, std::string message) {
    refuse(code, reason, std::move(message));
    return true;
  }

  std::FILE* file_;
  std::string folder_;
  std::uint64_t asked_ = 0;
  bool if_range_ = false;
  bool first_seen_ = false;
  bool whole_ = false;
  std::optional<std::string> etag_;
  std::optional<std::string> last_modified_;
  std::optional<std::uint64_t> limit_;
  std::optional<Error> refusal_;
  int status_ = 0;
  std::optional<ContentRange> range_;
  std::uint64_t received_ = 0;  // of the current answer
  std::uint64_t at_ = 0;        // the file offset of the current answer's next byte
  std::uint64_t held_ = 0;      // bytes in the file
};

struct ReadCounts {
  std::size_t orders = 0;   // handed over
  std::size_t objects = 0;  // lines read: orders, children and lines left out
};

// Reads the JSONL in `file` from where it stands; `name` says which file in
// messages.
std::expected<ReadCounts, Error> read_orders_from(std::FILE* file, const std::string& name,
                                                  const RecordConsumer& consume,
                                                  const WarningConsumer& warn,
                                                  std::stop_token stop) {
#ifdef INTEGRATIONS_NO_FAST_READER
  (void)file;
  (void)name;
  (void)consume;
  (void)warn;
  (void)stop;
  return std::unexpected(make_error(ErrorCode::LocalFailure, "",
                                    "this build has no fast reader to read bulk files with"));
#else
  Assembler assembler(consume, warn);
  BlockReader reader(assembler);
  // One buffer: the unread rest of the last block, then what the file gives.
  std::string buffer;
  buffer.resize(BLOCK_BYTES + simdjson::SIMDJSON_PADDING);
  std::size_t held = 0;
  bool at_end = false;
  while (!at_end || held > 0) {
    if (stop.stop_requested()) {
      return std::unexpected(make_error(ErrorCode::Cancelled, "", "stopped while reading"));
    }
    const std::size_t capacity = buffer.size() - simdjson::SIMDJSON_PADDING;
    if (!at_end && held < capacity) {
      const std::size_t want = capacity - held;
      const std::size_t got = std::fread(buffer.data() + held, 1, want, file);
      held += got;
      if (got < want) {
        if (std::ferror(file)) {
          return std::unexpected(make_error(ErrorCode::LocalFailure, "file",
                                            "cannot read the bulk file " + name));
        }
        at_end = true;
      }
    }
    // Whole lines only, unless the file has ended.
    std::size_t usable = held;
    if (!at_end) {
      const std::string_view text(buffer.data(), held);
      const auto last = text.rfind('\n');
      if (last == std::string_view::npos) {
        if (buffer.size() - simdjson::SIMDJSON_PADDING >= MAX_LINE_BYTES) {
          return std::unexpected(make_error(ErrorCode::BadAnswer, reasons::BAD_LINE,
                                            "a bulk file line is longer than " +
                                                std::to_string(MAX_LINE_BYTES >> 20) + " MiB"));
        }
        buffer.resize((buffer.size() - simdjson::SIMDJSON_PADDING) * 2 + simdjson::SIMDJSON_PADDING);
        continue;
      }
      usable = last + 1;
    }
    if (usable > 0) {
      if (auto error = reader.block(buffer.data(), usable)) return std::unexpected(std::move(*error));
    }
    std::memmove(buffer.data(), buffer.data() + usable, held - usable);
    held -= usable;
  }
  assembler.flush();
  return ReadCounts{assembler.handed(), assembler.objects()};
#endif
}

}  // namespace

std::expected<std::size_t, Error> read_orders_file(const std::filesystem::path& path,
                                                   const RecordConsumer& consume,
                                                   std::stop_token stop,
                                                   const WarningConsumer& warn) {
  const platform::UniqueFile file(std::fopen(path.string().c_str(), "rb"));
  if (!file) {
    return std::unexpected(make_error(ErrorCode::LocalFailure, "file",
                                      "cannot open the bulk file " + path.string()));
  }
  auto read = read_orders_from(file.get(), path.string(), consume, warn, stop);
  if (!read) return std::unexpected(std::move(read.error()));
  return read->orders;
}

BulkExport::BulkExport(Shop shop, net::Transport& transport, net::Clock& clock,
                       graphql_service::Options graphql, BulkOptions options)
    : shop_(std::move(shop)),
      transport_(transport),
      clock_(clock),
      graphql_options_(std::move(graphql)),
      options_(std::move(options)) {
  if (!graphql_options_.random) graphql_options_.random = net::shared_random_source();
}

std::expected<BulkOperation, Error> BulkExport::start(const std::string& document) {
  // Sent once: a run that may have been started is not started again. Sent
  // without the caller's stop, within its own time-out, so that the id of an
  // operation the shop creates is known even when a stop comes meanwhile.
  graphql_service::Options once = graphql_options_;
  once.retry.max_attempts = 1;
  once.retry.retry_failures = false;
  once.stop = {};
  once.request_timeout = options_.start_timeout;
  if (graphql_options_.stop.stop_requested()) {
    return std::unexpected(make_error(ErrorCode::Cancelled, "", "stopped before the bulk run"));
  }
  graphql_service::GraphqlService service(shop_, transport_, clock_, once);
  auto data = service.execute(BULK_RUN_QUERY_MUTATION, {{"query", document}});
  if (!data) {
    Error error = std::move(data.error());
    if (error.code == ErrorCode::Transport || error.code == ErrorCode::Unavailable) {
      // The shop may have created the operation before the answer was lost:
      // another run now would meet "already in progress".
      error.message = without_full_stop(std::move(error.message)) +
                      " (bulkOperationRunQuery got no answer; an operation may have started: "
                      "let it end or cancel it before running another)";
    }
    return std::unexpected(std::move(error));
  }
  const Json* payload = json::member(*data, "bulkOperationRunQuery");
  if (const auto* errors = json::array(json::member(payload, "userErrors")); errors && !errors->empty()) {
    std::string message = "bulkOperationRunQuery refused:";
    for (const auto& error : *errors) {
      message += " " + std::string(json::text(json::member(error, "message")).value_or("?"));
      if (const auto code = json::text(json::member(error, "code"))) message += " (" + std::string(*code) + ")";
    }
    return std::unexpected(make_error(ErrorCode::Rejected, reasons::USER_ERRORS, std::move(message)));
  }
  auto operation = parse_bulk_operation(json::member(payload, "bulkOperation"));
  if (operation && graphql_options_.stop.stop_requested()) {
    last_ = *operation;
    return std::unexpected(make_error(ErrorCode::Cancelled, "",
                                      "stopped while the bulk operation was being created; " +
                                          cancel(operation->id)));
  }
  return operation;
}

std::string BulkExport::cancel(const std::string& id) {
  // The caller's stop has been asked for (or the run outlasted max_run), so
  // this one request goes without the stop: one attempt, a short time-out,
  // no wait for points.
  graphql_service::Options options = graphql_options_;
  options.stop = {};
  options.retry.max_attempts = 1;
  options.retry.retry_failures = false;
  options.throttle.max_attempts = 1;
  options.throttle.max_wait = milliseconds(0);
  options.request_timeout = options_.cancel_timeout;
  graphql_service::GraphqlService service(shop_, transport_, clock_, options);
  const auto answer = service.execute(BULK_CANCEL_MUTATION, {{"id", id}});
  if (answer) return "bulkOperationCancel sent for " + id;
  return "bulkOperationCancel for " + id + " failed (" + without_full_stop(answer.error().message) +
         "): the operation may still be running";
}

std::expected<BulkOperation, Error> BulkExport::follow(BulkOperation operation) {
  graphql_service::GraphqlService service(shop_, transport_, clock_, graphql_options_);
  const std::stop_token stop = graphql_options_.stop;
  milliseconds wait = options_.first_poll;
  milliseconds waited{0};
  const auto started = clock_.now();
  const auto cancelled = [&](const std::string& id) {
    return std::unexpected(make_error(ErrorCode::Cancelled, "", "stopped; " + cancel(id)));
  };
  while (true) {
    last_ = operation;
    if (options_.on_status) options_.on_status(operation);
    const std::string& status = operation.status;
    // COMPLETED is the whole result only without an error code and without
    // partial data standing in for the file.
    const bool partial_only = !operation.url && operation.partial_data_url;
    if (status == "COMPLETED" && !operation.error_code && !partial_only) return operation;
    if (status == "COMPLETED" || status == "FAILED") {
      const bool denied = operation.error_code == "ACCESS_DENIED";
      const bool passing = operation.error_code == "TIMEOUT" ||
                           operation.error_code == "INTERNAL_SERVER_ERROR";
      return std::unexpected(make_error(denied    ? ErrorCode::Forbidden
                                        : passing ? ErrorCode::Unavailable
                                                  : ErrorCode::Rejected,
                                        reasons::BULK_FAILED, describe_operation(operation)));
    }
    if (status == "CANCELED" || status == "CANCELING") {
      return std::unexpected(
          make_error(ErrorCode::Rejected, reasons::BULK_CANCELED, describe_operation(operation)));
    }
    if (status == "EXPIRED") {
      return std::unexpected(
          make_error(ErrorCode::Rejected, reasons::BULK_EXPIRED, describe_operation(operation)));
    }
    if (stop.stop_requested()) return cancelled(operation.id);
    // The time followed so far: the waits, or the clock when the polls
    // themselves took longer.
    const milliseconds elapsed = std::max(
        waited, std::chrono::duration_cast<milliseconds>(clock_.now() - started));
    if (elapsed >= options_.max_run) {
      return std::unexpected(make_error(
          ErrorCode::Throttled, reasons::MAX_RUN,
          "bulk operation " + operation.id + " still " + status + " (" +
              std::to_string(operation.object_count) + " objects) after " +
              std::to_string(elapsed.count() / 1000) + " s, the longest wait allowed; " +
              cancel(operation.id)));
    }
    // The last wait ends at max_run, for one last poll.
    const milliseconds this_wait = std::min(wait, options_.max_run - elapsed);
    clock_.sleep_for(this_wait, stop);
    if (stop.stop_requested()) return cancelled(operation.id);
    waited += this_wait;
    wait = std::min(options_.max_poll,
                    milliseconds(static_cast<long long>(std::ceil(
                        static_cast<double>(wait.count()) * std::max(options_.poll_growth, 1.0)))));
    auto data = service.execute(BULK_OPERATION_QUERY, {{"id", operation.id}});
    if (!data) {
      if (data.error().code == ErrorCode::Cancelled) return cancelled(operation.id);
      return std::unexpected(std::move(data.error()));
    }
    const Json* found = json::member(*data, "bulkOperation");
    if (found == nullptr || found->is_null()) {
      return std::unexpected(make_error(ErrorCode::NotFound, "parse",
                                        "bulk operation " + operation.id + " is not known to the shop"));
    }
    auto next = parse_bulk_operation(found);
    if (!next) return std::unexpected(std::move(next.error()));
    if (next->id != operation.id) {
      return std::unexpected(make_error(ErrorCode::BadAnswer, "parse",
                                        "the shop answered for bulk operation " + next->id +
                                            " when asked for " + operation.id));
    }
    operation = std::move(*next);
  }
}

std::expected<platform::UniqueFile, Error> BulkExport::download(const BulkOperation& operation) {
  // The file holds every customer's name and email: it is private to this
  // process and the system removes it however the process ends.
  const auto folder = options_.temp_dir ? options_.temp_dir : platform::private_temp_folder();
  if (!folder) {
    return std::unexpected(make_error(ErrorCode::LocalFailure, "file", "no temporary folder"));
  }
  auto opened = platform::open_private_temp_file(*folder);
  if (!opened) return std::unexpected(make_error(ErrorCode::LocalFailure, "file", opened.error()));
  platform::UniqueFile file = std::move(*opened);
  const auto fail = [](Error error) { return std::unexpected(std::move(error)); };
  const auto cannot_write = [&] {
    return fail(make_error(ErrorCode::LocalFailure, "file",
                           "cannot write the bulk file in " + folder->string() +
                               " (is the disk full? the file is as large as the export)"));
  };
  const std::string& url = *operation.url;
  std::optional<std::uint64_t> size = operation.file_size;
  const auto sink = std::make_shared<DownloadSink>(file.get(), folder->string());
  sink->limit(size);
  const std::uint64_t piece = std::max<std::size_t>(options_.piece_bytes, 1);
  std::optional<std::string> validator;
  while (!size || sink->held() < *size) {
    const std::uint64_t from = sink->held();
    // A plain request: no header of the shop's, its token least of all. No
    // deadline for the whole answer (a large file on a slow host takes what
    // it takes); a stall ends it.
    net::Request request{.method = net::Method::Get,
                         .url = url,
                         .total_timeout = milliseconds(0),
                         .stall_timeout = options_.stall_timeout,
                         .body_sink = sink};
    request.headers.add("Range", "bytes=" + std::to_string(from) + "-" + std::to_string(from + piece - 1));
    if (validator) request.headers.add("If-Range", *validator);
    sink->asking(from, validator.has_value());
    net::RetryOptions retry{.policy = graphql_options_.retry, .stop = graphql_options_.stop};
    auto sent = net::send_with_retries(transport_, request, retry, clock_, graphql_options_.random);
    if (sink->refusal()) {
      Error error = *sink->refusal();
      error.attempts = sent.attempts;
      return fail(std::move(error));
    }
    if (sent.cancelled()) {
      return fail(make_error(ErrorCode::Cancelled, "", "stopped while downloading the bulk file"));
    }
    if (!sent.succeeded() || sink->status() == 0) {
      const std::string what = sent.result ? "HTTP " + std::to_string(sent.outcome.status)
                                           : sent.result.error().message;
      Error error = net::error_of(sent.outcome, "the storage host refused the bulk file: " + what);
      // The url is the shop's, on another host that gets no credential: a
      // refusal there is not the caller's token's doing.
      if (error.code == ErrorCode::Unauthorized || error.code == ErrorCode::Forbidden ||
          error.code == ErrorCode::NotFound || error.code == ErrorCode::Conflict) {
        error.code = ErrorCode::Rejected;
      }
      if (sent.succeeded()) {
        error.code = ErrorCode::BadAnswer;  // a 2xx other than 200 and 206
        error.message = "the storage host answered the bulk file with " + what;
      }
      if (!sent.result) error.message = "the storage host did not deliver the bulk file: " + what;
      error.reason = std::string(reasons::STORAGE);
      error.attempts = sent.attempts;
      return fail(std::move(error));
    }
    std::uint64_t total = 0;
    if (sink->status() == 206) {
      const ContentRange& range = *sink->range();
      if (sink->received() != range.last - range.first + 1) {
        return fail(make_error(ErrorCode::BadAnswer, reasons::CUT_OFF,
                               "the storage host sent fewer bytes than its Content-Range says"));
      }
      total = range.total;
      // Later pieces are asked only if the file is still the one this began.
      if (!validator) validator = sink->validator();
    } else {
      total = sink->held();  // the whole file at once
    }
    if (!size) {
      size = total;
      sink->limit(size);
    }
    if (total != *size) {
      return fail(make_error(ErrorCode::BadAnswer, reasons::CUT_OFF,
                             "the bulk file has " + std::to_string(total) +
                                 " bytes, the operation announced " + std::to_string(*size)));
    }
    // A 200 was the whole file; a 206 that brought nothing new cannot move on.
    if (sink->status() == 200 || sink->held() == from) break;
  }
  if (std::fflush(file.get()) != 0) return cannot_write();
  const std::uint64_t written = sink->held();
  if (!size || written != *size) {
    return fail(make_error(ErrorCode::BadAnswer, reasons::CUT_OFF,
                           "the bulk file was cut off at " + std::to_string(written) + " of " +
                               (size ? std::to_string(*size) : std::string("?")) + " bytes"));
  }
  std::rewind(file.get());
  return file;
}

std::expected<std::size_t, Error> BulkExport::run(const std::string& document,
                                                  const RecordConsumer& consume) {
  auto started = start(document);
  if (!started) return std::unexpected(std::move(started.error()));
  auto finished = follow(std::move(*started));
  if (!finished) return std::unexpected(std::move(finished.error()));
  // COMPLETED without a file: nothing matched (an empty shop).
  if (!finished->url) return std::size_t{0};
  // A url names a file: a fileSize of 0 beside it is not taken on trust
  // (the file's own length decides, and the objects are counted).
  BulkOperation fetched = *finished;
  if (fetched.file_size == 0) fetched.file_size.reset();
  auto file = download(fetched);
  if (!file) return std::unexpected(std::move(file.error()));
  // Closing the file (here or at any exit) is what removes it.
  auto read = read_orders_from(file->get(), "downloaded from the storage host", consume,
                               options_.on_warning, graphql_options_.stop);
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->objects != finished->object_count) {
    return std::unexpected(make_error(
        ErrorCode::BadAnswer, reasons::COUNT_MISMATCH,
        "the bulk file held " + std::to_string(read->objects) + " objects, the operation " +
            finished->id + " announced " + std::to_string(finished->object_count)));
  }
  return read->orders;
}

std::expected<std::size_t, Error> BulkExport::orders(const std::optional<std::string>& customer_id,
                                                     const OrderConsumer& consume) {
  std::optional<std::string> search;
  if (customer_id) {
    const std::string gid = graphql_orders::customer_gid(*customer_id);
    const auto number = graphql_orders::numeric_id_of_gid(gid, "Customer");
    if (!number) {
      return std::unexpected(
          make_error(ErrorCode::InvalidArgument, "", "not a customer id: " + *customer_id));
    }
    search = "customer_id:" + *number;
  }
  return run(orders_document(search), [&consume](BulkRecord&& record) {
    consume(graphql_orders::as_order(std::move(record.order)));
  });
}

std::expected<std::size_t, Error> BulkExport::orders_by_tag(std::string_view tag,
                                                            const TaggedOrderConsumer& consume) {
  std::size_t kept = 0;
  order_fulfillment_client::InMemoryOrderFulfillmentClient judge;
  auto read = run(orders_document(graphql_orders::tag_search(tag)), [&](BulkRecord&& record) {
    auto order = graphql_orders::as_tagged_order(std::move(record.order));
    if (!order) return;
    // The tag rule itself judges, one order at a time.
    judge.tagged_orders.assign(1, std::move(*order));
    auto kept_orders = judge.orders_by_tag(tag);
    if (kept_orders.empty()) return;
    ++kept;
    consume(std::move(kept_orders.front()));
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return kept;
}

}  // namespace integrations::shopify::bulk_export
