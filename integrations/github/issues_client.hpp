// Records kept in GitHub issues: card, product and product-unit bodies held
// as fenced JSON, card titles, and note comments tagged "`ff-note`".
//
// Nothing here reads or writes issues; every function is a pure translation
// between texts and records.
//
//   auto card = parse_card_body(issue_body);        // expected<CardIssueBody, string>
//   std::string body = format_card_body(*card);     // "```json\n{\n  \"card_id\": ...\n}\n```"
//   format_card_title("Bob", {}, std::nullopt, "9999")   -> "Bob - (no products) [9999]"
//   format_note_comment("a\nb")                          -> "`ff-note`\n\n> _a_\n> _b_"
//   parse_note_comment("`ff-note`\n\n> _a_\n> _b_")      -> "a\nb"
//
// Body text. The written form is "```json", LF, the document indented by two
// spaces with members in ascending byte order of their keys, LF, "```", and no
// final LF. The reader also takes a block opened by a bare "```" and bare JSON
// without fences; white space around the body and around the JSON is ignored.
// The last "```" closes the block, so a fence inside a string value is kept
// and text after the closing fence is ignored. A body that opens a fence and
// never closes it gives "Missing closing ``` fence"; JSON that does not parse
// (an empty text included, and so "```json```") gives "JSON parse error: "
// and the reader's description. Any other tag after the opening "```" (such as
// "JSON") becomes part of the JSON text and fails to parse.
//
// Records. A record is read only from a JSON object: members are matched by
// exact key in any order and unknown members are ignored. A required member
// that is missing fails with a description naming it ("missing field
// 'product_refs'"); one of the wrong kind, null included, fails with a
// description naming the field and the kind expected. Optional texts accept a
// missing member or null as absent. `schema_version` accepts only a JSON
// integer from 0 to 4294967295 and is kept as it is, never compared. Each
// record reader puts its own prefix before the description (see below).
//
// Writing. format_card_body always writes all seven members and all three
// members of each product entry, absent texts as null and an empty list as
// "[]". Texts are written with JSON's escapes for the quotation mark, the
// reverse solidus and control characters below U+0020; everything else,
// non-ASCII included, is written as itself. A text that is not well-formed
// UTF-8 cannot be written as JSON: each ill-formed sequence is written as
// U+FFFD, so such a text does not read back unchanged. A document nested
// deeper than core::json_access::MAX_DEPTH levels, which no reader here
// accepts, is written in the compact form (no white space between tokens)
// between the same fences; reading it back fails with "JSON parse error: ".
//
// Notes. A note comment opens with the tag "`ff-note`" (after leading white
// space); anything before it makes the comment an ordinary one. Its content
// lines are written "> _line_". The reader drops the tag's line and blank
// lines, trims each line, and removes one leading "> _" and one trailing "_"
// where present; a comment holding only the tag gives present, empty content.
// Content with CR LF line ends, or ending with an LF, reads back with LF only
// and without the final LF.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/core/client_error.hpp"
#include "integrations/core/json_access.hpp"

namespace integrations::github::issues_client {

using Json = core::json_access::Json;

// Error of the issue-comment reading; only `Transport` is produced here.
using IssuesClientError = core::ClientErrorForm<struct IssuesClientTag>;

// One product on a card.
struct CardProductRef {
  std::string product_id{};
  std::optional<std::string> serial_id{};
  std::optional<std::string> product_name{};

  friend bool operator==(const CardProductRef&, const CardProductRef&) = default;
};

// One card: a recipient and the products sent to them.
struct CardIssueBody {
  std::uint32_t schema_version = 0;
  std::string card_id{};
  std::string recipient_key{};
  std::optional<std::string> shopify_order_id{};
  std::vector<CardProductRef> product_refs{};
  std::optional<std::string> shipment_status{};
  std::optional<std::string> shipment_status_date{};

  friend bool operator==(const CardIssueBody&, const CardIssueBody&) = default;
};

// One product.
struct ProductIssueBody {
  std::uint32_t schema_version = 0;
  std::string product_id{};
  std::optional<std::string> image_url{};
  std::optional<std::string> shopify_product_url{};

  friend bool operator==(const ProductIssueBody&, const ProductIssueBody&) = default;
};

// One serial-numbered unit of a product; `assigned_card_id` is absent while
// the unit is on no card.
struct ProductUnitIssueBody {
  std::uint32_t schema_version = 0;
  std::string serial_id{};
  std::string product_id{};
  std::string state{};
  std::optional<std::string> assigned_card_id{};

  friend bool operator==(const ProductUnitIssueBody&, const ProductUnitIssueBody&) = default;
};

// One note found among an issue's comments. `author` and `created_at` are
// empty when the comment list does not give them; `created_at` is kept as
// written, not parsed.
struct GhNoteComment {
  std::string author{};
  std::string created_at{};
  std::string content{};

  friend bool operator==(const GhNoteComment&, const GhNoteComment&) = default;
};

// Diagnostic renderings, e.g. `CardProductRef{product_id: "p", serial_id: None, product_name:
// None}`.
std::ostream& operator<<(std::ostream& out, const CardProductRef& value);
std::ostream& operator<<(std::ostream& out, const CardIssueBody& value);
std::ostream& operator<<(std::ostream& out, const ProductIssueBody& value);
std::ostream& operator<<(std::ostream& out, const ProductUnitIssueBody& value);
std::ostream& operator<<(std::ostream& out, const GhNoteComment& value);

// The JSON document of an issue body, of whatever kind it is.
[[nodiscard]] std::expected<Json, std::string> parse_issue_body_json(std::string_view body);

// `document` in the written body form.
[[nodiscard]] std::string format_issue_body_json(const Json& document);

// Errors start with "CardIssueBody parse error: " when the document does not
// fit the record.
[[nodiscard]] std::expected<CardIssueBody, std::string> parse_card_body(std::string_view body);

[[nodiscard]] std::string format_card_body(const CardIssueBody& body);

// Errors start with "ProductIssueBody deserialize error: " when the document
// does not fit the record.
[[nodiscard]] std::expected<ProductIssueBody, std::string> parse_product_body(
    std::string_view body);

// Errors start with "ProductUnitIssueBody deserialize error: " when the
// document does not fit the record.
[[nodiscard]] std::expected<ProductUnitIssueBody, std::string> parse_unit_body(
    std::string_view body);

// "<name> - <first product or (no products)>[ <serial>][ (+<more>)][ [<order>]]".
// Texts are inserted verbatim; an empty serial or order id is still shown.
[[nodiscard]] std::string format_card_title(std::string_view name,
                                            std::span<const std::string> product_names,
                                            std::optional<std::string_view> serial_id,
                                            std::optional<std::string_view> order_id);

// "`ff-note`", two LFs, then "> _<line>_" per content line joined by LF.
// Empty content gives the tag and two LFs.
[[nodiscard]] std::string format_note_comment(std::string_view content);

// The content of a note comment, or nullopt when `body` is not a note.
[[nodiscard]] std::optional<std::string> parse_note_comment(std::string_view body);

// The notes among an issue's comments, given the comment list as JSON text:
// an object whose "comments" array holds objects with "body", "createdAt" and
// "author" {"login"}. Only text that is not JSON fails (`Transport` with
// "JSON parse failed: " and the reader's description); a document without a
// "comments" array gives no notes, and comments that are not notes, or whose
// body is not a string, are skipped.
[[nodiscard]] std::expected<std::vector<GhNoteComment>, IssuesClientError> parse_note_comments(
    std::string_view text);

}  // namespace integrations::github::issues_client
