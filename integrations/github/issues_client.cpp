/*
 * Translates between the texts GitHub issues hold and the records here. Each parse_*_body removes
 * the fences with body_json_text, hands the JSON text to core::fast_json::read, and passes the
 * root it receives to read_card, read_product or read_unit. Those readers pull members through a
 * RecordReader, which keeps only the first fault, so a reader can read every field and check once
 * at the end. Writers build a Json document and wrap it in fences through format_issue_body_json.
 * Note comments go through plain text transforms, and parse_note_comments runs each comment body
 * of a JSON comment list through parse_note_comment.
 */
#include "integrations/github/issues_client.hpp"

#include <limits>
#include <utility>

#include "integrations/core/internal/fast_json.hpp"
#include "integrations/core/internal/json_depth.hpp"
#include "integrations/core/text.hpp"

namespace integrations::github::issues_client {
namespace {

namespace json = core::json_access;

// The writer opens a body with TAGGED_FENCE and closes it with FENCE. The reader accepts either
// one as the opening.
constexpr std::string_view FENCE = "```";
constexpr std::string_view TAGGED_FENCE = "```json";
// A note comment starts with NOTE_TAG, and each content line is wrapped between NOTE_LINE_OPEN and
// NOTE_LINE_CLOSE.
constexpr std::string_view NOTE_TAG = "`ff-note`";
constexpr std::string_view NOTE_LINE_OPEN = "> _";
constexpr char NOTE_LINE_CLOSE = '_';

// A number as the document writes it (a tape's number as its document
// would hold it).
std::string number_text(const Json& value) { return value.dump(); }
#ifndef INTEGRATIONS_NO_FAST_READER
// The tape value is turned into a document and dumped, so a refused number is described the same
// way whichever reader produced it.
std::string number_text(core::fast_json::Value value) { return json::to_document(value).dump(); }
#endif

// Reads the members of one JSON object into a record. The first fault is kept
// as the description and every later read gives an empty value, so a record
// reader can read all its fields in a row and look at `error()` once.
template <typename View>
class RecordReader {
 public:
  // `context` names where the object sits inside the document ("" at the top,
  // "product_refs[0]" for an element), for the descriptions.
  RecordReader(View value, std::string context) : object_(value), context_(std::move(context)) {
    // Once this fault is stored, required() and optional_text() return before json::member runs,
    // so the members of a non-object are never looked up.
    if (!json::object(value)) {
      fail("expected an object" + in_context() + ", found " + describe(value));
    }
  }

  [[nodiscard]] const std::optional<std::string>& error() const noexcept { return error_; }

  // A missing member was already reported by required(), so only a present value of another kind,
  // null included, reaches wrong_kind. On any fault the result is "".
  std::string required_text(std::string_view key) {
    const View value = required(key);
    if (!json::is_present(value)) return {};
    if (auto found = json::owned_text(value)) return std::move(*found);
    wrong_kind(key, "a string", value);
    return {};
  }

  // This checks error_ itself because it does not go through required(). A missing member or null
  // yields nullopt and records no fault.
  std::optional<std::string> optional_text(std::string_view key) {
    if (error_) return std::nullopt;
    const View value = json::member(object_, key);
    if (!json::is_present(value) || json::is_null(value)) return std::nullopt;
    if (auto found = json::owned_text(value)) return found;
    wrong_kind(key, "a string or null", value);
    return std::nullopt;
  }

  // The 0 returned on a fault never reaches a caller, because every record reader checks error()
  // first. A value such as 4294967296 or 1.5 is refused, and describe shows the number.
  std::uint32_t schema_version() {
    constexpr std::string_view key = "schema_version";
    const View value = required(key);
    if (!json::is_present(value)) return 0;
    if (auto number = json::integer<std::uint32_t>(value)) return *number;
    wrong_kind(key, "an integer from 0 to 4294967295", value);
    return 0;
  }

  // Each element of the array member `key` read by `read_element(element, context)`,
  // which returns the element or nullopt after storing its fault in the
  // `std::string&` it is given.
  template <typename T, typename ReadElement>
  std::vector<T> required_list(std::string_view key, ReadElement read_element) {
    // A present value is only returned while error_ is empty, so the element fault assigned below
    // never overwrites an earlier one. The first failing element ends the read with an empty list,
    // and later elements are not read.
    const View value = required(key);
    if (!json::is_present(value)) return {};
    const auto elements = json::array(value);
    if (!elements) {
      wrong_kind(key, "an array", value);
      return {};
    }
    std::vector<T> out;
    out.reserve(elements->size());
    std::size_t index = 0;
    for (const auto& element : *elements) {
      // Made in one string: the concatenation of temporaries it replaces
      // took about 8% of the instructions of reading a card.
      std::string element_context;
      // The context is built in one string. For example, top-level context "" with key
      // "product_refs" gives "product_refs[0]", and context "a" gives "a.product_refs[0]".
      if (!context_.empty()) element_context.append(context_).append(1, '.');
      element_context.append(key).append(1, '[').append(std::to_string(index++)).append(1, ']');
      std::string element_error;
      // The element's context is moved in. element_error is written only when the reader returns
      // nullopt.
      std::optional<T> read =
          read_element(json::view_of(element), std::move(element_context), element_error);
      if (!read) {
        error_ = std::move(element_error);
        return {};
      }
      out.push_back(std::move(*read));
    }
    return out;
  }

 private:
  // After an earlier fault this returns View{}, which is not present, so the caller returns an
  // empty value without adding a second description.
  View required(std::string_view key) {
    if (error_) return View{};
    const View value = json::member(object_, key);
    if (!json::is_present(value)) fail("missing field '" + std::string(key) + "'" + in_context());
    return value;
  }

  void wrong_kind(std::string_view key, std::string_view expected, View found) {
    fail("invalid type for field '" + std::string(key) + "'" + in_context() + ": expected " +
         std::string(expected) + ", found " + describe(found));
  }

  // Only the first description is kept. Later faults, which are often consequences of the first,
  // are dropped.
  void fail(std::string description) {
    if (!error_) error_ = std::move(description);
  }

  // For example, this gives " in product_refs[0]" inside an element and nothing at the top level.
  [[nodiscard]] std::string in_context() const {
    return context_.empty() ? std::string() : " in " + context_;
  }

  // The kind of `value`; numbers also show their value, since a number can be
  // refused for its range or its fraction.
  static std::string describe(View value) {
    // kind_name and number_text have overloads for both view kinds. A refused 1.5 is therefore
    // described as "number 1.5".
    std::string kind(json::kind_name(*value_ref(value)));
    if (kind == "number") kind += " " + number_text(*value_ref(value));
    return kind;
  }

  // `value` as the functions above take it: the document's value by
  // reference, a tape value as it is.
  static const Json* value_ref(const Json* value) { return value; }
#ifndef INTEGRATIONS_NO_FAST_READER
  // The pointer refers to describe's own parameter and is dereferenced within the same expression,
  // so it never outlives the call.
  static const core::fast_json::Value* value_ref(const core::fast_json::Value& value) {
    return &value;
  }
#endif

  View object_;
  std::string context_;
  // Holds the first fault's description. It stays empty while every read so far has succeeded.
  std::optional<std::string> error_;
};

// The signature matches the ReadElement that required_list expects. All three fields are read
// before one check, and the fault is copied into the caller's string.
template <typename View>
std::optional<CardProductRef> read_product_ref(View value, std::string context,
                                               std::string& error) {
  RecordReader<View> reader(value, std::move(context));
  CardProductRef ref;
  ref.product_id = reader.required_text("product_id");
  ref.serial_id = reader.optional_text("serial_id");
  ref.product_name = reader.optional_text("product_name");
  if (reader.error()) {
    error = *reader.error();
    return std::nullopt;
  }
  return ref;
}

// The order of reads decides which fault is reported. If both schema_version and card_id are
// missing, the description names schema_version. "template" is required because reader's type
// depends on View.
template <typename View>
std::expected<CardIssueBody, std::string> read_card(View document) {
  RecordReader<View> reader(document, "");
  CardIssueBody card;
  card.schema_version = reader.schema_version();
  card.card_id = reader.required_text("card_id");
  card.recipient_key = reader.required_text("recipient_key");
  card.shopify_order_id = reader.optional_text("shopify_order_id");
  card.product_refs =
      reader.template required_list<CardProductRef>("product_refs", read_product_ref<View>);
  card.shipment_status = reader.optional_text("shipment_status");
  card.shipment_status_date = reader.optional_text("shipment_status_date");
  if (reader.error()) return std::unexpected(*reader.error());
  return card;
}

template <typename View>
std::expected<ProductIssueBody, std::string> read_product(View document) {
  RecordReader<View> reader(document, "");
  ProductIssueBody product;
  product.schema_version = reader.schema_version();
  product.product_id = reader.required_text("product_id");
  product.image_url = reader.optional_text("image_url");
  product.shopify_product_url = reader.optional_text("shopify_product_url");
  if (reader.error()) return std::unexpected(*reader.error());
  return product;
}

// state is required but kept as any text. Nothing here compares it against a set of values.
template <typename View>
std::expected<ProductUnitIssueBody, std::string> read_unit(View document) {
  RecordReader<View> reader(document, "");
  ProductUnitIssueBody unit;
  unit.schema_version = reader.schema_version();
  unit.serial_id = reader.required_text("serial_id");
  unit.product_id = reader.required_text("product_id");
  unit.state = reader.required_text("state");
  unit.assigned_card_id = reader.optional_text("assigned_card_id");
  if (reader.error()) return std::unexpected(*reader.error());
  return unit;
}

// The JSON text of an issue body: the body without its fences, or an error.
std::expected<std::string_view, std::string> body_json_text(std::string_view body);

// Reads the body's JSON, then the record from it; a record fault gets
// `prefix` in front of its description.
template <typename Record, typename ReadRecord>
std::expected<Record, std::string> parse_record(std::string_view body, std::string_view prefix,
                                                ReadRecord read_record) {
  using Result = std::expected<Record, std::string>;
  // Fence errors are returned without the prefix. Parse failures get "JSON parse error: ", and
  // only faults in the record get `prefix`. fast_json::read calls one of the two callbacks, and
  // its result becomes the return value.
  const auto json_text = body_json_text(body);
  if (!json_text) return std::unexpected(json_text.error());
  return core::fast_json::read(
      *json_text,
      [&](auto root) -> Result {
        auto record = read_record(root);
        if (!record) return std::unexpected(std::string(prefix) + record.error());
        return record;
      },
      [](std::string error) -> Result { return std::unexpected("JSON parse error: " + error); });
}

// Absent becomes JSON null, which optional_text reads back as absent, so the value round-trips.
Json optional_json(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

// quoted_optional renders an absent text as None and a present one quoted, matching the diagnostic
// form in the header.
std::ostream& operator<<(std::ostream& out, const CardProductRef& value) {
  out << "CardProductRef{product_id: " << core::text::quoted(value.product_id) << ", serial_id: ";
  out << core::text::quoted_optional(value.serial_id);
  out << ", product_name: ";
  out << core::text::quoted_optional(value.product_name);
  return out << '}';
}

std::ostream& operator<<(std::ostream& out, const CardIssueBody& value) {
  out << "CardIssueBody{schema_version: " << value.schema_version
      << ", card_id: " << core::text::quoted(value.card_id)
      << ", recipient_key: " << core::text::quoted(value.recipient_key) << ", shopify_order_id: ";
  out << core::text::quoted_optional(value.shopify_order_id);
  out << ", product_refs: [";
  // The separator goes before every element but the first, so an empty list prints as "[]".
  for (std::size_t index = 0; index < value.product_refs.size(); ++index) {
    if (index > 0) out << ", ";
    out << value.product_refs[index];
  }
  out << "], shipment_status: ";
  out << core::text::quoted_optional(value.shipment_status);
  out << ", shipment_status_date: ";
  out << core::text::quoted_optional(value.shipment_status_date);
  return out << '}';
}

std::ostream& operator<<(std::ostream& out, const ProductIssueBody& value) {
  out << "ProductIssueBody{schema_version: " << value.schema_version
      << ", product_id: " << core::text::quoted(value.product_id) << ", image_url: ";
  out << core::text::quoted_optional(value.image_url);
  out << ", shopify_product_url: ";
  out << core::text::quoted_optional(value.shopify_product_url);
  return out << '}';
}

std::ostream& operator<<(std::ostream& out, const ProductUnitIssueBody& value) {
  out << "ProductUnitIssueBody{schema_version: " << value.schema_version
      << ", serial_id: " << core::text::quoted(value.serial_id)
      << ", product_id: " << core::text::quoted(value.product_id)
      << ", state: " << core::text::quoted(value.state) << ", assigned_card_id: ";
  out << core::text::quoted_optional(value.assigned_card_id);
  return out << '}';
}

std::ostream& operator<<(std::ostream& out, const GhNoteComment& value) {
  return out << "GhNoteComment{author: " << core::text::quoted(value.author)
             << ", created_at: " << core::text::quoted(value.created_at)
             << ", content: " << core::text::quoted(value.content) << '}';
}

namespace {

// The opening check runs on the trimmed body, so leading white space before the fence is allowed.
// A body without a leading fence is returned trimmed, whole.
std::expected<std::string_view, std::string> body_json_text(std::string_view body) {
  std::string_view json_text = core::text::trim_white_space(body);
  if (json_text.starts_with(FENCE)) {
    // Only the lower-case tag is part of the fence; anything else after the
    // backquotes stays in the JSON text.
    json_text.remove_prefix(json_text.starts_with(TAGGED_FENCE) ? TAGGED_FENCE.size()
                                                                : FENCE.size());
    // rfind takes the last fence, so in "```json\n{\"a\":\"```\"}\n```" the fence inside the
    // string stays. A lone "```" leaves "", finds no closing fence, and fails. "```json```" leaves
    // "```", closes at 0, and yields an empty JSON text.
    const auto closing = json_text.rfind(FENCE);
    if (closing == std::string_view::npos) {
      return std::unexpected(std::string("Missing closing ``` fence"));
    }
    json_text = json_text.substr(0, closing);
  }
  return core::text::trim_white_space(json_text);
}

}  // namespace

// This uses json::parse rather than the fast reader because the whole document is returned, not a
// record.
std::expected<Json, std::string> parse_issue_body_json(std::string_view body) {
  const auto json_text = body_json_text(body);
  if (!json_text) return std::unexpected(json_text.error());
  auto document = json::parse(*json_text);
  if (!document) return std::unexpected("JSON parse error: " + document.error());
  return std::move(*document);
}

std::string format_issue_body_json(const Json& document) {
  std::string json_text;
  try {
    // The indented writer recurses once per level and its indentation grows
    // with the square of the depth, so a document deeper than any body the
    // readers accept is written in the compact form, without recursion.
    json_text = core::json_depth::nested_deeper_than(document, json::MAX_DEPTH)
                    ? core::json_depth::write_compact(document)
                    : document.dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    // Writing the indented form has no known failure left once ill-formed
    // UTF-8 is replaced; should one appear, the compact form still carries
    // the same document.
    json_text = document.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  // Reserves exactly the tag, two LFs, the text and the closing fence. Nothing follows the closing
  // fence.
  std::string out;
  out.reserve(TAGGED_FENCE.size() + json_text.size() + FENCE.size() + 2);
  out.append(TAGGED_FENCE).append(1, '\n').append(json_text).append(1, '\n').append(FENCE);
  return out;
}

std::expected<CardIssueBody, std::string> parse_card_body(std::string_view body) {
  return parse_record<CardIssueBody>(body, "CardIssueBody parse error: ",
                                     [](auto root) { return read_card(root); });
}

// Every member is written, with absent texts as null and no products as an empty array.
// parse_card_body can therefore read the result back, provided the texts are well-formed UTF-8.
std::string format_card_body(const CardIssueBody& body) {
  Json refs = Json::array();
  for (const auto& ref : body.product_refs) {
    refs.push_back(Json{{"product_id", ref.product_id},
                        {"serial_id", optional_json(ref.serial_id)},
                        {"product_name", optional_json(ref.product_name)}});
  }
  const Json document = {
      {"schema_version", body.schema_version},
      {"card_id", body.card_id},
      {"recipient_key", body.recipient_key},
      {"shopify_order_id", optional_json(body.shopify_order_id)},
      {"product_refs", std::move(refs)},
      {"shipment_status", optional_json(body.shipment_status)},
      {"shipment_status_date", optional_json(body.shipment_status_date)},
  };
  return format_issue_body_json(document);
}

std::expected<ProductIssueBody, std::string> parse_product_body(std::string_view body) {
  return parse_record<ProductIssueBody>(body, "ProductIssueBody deserialize error: ",
                                        [](auto root) { return read_product(root); });
}

std::expected<ProductUnitIssueBody, std::string> parse_unit_body(std::string_view body) {
  return parse_record<ProductUnitIssueBody>(body, "ProductUnitIssueBody deserialize error: ",
                                            [](auto root) { return read_unit(root); });
}

// The serial follows the first product, before the count. For example, "Ann" with
// {"Lens","Case","Cloth"}, serial "S1" and order "77" gives "Ann - Lens S1 (+2) [77]".
std::string format_card_title(std::string_view name, std::span<const std::string> product_names,
                              std::optional<std::string_view> serial_id,
                              std::optional<std::string_view> order_id) {
  std::string title(name);
  title += " - ";
  title += product_names.empty() ? std::string_view("(no products)")
                                 : std::string_view(product_names.front());
  if (serial_id) title.append(" ").append(*serial_id);
  if (product_names.size() > 1) {
    title += " (+" + std::to_string(product_names.size() - 1) + ")";
  }
  if (order_id) title.append(" [").append(*order_id).append("]");
  return title;
}

// `first` suppresses the LF before the first line, so lines are joined by LF with none at the end.
// If split_lines yields no lines, only the tag and two LFs remain.
std::string format_note_comment(std::string_view content) {
  std::string comment(NOTE_TAG);
  comment += "\n\n";
  bool first = true;
  for (const std::string_view line : core::text::split_lines(content)) {
    if (!first) comment += '\n';
    first = false;
    comment.append(NOTE_LINE_OPEN).append(line).append(1, NOTE_LINE_CLOSE);
  }
  return comment;
}

// A body that is only white space, or empty, fails the tag check and gives nullopt rather than
// empty content.
std::optional<std::string> parse_note_comment(std::string_view body) {
  const std::string_view trimmed = core::text::trim_white_space(body);
  if (!trimmed.starts_with(NOTE_TAG)) return std::nullopt;
  const auto lines = core::text::split_lines(trimmed);
  std::string content;
  bool first = true;
  // The first line holds the tag and whatever follows it on that line.
  for (std::size_t index = 1; index < lines.size(); ++index) {
    // Trimming drops indentation and any CR left by CR LF line ends. For example, "`ff-note`\n\n>
    // _a_\r" gives "a".
    std::string_view line = core::text::trim_white_space(lines[index]);
    if (line.empty()) continue;
    // The two strips are independent. "x_" becomes "x" even without the opening "> _", and a line
    // with neither wrapper is kept as trimmed.
    if (line.starts_with(NOTE_LINE_OPEN)) line.remove_prefix(NOTE_LINE_OPEN.size());
    if (line.ends_with(NOTE_LINE_CLOSE)) line.remove_suffix(1);
    if (!first) content += '\n';
    first = false;
    content += line;
  }
  return content;
}

std::expected<std::vector<GhNoteComment>, IssuesClientError> parse_note_comments(
    std::string_view text) {
  using Result = std::expected<std::vector<GhNoteComment>, IssuesClientError>;
  return core::fast_json::read(
      text,
      [](auto root) -> Result {
        std::vector<GhNoteComment> notes;
        // A missing "comments" member, or one that is not an array, yields an empty list rather
        // than an error.
        const auto comments = json::array(json::member(root, "comments"));
        if (!comments) return notes;
        for (const auto& comment : *comments) {
          // A body that is missing or not a string becomes "". That fails the tag check in
          // parse_note_comment, so the comment is skipped.
          auto content =
              parse_note_comment(json::text(json::member(comment, "body")).value_or(""));
          if (!content) continue;
          notes.push_back(GhNoteComment{
              .author = std::string(
                  json::text(json::member(json::member(comment, "author"), "login")).value_or("")),
              .created_at =
                  std::string(json::text(json::member(comment, "createdAt")).value_or("")),
              .content = std::move(*content),
          });
        }
        return notes;
      },
      [](std::string error) -> Result {
        // Only JSON that does not parse reaches this callback. Every shape problem above is
        // absorbed into defaults or skips.
        return std::unexpected(IssuesClientError::transport("JSON parse failed: " + error));
      });
}

}  // namespace integrations::github::issues_client
