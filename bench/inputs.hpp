// Answers of the size the services really send, generated from a seed so that
// every run measures the same bytes and nothing is downloaded.
//
//   const auto page = bench::items_page(1, 0, 100, true);   // 100 board items
//   const auto orders = bench::orders_listing(2, 250);        // one full REST page
//
// Every generator is a pure function of its arguments. Members appear in the
// order the services write them and the texts are compact JSON, as the
// services send them (issue bodies are the indented form this library writes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// A project-items page of `count` items starting at board position `first`,
// about a dozen field values each (texts, single selects with colours, URLs,
// and the empty nodes the query gives for field kinds it does not select).
[[nodiscard]] std::string items_page(std::uint64_t seed, int first, int count, bool has_next);
// A fields answer of `count` fields; the last one is named "Vision Rx - OS".
[[nodiscard]] std::string fields_answer(std::uint64_t seed, int count);
// The answer of an add-draft-issue mutation.
[[nodiscard]] std::string add_item_answer(std::uint64_t seed);

// An order listing of `count` orders with the members a REST order carries.
// About a third of the orders carry the tag "fen-fold".
[[nodiscard]] std::string orders_listing(std::uint64_t seed, int count);
// A fulfilment listing of `count` fulfilments with line items.
[[nodiscard]] std::string fulfillments_listing(std::uint64_t seed, int count);
// A Link header of a middle page (previous and next entries).
[[nodiscard]] std::string link_header(std::uint64_t seed);

// A comment list of `count` comments, every other one a note of several lines.
[[nodiscard]] std::string comment_list(std::uint64_t seed, int count);
// One note comment's body of `lines` lines.
[[nodiscard]] std::string note_body(std::uint64_t seed, int lines);
// Issue bodies in the written form: a card with `products` products, a
// product, a unit.
[[nodiscard]] std::string card_body(std::uint64_t seed, int products);
[[nodiscard]] std::string product_body(std::uint64_t seed);
[[nodiscard]] std::string unit_body(std::uint64_t seed);

// A repository contents answer for an image file of about `image_bytes`
// bytes (Base64 in lines of 60 characters), and an upload answer.
[[nodiscard]] std::string contents_answer(std::uint64_t seed, int image_bytes);
[[nodiscard]] std::string upload_answer(std::uint64_t seed);

// GraphQL answers: `count` returns of 1 to 6 lines each; tracking of
// `deliveries` reverse deliveries spread over reverse fulfilment orders.
[[nodiscard]] std::string returns_answer(std::uint64_t seed, int count);
[[nodiscard]] std::string tracking_answer(std::uint64_t seed, int deliveries);

// A Discord user object, and a guild member search answer of `count` members
// whose user names are all different; the last member's name is returned in
// `last_username`.
[[nodiscard]] std::string user_object(std::uint64_t seed);
[[nodiscard]] std::string member_search_answer(std::uint64_t seed, int count,
                                               std::string& last_username);

// The 100 pages of a board of 10,000 items, chained by their cursors.
[[nodiscard]] std::vector<std::string> board_pages(std::uint64_t seed, int pages,
                                                   int items_per_page);

}  // namespace bench
