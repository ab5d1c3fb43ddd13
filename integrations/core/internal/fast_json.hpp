// The reader of received JSON text: reads a whole text without building a
// document of allocated nodes, and hands the caller's reading code a view of
// its values under the same access rules as json_access.
//
// Readers that turn a text into records are written once, as a generic
// callable, and run on whichever view the reading gives them. There are two
// ways of reading, each with its own view:
//
//   - read() lays the text out on a tape first, and gives a fast_json::Value:
//     values may be looked up by key or pointer, in any order, as often as
//     the reading code likes.
//
//       auto ids = fast_json::read(
//           text,
//           [](auto root) {
//             std::vector<std::string> found;
//             if (auto list = json_access::array(json_access::member(root, "items"))) {
//               for (auto&& item : *list) {
//                 if (auto id = json_access::owned_text(json_access::member(item, "id")))
//                   found.push_back(std::move(*id));
//               }
//             }
//             return found;
//           },
//           [](std::string error) -> std::vector<std::string> { ... });
//
//   - read_in_order() builds no tape: it reads the text once, front to back,
//     while the reading code walks it, and gives a fast_json::Cursor. The
//     reading code goes through each object's members and each array's
//     elements in the order of the text (for_each_member, for_each_element)
//     and reads each value at most once, when it comes; whatever it leaves is
//     read and checked all the same. It keeps about a third of the memory of
//     the tape (a 32-bit position per token, no tape, strings left where they
//     are unless they hold escapes), and walking each record's members once
//     is also what the records readers of long listings want.
//
//       auto ids = fast_json::read_in_order(
//           text,
//           [](auto root) {
//             std::vector<std::string> found;
//             json_access::for_each_member(root, [&](std::string_view key, auto value) {
//               if (key != "items") return;
//               found.clear();  // the last of duplicate keys wins
//               json_access::for_each_element(value, [&](auto item) { ... });
//             });
//             return found;
//           },
//           [](std::string error) -> std::vector<std::string> { ... });
//
// How a text is read:
//   - The text is checked whole (UTF-8, structure, numbers, escapes). Both
//     ways find the text's tokens with simdjson's first stage, in a few large
//     buffers that reads reuse. A text given as a std::string with room after
//     it (json_access::ReceivedText) is read where it is; any other is copied
//     into a reused buffer first.
//   - Some texts are refused by the fast reader but are JSON to json_access
//     (integers beyond 64 bits, which json_access keeps as floating point; a
//     byte order mark before the value), and a text that is not JSON needs
//     the error json_access::parse describes, with its line and column. Every
//     text the fast reader refuses is therefore read again with
//     json_access::parse; the reading code then gets a `const Json*`, or
//     on_error gets the description. So is a text that reading code given a
//     Cursor has read out of order (the pass cannot go back): the result is
//     still right, only slower.
//   So every text gives what json_access::parse and the same reading code on
// its document give: the same values, the same refusals, the same messages.
//
// Access rules on a Value and a Cursor, as on a document (see json_access.hpp):
//   - member() of a key that occurs more than once gives its last value.
//   - An object's members come in the order of the text, duplicates
//     included; a reader that keeps the last of several must assign in
//     order (the document's own order is by key, without duplicates).
//   - Integers are exact: 1 is an integer, 1.0 and 1e0 are not.
//   - Nesting beyond json_access::MAX_DEPTH is refused.
//
// A Value, a Cursor and the texts read through them are valid only while the
// reading code runs: the buffers belong to the read.
//
// Memory kept between reads: the pool keeps up to KEPT_SETS sets of buffers
// of each kind while what their reads have touched stays within KEPT_BYTES
// in all; a set that would pass the bound is freed when its read ends, so a
// process that once read a long listing does not keep its buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "integrations/core/json_access.hpp"

#ifndef INTEGRATIONS_NO_FAST_READER
#include <simdjson.h>
#endif

// The steps of a pass run for every token of a text; the compiler is asked
// to inline them into the reading code.
#if defined(__GNUC__) || defined(__clang__)
#define INTEGRATIONS_PASS_STEP [[gnu::always_inline]] inline
#else
#define INTEGRATIONS_PASS_STEP inline
#endif

namespace integrations::core::fast_json {

using Json = json_access::Json;

#ifndef INTEGRATIONS_NO_FAST_READER

// The value of `element` as T, which the caller has checked to be its kind.
template <typename T>
[[nodiscard]] T tape_as(simdjson::dom::element element) noexcept {
  T value{};
  [[maybe_unused]] const auto error = element.get(value);
  return value;
}

// One value on the tape, or absent. Cheap to copy.
class Value {
 public:
  Value() noexcept = default;
  explicit Value(simdjson::dom::element element) noexcept : element_(element), present_(true) {}

  [[nodiscard]] bool present() const noexcept { return present_; }
  [[nodiscard]] simdjson::dom::element element() const noexcept { return element_; }
  [[nodiscard]] simdjson::dom::element_type type() const noexcept { return element_.type(); }

 private:
  simdjson::dom::element element_{};
  bool present_ = false;
};

// The values of an array, in order.
class Elements {
 public:
  class iterator {
   public:
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(simdjson::dom::array::iterator at) : at_(at) {}
    Value operator*() const { return Value(*at_); }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const iterator& other) const { return at_ == other.at_; }

   private:
    simdjson::dom::array::iterator at_{};
  };

  explicit Elements(simdjson::dom::array array) noexcept : array_(array) {}
  [[nodiscard]] iterator begin() const noexcept { return iterator(array_.begin()); }
  [[nodiscard]] iterator end() const noexcept { return iterator(array_.end()); }
  [[nodiscard]] std::size_t size() const noexcept { return array_.size(); }
  [[nodiscard]] bool empty() const noexcept { return begin() == end(); }

 private:
  simdjson::dom::array array_;
};

// One member of an object: its key (unescaped) and its value.
struct Member {
  std::string_view first;
  Value second;
};

// The members of an object, in the order of the text.
class Members {
 public:
  class iterator {
   public:
    using value_type = Member;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(simdjson::dom::object::iterator at) : at_(at) {}
    Member operator*() const { return {at_.key(), Value(at_.value())}; }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const iterator& other) const { return at_ == other.at_; }

   private:
    simdjson::dom::object::iterator at_{};
  };

  explicit Members(simdjson::dom::object object) noexcept : object_(object) {}
  [[nodiscard]] iterator begin() const noexcept { return iterator(object_.begin()); }
  [[nodiscard]] iterator end() const noexcept { return iterator(object_.end()); }

 private:
  simdjson::dom::object object_;
};

// How much the pool keeps between reads (see above). 8 MiB holds the
// buffers of the common pages of every service at once (a Shopify listing
// page of 250 orders, about 1.7 MB of text, touches about 1.3 MB of them when
// read in order; a GitHub items page of 100 items about 0.6 MB on the tape)
// while a long-running process keeps no more than a few pages' worth after
// reading a text of any size.
inline constexpr std::size_t KEPT_BYTES = std::size_t{8} << 20;

// The tape of one text, read by the constructor. Sets of buffers are reused:
// fresh buffers cost a page fault for every page the reader touches, several
// times the reading itself for a large text. A read takes an idle set from
// the process's pool (or makes one) and gives it back when done. (A pool
// rather than a set per thread: the destructors of thread-local objects are
// not run reliably at every thread's end on every platform, and a pool bounds
// what is kept however many threads read.)
class Tape {
 public:
  // The most sets of buffers the pool keeps of each kind.
  static constexpr std::size_t KEPT_SETS = 4;

  explicit Tape(json_access::ReceivedText text) noexcept;
  ~Tape();
  Tape(const Tape&) = delete;
  Tape& operator=(const Tape&) = delete;

  // The root, or nullopt when the text has to be read by json_access::parse.
  [[nodiscard]] std::optional<Value> root() const noexcept { return root_; }

 private:
  std::unique_ptr<simdjson::dom::parser> parser_;
  std::size_t held_ = 0;  // what reads on parser_ have touched, at most
  std::optional<Value> root_;
};

class Pass;
namespace detail {
struct PassBuffers;
}  // namespace detail

// One value of a text being read in order (see read_in_order), or absent.
// Cheap to copy; every copy names the same place in the text.
class Cursor {
 public:
  Cursor() noexcept = default;
  Cursor(Pass* pass, std::uint32_t at) noexcept : pass_(pass), at_(at) {}

  [[nodiscard]] bool present() const noexcept { return pass_ != nullptr; }
  [[nodiscard]] Pass* pass() const noexcept { return pass_; }
  // The value's token among the text's tokens.
  [[nodiscard]] std::uint32_t at() const noexcept { return at_; }

 private:
  Pass* pass_ = nullptr;
  std::uint32_t at_ = 0;
};

// A number as read from the text: an integer of 64 bits (unsigned when not
// negative) or a double. A pass refuses a longer integer and a number beyond
// a double's range, which the document path then reads.
struct Number {
  enum class Kind : std::uint8_t { Unsigned, Signed, Floating };
  Kind kind = Kind::Unsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double floating_value = 0;
};

// One reading of a text in order: the positions of its tokens (simdjson's
// first stage, which also checks UTF-8 and that strings close without raw
// control characters), and how far the reading has come. The reading code
// moves it on through the functions of json_access below; a value read out
// of order, or a fault in the text, stops it (failed()), and read_in_order
// then reads the text on the document path instead.
//
// Tokens are found a window of about WINDOW bytes at a time, each window
// ending where a token starts outside any string, so that a pass keeps the
// positions of one window's tokens (4 bytes each), not of the whole text's:
// its buffers stay small enough for the pool to keep, whatever the text.
//
// Not for callers: the functions here are the steps json_access's functions
// on a Cursor are made of.
class Pass {
 public:
  static constexpr std::size_t WINDOW = std::size_t{1} << 20;

  explicit Pass(json_access::ReceivedText text) noexcept;
  ~Pass();
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;

  // The text's value, or nullopt when its tokens could not be found (the
  // text is not JSON, or no buffers could be had).
  [[nodiscard]] std::optional<Cursor> root() noexcept {
    if (failed_) return std::nullopt;
    return Cursor(this, 0);
  }
  // Reads what the reading code left of the root value and checks that
  // nothing follows it: true when the whole text was read without fault.
  [[nodiscard]] bool finish() noexcept;
  [[nodiscard]] bool failed() const noexcept { return failed_; }

  // The first byte of `value` when it is the next value to be read; 0 when
  // the pass has failed or `value` is not next (which fails the pass: it
  // cannot go back).
  [[nodiscard]] INTEGRATIONS_PASS_STEP char lead(Cursor value) noexcept {
    if (failed_) return '\0';
    if (value.at() != next_) return fail();
    return byte_at(next_);
  }

  // Opens the container `value` when its first byte is `open` ('{' or '[').
  [[nodiscard]] INTEGRATIONS_PASS_STEP bool enter(Cursor value, char open) noexcept {
    if (lead(value) != open) return false;
    if (++depth_ > json_access::MAX_DEPTH) return fail();
    ++next_;
    return true;
  }
  // Right after enter(): closes an empty container.
  [[nodiscard]] INTEGRATIONS_PASS_STEP bool closes_at_once(char close) noexcept {
    if (byte_at(next_) != close) return false;
    ++next_;
    --depth_;
    return true;
  }
  // After a member or an element: moves past the comma before the next one
  // (true), or past the container's end (false).
  [[nodiscard]] INTEGRATIONS_PASS_STEP bool more(char close) noexcept {
    if (failed_) return false;
    const char separator = byte_at(next_);
    if (separator == ',') {
      ++next_;
      return true;
    }
    if (separator != close) return fail();
    ++next_;
    --depth_;
    return false;
  }
  // The key of the next member, and past the colon after it.
  [[nodiscard]] INTEGRATIONS_PASS_STEP bool key(std::string_view& key) noexcept {
    if (byte_at(next_ + 1) != ':' || byte_at(next_) != '"') return fail();
    if (!string_at(next_, key)) return false;
    next_ += 2;
    return true;
  }
  // The value the next token starts (after key(), the member's value).
  [[nodiscard]] Cursor here() noexcept { return Cursor(this, next_); }
  // After the reading code saw a member's or an element's value: reads and
  // checks it when it was left unread.
  INTEGRATIONS_PASS_STEP void pass_over(Cursor value) noexcept {
    if (failed_ || next_ != value.at()) return;
    if (skip_scalar(byte_at(next_))) {
      ++next_;
    } else if (!failed_) {
      skip_value();
    }
  }

  // A string value (next to be read), unescaped; nullopt, unread, for any
  // other kind.
  [[nodiscard]] INTEGRATIONS_PASS_STEP std::optional<std::string_view> take_string(
      Cursor value) noexcept {
    if (lead(value) != '"') return std::nullopt;
    std::string_view content;
    if (!string_at(next_, content)) return std::nullopt;
    ++next_;
    return content;
  }
  // A number value; nullopt, unread, for any other kind (and on a fault).
  [[nodiscard]] std::optional<Number> take_number(Cursor value) noexcept;
  // true or false; nullopt, unread, for any other kind.
  [[nodiscard]] std::optional<bool> take_boolean(Cursor value) noexcept;
  // Whether the value is null (then read).
  [[nodiscard]] bool take_null(Cursor value) noexcept;

 private:
  // The first byte of token `token`, finding the next window's tokens when
  // it lies beyond this window's; 0 past the last token.
  [[nodiscard]] INTEGRATIONS_PASS_STEP char byte_at(std::uint32_t token) noexcept {
    if (token - base_ < count_) [[likely]] {
      return window_[index_[token - base_]];
    }
    return byte_beyond(token);
  }
  [[nodiscard]] char byte_beyond(std::uint32_t token) noexcept;
  // Where token `token` (of this window) starts, and where the token after
  // it starts (the window's end for its last token), within the window.
  [[nodiscard]] std::size_t start_of(std::uint32_t token) const noexcept {
    return index_[token - base_];
  }
  [[nodiscard]] std::size_t end_of(std::uint32_t token) const noexcept {
    const std::uint32_t local = token - base_;
    return local + 1 < count_ ? index_[local + 1] : window_length_;
  }
  bool fail() noexcept {
    failed_ = true;
    return false;
  }
  // Whether the window's bytes [start, end) hold a backslash, moving the
  // search for the next one on when it does not know.
  [[nodiscard]] INTEGRATIONS_PASS_STEP bool has_escape(std::size_t start, std::size_t end) noexcept {
    if (next_backslash_ < start) find_backslash(start);
    return next_backslash_ < end;
  }
  // The content of the string at `token`: where it stands in the text when
  // it holds no escape, else unescaped into the pass's own buffer.
  [[nodiscard]] INTEGRATIONS_PASS_STEP bool string_at(std::uint32_t token,
                                                     std::string_view& content) noexcept {
    const std::size_t start = start_of(token);
    const std::size_t end = end_of(token);
    if (has_escape(start, end)) return unescape(start, end, content);
    // Stage 1 made the string close before the next token; only white space
    // stands between its closing quotation mark and that token.
    std::size_t close = end - 1;
    while (window_[close] != '"') --close;
    content = std::string_view(window_ + start + 1, close - start - 1);
    return true;
  }
  // Checks the scalar at the next token, whose first byte is `lead`: true
  // when it is one and sound, false for a container or on a fault (which
  // fails the pass).
  [[nodiscard]] INTEGRATIONS_PASS_STEP bool skip_scalar(char lead) noexcept {
    switch (lead) {
      case '"': {
        const std::size_t start = start_of(next_);
        const std::size_t end = end_of(next_);
        if (!has_escape(start, end)) return true;
        std::string_view ignored;
        return unescape(start, end, ignored);
      }
      case '{':
      case '[':
        return false;
      case 'n':
        return literal_at(next_, "null") || fail();
      case 't':
        return literal_at(next_, "true") || fail();
      case 'f':
        return literal_at(next_, "false") || fail();
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        // The usual number: an integer of fewer digits than any that could
        // pass 64 bits, right before the next token.
        const char* const first = window_ + start_of(next_);
        const char* const last = window_ + end_of(next_);
        const char* at = first + 1;
        while (at < last && *at >= '0' && *at <= '9') ++at;
        if (at == last && last - first < 19) return true;
        return number_at(next_, nullptr) || fail();
      }
      case '-':
      case '0':
        return number_at(next_, nullptr) || fail();
      default:
        return fail();
    }
  }
  // Whether the token is `literal` and white space after it.
  [[nodiscard]] INTEGRATIONS_PASS_STEP bool literal_at(std::uint32_t token,
                                                      std::string_view literal) const noexcept {
    const std::size_t start = start_of(token);
    const std::size_t end = end_of(token);
    if (end - start < literal.size() ||
        std::memcmp(window_ + start, literal.data(), literal.size()) != 0) {
      return false;
    }
    for (std::size_t at = start + literal.size(); at < end; ++at) {
      const char byte = window_[at];
      if (byte != ' ' && byte != '\t' && byte != '\n' && byte != '\r') return false;
    }
    return true;
  }
  [[nodiscard]] bool reach(std::uint32_t token) noexcept;
  [[nodiscard]] bool next_window(std::uint32_t needed) noexcept;
  void find_backslash(std::size_t from) noexcept;
  [[nodiscard]] bool unescape(std::size_t start, std::size_t end, std::string_view& content) noexcept;
  // Checks the number at `token` and, given `number`, reads it into it; a
  // number the pass cannot hold exactly is a fault.
  [[nodiscard]] bool number_at(std::uint32_t token, Number* number) noexcept;
  // Reads the next value whole, checking it as the tape reader would.
  void skip_value() noexcept;
  // In skip_value(): a member's key and the colon after it.
  [[nodiscard]] INTEGRATIONS_PASS_STEP bool skip_key() noexcept {
    if (byte_at(next_ + 1) != ':' || byte_at(next_) != '"' || !skip_scalar('"')) return fail();
    next_ += 2;
    return true;
  }

  std::unique_ptr<detail::PassBuffers> buffers_;
  std::size_t held_ = 0;  // what reads on buffers_ have touched, at most
  const char* text_ = nullptr;
  std::size_t length_ = 0;
  bool room_after_ = false;
  // The window: where it starts in the text, its bytes (the text's, or a
  // copy with room after it), how long it is, and its tokens' positions.
  std::size_t window_start_ = 0;
  const char* window_ = nullptr;
  std::size_t window_length_ = 0;
  const std::uint32_t* index_ = nullptr;
  std::uint32_t count_ = 0;               // tokens in the window
  std::uint32_t base_ = 0;                // the number of its first token
  std::uint32_t next_ = 0;                // the next token to be read
  std::size_t depth_ = 0;                 // containers open
  std::size_t next_backslash_ = 0;        // in the window, at or after the last string seen
  std::uint8_t* unescaped_ = nullptr;     // where the next unescaped string goes
  std::size_t window_size_ = WINDOW;      // the bytes a window is cut at, about
  std::size_t most_tokens_ = 0;           // the most a window had, for held_
  bool copied_ = false;                   // whether a window was copied
  bool failed_ = false;
};

// Whether read() and read_in_order() take their fast paths. Tests and the
// differential fuzz target turn it off, on their own thread, to compare them
// with the document path on one input.
[[nodiscard]] bool tape_enabled() noexcept;
class DocumentPathOnly {
 public:
  DocumentPathOnly() noexcept;
  ~DocumentPathOnly();
  DocumentPathOnly(const DocumentPathOnly&) = delete;
  DocumentPathOnly& operator=(const DocumentPathOnly&) = delete;

 private:
  bool was_enabled_;
};

// Makes passes of the calling thread find tokens in windows of about `bytes`
// bytes instead of Pass::WINDOW, so that tests and the fuzz target cut small
// texts into many windows.
class NarrowWindows {
 public:
  explicit NarrowWindows(std::size_t bytes) noexcept;
  ~NarrowWindows();
  NarrowWindows(const NarrowWindows&) = delete;
  NarrowWindows& operator=(const NarrowWindows&) = delete;

 private:
  std::size_t was_;
};

// How many reads of the calling thread took each path: for tests and
// benchmarks, which check that a text was read the way they expect.
struct PathsTaken {
  std::size_t tape = 0;
  std::size_t in_order = 0;
  std::size_t document = 0;
};
[[nodiscard]] PathsTaken paths_taken() noexcept;

// What the pool keeps between reads: idle sets of buffers, and what their
// reads touched of them at most (at most KEPT_BYTES).
struct KeptBuffers {
  std::size_t sets = 0;
  std::size_t bytes = 0;
};
[[nodiscard]] KeptBuffers kept_buffers() noexcept;
namespace detail {
void count_path(std::size_t PathsTaken::* path) noexcept;
}  // namespace detail

#endif  // INTEGRATIONS_NO_FAST_READER

// Reads `text` and gives what `reader` makes of its root, or what `on_error`
// makes of json_access::parse's description of the fault. `reader` is called
// once, with a Value or with a `const Json*` (see above), and must give the
// same type for both.
template <typename Reader, typename OnError>
auto read(json_access::ReceivedText text, Reader&& reader, OnError&& on_error)
    -> std::invoke_result_t<Reader&, const Json*> {
#ifndef INTEGRATIONS_NO_FAST_READER
  static_assert(std::is_same_v<std::invoke_result_t<Reader&, Value>,
                               std::invoke_result_t<Reader&, const Json*>>,
                "the reader must give the same type for both views");
  if (tape_enabled()) {
    const Tape tape(text);
    if (const auto root = tape.root()) {
      detail::count_path(&PathsTaken::tape);
      return reader(*root);
    }
  }
  detail::count_path(&PathsTaken::document);
#endif
  auto document = json_access::parse(text.bytes());
  if (!document) return on_error(std::move(document.error()));
  return reader(static_cast<const Json*>(&*document));
}

// Reads `text` in order and gives what `reader` makes of its root, or what
// `on_error` makes of json_access::parse's description of the fault.
// `reader` is called with a Cursor, and when the text is refused on the way
// with a `const Json*`; it must give the same type for both, and reads a
// Cursor only through for_each_member, for_each_element and the value
// functions of json_access. It runs while the pass still checks the text: a
// fault further on drops what it made of the Cursor, so it must do nothing
// but make its result (no output, no calls to other parts of the program).
template <typename Reader, typename OnError>
auto read_in_order(json_access::ReceivedText text, Reader&& reader, OnError&& on_error)
    -> std::invoke_result_t<Reader&, const Json*> {
#ifndef INTEGRATIONS_NO_FAST_READER
  static_assert(std::is_same_v<std::invoke_result_t<Reader&, Cursor>,
                               std::invoke_result_t<Reader&, const Json*>>,
                "the reader must give the same type for both views");
  if (tape_enabled()) {
    Pass pass(text);
    if (const auto root = pass.root()) {
      auto result = reader(*root);
      if (pass.finish()) {
        detail::count_path(&PathsTaken::in_order);
        return result;
      }
    }
  }
  detail::count_path(&PathsTaken::document);
#endif
  auto document = json_access::parse(text.bytes());
  if (!document) return on_error(std::move(document.error()));
  return reader(static_cast<const Json*>(&*document));
}

}  // namespace integrations::core::fast_json

// What reading code written for several views needs beside the access rules:
// the view of an element it iterates over, whether a lookup found a value,
// and the kind of a value that may be absent.
namespace integrations::core::json_access {
[[nodiscard]] inline const Json* view_of(const Json& value) noexcept { return &value; }
[[nodiscard]] inline const Json* view_of(const Json* value) noexcept { return value; }
[[nodiscard]] inline bool is_present(const Json* value) noexcept { return value != nullptr; }
[[nodiscard]] inline std::string_view kind_name(const Json* value) noexcept {
  return value == nullptr ? "discarded" : kind_name(*value);
}
#ifndef INTEGRATIONS_NO_FAST_READER
[[nodiscard]] inline fast_json::Value view_of(fast_json::Value value) noexcept { return value; }
[[nodiscard]] inline bool is_present(fast_json::Value value) noexcept { return value.present(); }
[[nodiscard]] inline fast_json::Cursor view_of(fast_json::Cursor value) noexcept { return value; }
[[nodiscard]] inline bool is_present(fast_json::Cursor value) noexcept { return value.present(); }
#endif
}  // namespace integrations::core::json_access

#ifndef INTEGRATIONS_NO_FAST_READER

// The access rules of json_access, for values on a tape.
namespace integrations::core::json_access {

[[nodiscard]] fast_json::Value member(fast_json::Value value, std::string_view key) noexcept;
[[nodiscard]] fast_json::Value at_pointer(fast_json::Value value,
                                          std::string_view pointer) noexcept;
[[nodiscard]] std::optional<std::string_view> text(fast_json::Value value) noexcept;
[[nodiscard]] std::optional<fast_json::Elements> array(fast_json::Value value) noexcept;
[[nodiscard]] std::optional<fast_json::Members> object(fast_json::Value value) noexcept;
[[nodiscard]] std::optional<bool> boolean(fast_json::Value value) noexcept;
[[nodiscard]] bool is_null(fast_json::Value value) noexcept;
[[nodiscard]] std::string_view kind_name(fast_json::Value value) noexcept;

[[nodiscard]] inline std::optional<std::string> owned_text(fast_json::Value value) {
  auto borrowed = text(value);
  if (!borrowed) return std::nullopt;
  return std::string(*borrowed);
}

// The document json_access::parse would give for the text of `value`
// (non-negative integers unsigned, negative ones signed, the last of
// duplicate keys). Nesting is bounded by the tape reader, so this recurses
// at most json_access::MAX_DEPTH levels.
[[nodiscard]] Json to_document(fast_json::Value value);

namespace detail {
// The integer on the tape as a signed or an unsigned 64-bit number.
struct TapeInteger {
  bool is_unsigned;
  std::int64_t signed_value;
  std::uint64_t unsigned_value;
};
[[nodiscard]] inline std::optional<TapeInteger> tape_integer(fast_json::Value value) noexcept {
  if (!value.present()) return std::nullopt;
  const auto element = value.element();
  switch (element.type()) {
    case simdjson::dom::element_type::INT64:
      return TapeInteger{false, fast_json::tape_as<std::int64_t>(element), 0};
    case simdjson::dom::element_type::UINT64:
      return TapeInteger{true, 0, fast_json::tape_as<std::uint64_t>(element)};
    default:
      return std::nullopt;
  }
}
}  // namespace detail

namespace detail {
template <std::integral T>
[[nodiscard]] std::optional<T> integer_of(const std::optional<TapeInteger>& number) noexcept {
  if (!number) return std::nullopt;
  if (number->is_unsigned) {
    if (number->unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return std::nullopt;
    }
    return static_cast<T>(number->unsigned_value);
  }
  const std::int64_t signed_value = number->signed_value;
  if constexpr (std::is_unsigned_v<T>) {
    if (signed_value < 0) return std::nullopt;
    if (static_cast<std::uint64_t>(signed_value) > std::numeric_limits<T>::max()) return std::nullopt;
  } else {
    if (signed_value < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        signed_value > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
      return std::nullopt;
    }
  }
  return static_cast<T>(signed_value);
}

template <std::integral T>
[[nodiscard]] std::optional<T> clamped_integer_of(const std::optional<TapeInteger>& number) noexcept {
  if (!number) return std::nullopt;
  if (auto exact = integer_of<T>(number)) return exact;
  if (number->is_unsigned) return std::numeric_limits<T>::max();
  return number->signed_value < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
}
}  // namespace detail

template <std::integral T>
[[nodiscard]] std::optional<T> integer(fast_json::Value value) noexcept {
  return detail::integer_of<T>(detail::tape_integer(value));
}

template <std::integral T>
[[nodiscard]] std::optional<T> clamped_integer(fast_json::Value value) noexcept {
  return detail::clamped_integer_of<T>(detail::tape_integer(value));
}

// The same rules for a value read in order. Each of these reads the value
// when it is of the kind asked for (a number, for the integer functions, even
// one that does not fit) and leaves it unread otherwise; kind_name() only
// looks.
[[nodiscard]] inline std::optional<std::string_view> text(fast_json::Cursor value) noexcept {
  if (!value.present()) return std::nullopt;
  return value.pass()->take_string(value);
}
[[nodiscard]] inline std::optional<std::string> owned_text(fast_json::Cursor value) {
  auto borrowed = text(value);
  if (!borrowed) return std::nullopt;
  return std::string(*borrowed);
}
[[nodiscard]] inline std::optional<bool> boolean(fast_json::Cursor value) noexcept {
  if (!value.present()) return std::nullopt;
  return value.pass()->take_boolean(value);
}
[[nodiscard]] inline bool is_null(fast_json::Cursor value) noexcept {
  return value.present() && value.pass()->take_null(value);
}
[[nodiscard]] std::string_view kind_name(fast_json::Cursor value) noexcept;
// Reads the value whole (see to_document of a Value).
[[nodiscard]] Json to_document(fast_json::Cursor value);

namespace detail {
[[nodiscard]] std::optional<TapeInteger> cursor_integer(fast_json::Cursor value) noexcept;
}  // namespace detail

template <std::integral T>
[[nodiscard]] std::optional<T> integer(fast_json::Cursor value) noexcept {
  return detail::integer_of<T>(detail::cursor_integer(value));
}

template <std::integral T>
[[nodiscard]] std::optional<T> clamped_integer(fast_json::Cursor value) noexcept {
  return detail::clamped_integer_of<T>(detail::cursor_integer(value));
}

}  // namespace integrations::core::json_access

#endif  // INTEGRATIONS_NO_FAST_READER

// Walking a value's members or elements once, in the order of the text: how
// reading code given a Cursor goes through containers; the same code runs on
// the other views. `visit` is called with the key and the value of each
// member (a document's members come once each, ordered by key), or with each
// element. When it returns bool, false stops the calls (on a Cursor the rest
// of the text is still read and checked). Each gives whether the value was
// an object (an array); nothing is called otherwise.
namespace integrations::core::json_access {
namespace detail {
template <typename Visit, typename... Arguments>
bool call_and_go_on(Visit& visit, Arguments&&... arguments) {
  if constexpr (std::is_void_v<std::invoke_result_t<Visit&, Arguments...>>) {
    visit(std::forward<Arguments>(arguments)...);
    return true;
  } else {
    return static_cast<bool>(visit(std::forward<Arguments>(arguments)...));
  }
}
}  // namespace detail

// Whether a member's `key` is `word`: a test of equality alone, which the
// compiler makes without calling memcmp.
template <std::size_t N>
[[nodiscard]] bool key_is(std::string_view key, const char (&word)[N]) noexcept {
  return key.size() == N - 1 && std::memcmp(key.data(), word, N - 1) == 0;
}

template <typename Visit>
bool for_each_member(const Json* value, Visit&& visit) {
  const auto* const members = object(value);
  if (members == nullptr) return false;
  for (const auto& [key, member_value] : *members) {
    if (!detail::call_and_go_on(visit, std::string_view(key), &member_value)) break;
  }
  return true;
}

template <typename Visit>
bool for_each_element(const Json* value, Visit&& visit) {
  const auto* const elements = array(value);
  if (elements == nullptr) return false;
  for (const auto& element : *elements) {
    if (!detail::call_and_go_on(visit, &element)) break;
  }
  return true;
}

#ifndef INTEGRATIONS_NO_FAST_READER
template <typename Visit>
bool for_each_member(fast_json::Value value, Visit&& visit) {
  const auto members = object(value);
  if (!members) return false;
  for (const auto& [key, member_value] : *members) {
    if (!detail::call_and_go_on(visit, key, member_value)) break;
  }
  return true;
}

template <typename Visit>
bool for_each_element(fast_json::Value value, Visit&& visit) {
  const auto elements = array(value);
  if (!elements) return false;
  for (const auto element : *elements) {
    if (!detail::call_and_go_on(visit, element)) break;
  }
  return true;
}

template <typename Visit>
bool for_each_member(fast_json::Cursor value, Visit&& visit) {
  fast_json::Pass* const pass = value.pass();
  if (pass == nullptr || !pass->enter(value, '{')) return false;
  if (pass->closes_at_once('}')) return true;
  bool going_on = true;
  do {
    std::string_view key;
    if (!pass->key(key)) break;
    const fast_json::Cursor member_value = pass->here();
    if (going_on) going_on = detail::call_and_go_on(visit, key, member_value);
    pass->pass_over(member_value);
  } while (pass->more('}'));
  return true;
}

template <typename Visit>
bool for_each_element(fast_json::Cursor value, Visit&& visit) {
  fast_json::Pass* const pass = value.pass();
  if (pass == nullptr || !pass->enter(value, '[')) return false;
  if (pass->closes_at_once(']')) return true;
  bool going_on = true;
  do {
    const fast_json::Cursor element = pass->here();
    if (going_on) going_on = detail::call_and_go_on(visit, element);
    pass->pass_over(element);
  } while (pass->more(']'));
  return true;
}
#endif  // INTEGRATIONS_NO_FAST_READER

}  // namespace integrations::core::json_access
