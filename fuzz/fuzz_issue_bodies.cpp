// Issue bodies and comments: the body readers on the input as a body, the
// written forms read back, the note reader on the input as a comment and as
// note content, and the comment-list reader on the input as its JSON text.
#include "fuzz_support.hpp"
#include "integrations/core/internal/json_depth.hpp"
#include "integrations/core/text.hpp"
#include "integrations/github/issues_client.hpp"

namespace issues = integrations::github::issues_client;
using integrations::core::text::valid_utf8;

namespace {

constexpr std::string_view WRITTEN_OPENING = "```json\n";
constexpr std::string_view WRITTEN_CLOSING = "\n```";

template <typename Result>
void check_error_text(const Result& result) {
  if (!result) FUZZ_CHECK(valid_utf8(result.error()) == result.error());
}

// A document read from a body is written in the body form and reads back
// equal; its compact form is the JSON library's compact form.
void check_document(const issues::Json& document) {
  const std::string body = issues::format_issue_body_json(document);
  FUZZ_CHECK(body.starts_with(WRITTEN_OPENING) && body.ends_with(WRITTEN_CLOSING));
  const auto read_back = issues::parse_issue_body_json(body);
  FUZZ_CHECK(read_back.has_value() && *read_back == document);
  FUZZ_CHECK(integrations::core::json_depth::write_compact(document) ==
             document.dump(-1, ' ', false, issues::Json::error_handler_t::replace));
}

// A note written from `content` reads back as `content` when the content has
// no CR LF and does not end with LF (both are normalised away by the writer).
void check_note_round_trip(std::string_view content) {
  const std::string comment = issues::format_note_comment(content);
  const auto read_back = issues::parse_note_comment(comment);
  FUZZ_CHECK(read_back.has_value());
  if (content.find("\r\n") == std::string_view::npos && !content.ends_with('\n')) {
    FUZZ_CHECK(*read_back == content);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = integrations::fuzz::text_of(data, size);

  const auto document = issues::parse_issue_body_json(text);
  check_error_text(document);
  if (document) check_document(*document);

  const auto card = issues::parse_card_body(text);
  check_error_text(card);
  if (card) {
    const auto read_back = issues::parse_card_body(issues::format_card_body(*card));
    FUZZ_CHECK(read_back.has_value() && *read_back == *card);
  }
  check_error_text(issues::parse_product_body(text));
  check_error_text(issues::parse_unit_body(text));

  const auto note = issues::parse_note_comment(text);
  // A comment is a note exactly when its tag opens it.
  FUZZ_CHECK(note.has_value() ==
             integrations::core::text::trim_white_space(text).starts_with("`ff-note`"));
  check_note_round_trip(text);

  const auto notes = issues::parse_note_comments(text);
  if (!notes) {
    FUZZ_CHECK(notes.error().is_transport());
    FUZZ_CHECK(valid_utf8(notes.error().message()) == notes.error().message());
  }
  return 0;
}
