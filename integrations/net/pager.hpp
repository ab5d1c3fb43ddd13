// Reads a list that a service hands out in pages: fetch a page, follow its
// next-page token, until a page has none. The result is the complete list or
// an error; what was read before a failure is returned only inside the error,
// marked as partial.
//
//   auto orders = net::collect_pages<Order, FetchError>(
//       [&](const std::optional<std::string>& token) -> std::expected<net::Page<Order>, FetchError>
//       {
//         return fetch_orders_page(token);      // each page retried on its own
//       },
//       {.max_pages = 200});
//   if (!orders) log(orders.error().reason, orders.error().partial_items.size());
//
// Edge cases:
//   - The first call gets no token; every later call gets the token of the
//     page before. An empty token ("") counts as "no next page".
//   - A page may be empty and still have a next token.
//   - A token that was already followed once (a loop in the service's
//     paging) stops with RepeatedToken rather than reading pages forever.
//   - More than max_pages pages stops with TooManyPages: a list that long is
//     reported as an error, never cut short silently.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace integrations::net {

template <typename Item>
struct Page {
  std::vector<Item> items{};
  std::optional<std::string> next{};
};

struct PagerLimits {
  std::size_t max_pages = 1000;
};

enum class PagerStop { PageFailed, TooManyPages, RepeatedToken };

inline std::string_view pager_stop_name(PagerStop stop) noexcept {
  switch (stop) {
    case PagerStop::PageFailed:
      return "page_failed";
    case PagerStop::TooManyPages:
      return "too_many_pages";
    case PagerStop::RepeatedToken:
      return "repeated_token";
  }
  return "page_failed";
}

inline std::ostream& operator<<(std::ostream& out, PagerStop stop) {
  return out << pager_stop_name(stop);
}

template <typename Item, typename Error>
struct PagerError {
  PagerStop reason = PagerStop::PageFailed;
  // The failed page's error (PageFailed only).
  std::optional<Error> page_error{};
  // The items of the pages read before the stop: a partial list, never the
  // whole one.
  std::vector<Item> partial_items{};
  std::size_t pages_read = 0;

  friend bool operator==(const PagerError&, const PagerError&) = default;
  friend std::ostream& operator<<(std::ostream& out, const PagerError& error) {
    out << "PagerError{" << error.reason << ", pages_read: " << error.pages_read
        << ", partial_items: " << error.partial_items.size();
    if (error.page_error) out << ", page_error: " << *error.page_error;
    return out << '}';
  }
};

// The streaming form: each page's items are handed to `consume` as the page
// arrives and are not kept, so memory stays with what the caller keeps. The
// result counts the pages and items handed over; an error means the items
// handed over so far are only part of the list (its partial_items stay
// empty: they were the caller's already).
//
//   auto read = net::for_each_page<Order, FetchError>(fetch, [&](std::vector<Order>&& page) {
//     for (auto& order : page) write(order);
//   });
//   if (!read) discard_what_was_written();
struct PagerSummary {
  std::size_t pages = 0;
  std::size_t items = 0;

  friend bool operator==(const PagerSummary&, const PagerSummary&) = default;
};

template <typename Item, typename Error, typename Fetch, typename Consume>
[[nodiscard]] std::expected<PagerSummary, PagerError<Item, Error>> for_each_page(
    Fetch&& fetch, Consume&& consume, PagerLimits limits = {}) {
  PagerSummary summary;
  std::optional<std::string> token;
  std::set<std::string> followed;
  for (;; ++summary.pages) {
    if (summary.pages == limits.max_pages) {
      return std::unexpected(
          PagerError<Item, Error>{PagerStop::TooManyPages, std::nullopt, {}, summary.pages});
    }
    std::expected<Page<Item>, Error> page = fetch(std::as_const(token));
    if (!page) {
      return std::unexpected(PagerError<Item, Error>{
          PagerStop::PageFailed, std::move(page.error()), {}, summary.pages});
    }
    summary.items += page->items.size();
    consume(std::move(page->items));
    if (!page->next || page->next->empty()) {
      ++summary.pages;
      return summary;
    }
    if (!followed.insert(*page->next).second) {
      return std::unexpected(
          PagerError<Item, Error>{PagerStop::RepeatedToken, std::nullopt, {}, summary.pages + 1});
    }
    token = std::move(page->next);
  }
}

template <typename Item, typename Error, typename Fetch>
[[nodiscard]] std::expected<std::vector<Item>, PagerError<Item, Error>> collect_pages(
    Fetch&& fetch, PagerLimits limits = {}) {
  std::vector<Item> items;
  auto read = for_each_page<Item, Error>(
      std::forward<Fetch>(fetch),
      [&items](std::vector<Item>&& page) {
        for (auto& item : page) items.push_back(std::move(item));
      },
      limits);
  if (!read) {
    read.error().partial_items = std::move(items);
    return std::unexpected(std::move(read.error()));
  }
  return items;
}

}  // namespace integrations::net
