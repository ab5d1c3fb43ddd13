// Project board answers printed by `gh`: the item page, the field-id answer
// and the added-item answer, all read from the same input, and the rows of a
// page mapped to recipient records, also straight from the text.
#include "fuzz_support.hpp"
#include "integrations/core/text.hpp"
#include "integrations/github/gh_cli_client.hpp"
#include "integrations/github/project_mapping.hpp"

namespace gh = integrations::github::gh_cli_client;
namespace mapping = integrations::github::project_mapping;
namespace json = integrations::core::json_access;
using integrations::core::text::valid_utf8;

namespace {

// Every failure of these parsers names its fault in valid UTF-8: the reader's
// description for text that is not JSON, a fixed text otherwise.
void check_error(const std::string& error, bool parses) {
  FUZZ_CHECK(valid_utf8(error) == error);
  FUZZ_CHECK(error.starts_with("JSON parse error: ") != parses);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = integrations::fuzz::text_of(data, size);
  const auto document = integrations::fuzz::document_of(text);

  const auto page = gh::parse_gh_response(text);
  if (page) {
    // One row per item node, in order, and a cursor only when more pages exist.
    FUZZ_CHECK(document.has_value());
    const auto* nodes = json::array(json::at_pointer(*document, "/data/node/items/nodes"));
    FUZZ_CHECK(nodes != nullptr && nodes->size() == page->rows.size());
    const bool has_next =
        json::boolean(json::at_pointer(*document, "/data/node/items/pageInfo/hasNextPage"))
            .value_or(false);
    FUZZ_CHECK(!page->next_cursor || has_next);
    // Every row becomes a recipient or a warning.
    const auto mapped = mapping::map_rows(page->rows);
    FUZZ_CHECK(mapped.recipients.size() + mapped.warnings.size() == page->rows.size());
    // Read straight into records, the page gives the same records, warnings
    // and cursor.
    const auto direct = gh::parse_recipients_page(text);
    FUZZ_CHECK(direct.has_value());
    FUZZ_CHECK(direct->mapped == mapped);
    FUZZ_CHECK(direct->next_cursor == page->next_cursor);
  } else {
    check_error(page.error(), document.has_value());
    const auto direct = gh::parse_recipients_page(text);
    FUZZ_CHECK(!direct.has_value() && direct.error() == page.error());
  }

  for (const std::string_view field_name : {"Status", ""}) {
    const auto field_id = gh::parse_field_id_response(text, field_name);
    if (!field_id) check_error(field_id.error(), document.has_value());
  }
  const auto added = gh::parse_add_item_response(text);
  if (!added) check_error(added.error(), document.has_value());
  return 0;
}
