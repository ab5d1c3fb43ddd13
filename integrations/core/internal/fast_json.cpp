#include "integrations/core/internal/fast_json.hpp"

#include "integrations/core/internal/json_pointer.hpp"

#ifndef INTEGRATIONS_NO_FAST_READER

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <type_traits>

#include "integrations/core/internal/platform.hpp"

namespace integrations::core::fast_json {

namespace detail {
// The buffers of a pass: stage 1's token positions, and room for a text that
// has none after it and for unescaped strings, each made when first needed.
struct PassBuffers {
  std::unique_ptr<simdjson::internal::dom_parser_implementation> index;
  std::unique_ptr<std::uint8_t[]> copy;  // the last window, with room after it
  std::size_t copy_size = 0;
  std::unique_ptr<std::uint8_t[]> unescaped;
  std::size_t unescaped_size = 0;
};
}  // namespace detail

namespace {

using detail::PassBuffers;

constexpr std::size_t PADDING = simdjson::SIMDJSON_PADDING;

// JSON's white space: what stage 1 skips between tokens.
constexpr bool is_white_space(char byte) noexcept {
  return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r';
}
constexpr bool is_digit(char byte) noexcept { return byte >= '0' && byte <= '9'; }

// A parser whose tape stops at the library's nesting bound: simdjson counts
// the same containers as json_access, so a text it reads is never deeper
// than json_access::MAX_DEPTH.
std::unique_ptr<simdjson::dom::parser> new_parser(std::size_t capacity) noexcept {
  auto parser = std::unique_ptr<simdjson::dom::parser>(new (std::nothrow) simdjson::dom::parser());
  if (parser == nullptr) return nullptr;
  if (parser->allocate(capacity, json_access::MAX_DEPTH) != simdjson::SUCCESS) return nullptr;
  return parser;
}

// A set of buffers of either kind, and what the reads that used it have
// touched of it at most: the memory it keeps while it waits in the pool.
template <typename Buffers>
struct Kept {
  std::unique_ptr<Buffers> buffers;
  std::size_t held = 0;
};

// The idle sets of buffers that reads take and give back. It keeps up to
// Tape::KEPT_SETS sets of each kind while their `held` stays within
// KEPT_BYTES in all; a set given back beyond that is freed.
class Pool {
 public:
  template <typename Buffers>
  Kept<Buffers> take() noexcept {
    const std::lock_guard lock(mutex_);
    auto& shelf = shelf_of<Buffers>();
    if (shelf.count == 0) return {};
    Kept<Buffers> kept = std::move(shelf.sets[--shelf.count]);
    held_ -= kept.held;
    return kept;
  }

  template <typename Buffers>
  void give_back(Kept<Buffers> kept) noexcept {
    {
      const std::lock_guard lock(mutex_);
      auto& shelf = shelf_of<Buffers>();
      if (shelf.count < shelf.sets.size() && held_ + kept.held <= KEPT_BYTES) {
        held_ += kept.held;
        shelf.sets[shelf.count++] = std::move(kept);
        return;
      }
    }
    // Freed outside the lock. The allocator may keep what a large set
    // touched for itself; it is asked to give it back to the system.
    const bool large = kept.held > KEPT_BYTES / 8;
    kept.buffers.reset();
    if (large) platform::return_free_memory();
  }

  KeptBuffers kept() noexcept {
    const std::lock_guard lock(mutex_);
    return {tapes_.count + passes_.count, held_};
  }

 private:
  template <typename Buffers>
  struct Shelf {
    std::array<Kept<Buffers>, Tape::KEPT_SETS> sets{};
    std::size_t count = 0;
  };

  template <typename Buffers>
  Shelf<Buffers>& shelf_of() noexcept {
    if constexpr (std::is_same_v<Buffers, simdjson::dom::parser>) {
      return tapes_;
    } else {
      return passes_;
    }
  }

  std::mutex mutex_;
  Shelf<simdjson::dom::parser> tapes_;
  Shelf<PassBuffers> passes_;
  std::size_t held_ = 0;
};

// Made on first use and never destroyed, so that a read on a thread still
// running while the process exits never meets a destroyed pool. Null only
// when it could not be made; every read then has buffers of its own.
Pool* pool() noexcept {
  static Pool* const instance = new (std::nothrow) Pool();
  return instance;
}

// At least twice the capacity a set had, so that texts of slowly rising
// sizes do not each pay for new buffers.
std::size_t grown(std::size_t capacity, std::size_t needed) noexcept {
  return std::max(needed, 2 * capacity);
}

thread_local bool tape_on = true;
thread_local std::size_t window_bytes = Pass::WINDOW;
thread_local PathsTaken paths{};

}  // namespace

static_assert(json_access::ReceivedText::READ_AHEAD >= simdjson::SIMDJSON_PADDING,
              "a text with room after it must cover the tape reader's look-ahead");

Tape::Tape(json_access::ReceivedText text) noexcept {
  const std::string_view bytes = text.bytes();
  Pool* const shared = pool();
  if (shared != nullptr) {
    auto kept = shared->take<simdjson::dom::parser>();
    parser_ = std::move(kept.buffers);
    held_ = kept.held;
  }
  if (parser_ == nullptr) {
    held_ = 0;
    parser_ = new_parser(std::max<std::size_t>(bytes.size(), 4096));
  } else if (parser_->capacity() < bytes.size()) {
    if (parser_->allocate(grown(parser_->capacity(), bytes.size()), json_access::MAX_DEPTH) !=
        simdjson::SUCCESS) {
      parser_.reset();
    }
  }
  if (parser_ == nullptr) return;
  // simdjson refuses any byte after the root value but white space, a NUL
  // included. Without room after the text, it copies the text into its own
  // padded buffer first.
  simdjson::dom::element root;
  const bool parsed = parser_->parse(bytes.data(), bytes.size(), !text.room_after()).get(root) ==
                      simdjson::SUCCESS;
  if (parsed) root_ = Value(root);
  // What this read touched, at most: the token positions (4 bytes each), the
  // tape (8 bytes a word: its root word gives the count when the text was
  // read, two words a token at most otherwise), the strings (each at most its
  // text and a length before and a NUL after it) and the copy of the text.
  const std::size_t tokens =
      std::min<std::size_t>(parser_->implementation->n_structural_indexes, bytes.size() + 1);
  const std::size_t words =
      parsed ? static_cast<std::size_t>(parser_->doc.tape[0] & simdjson::internal::JSON_VALUE_MASK) + 1
             : 2 * tokens + 3;
  const std::size_t touched = 4 * tokens + 8 * words + bytes.size() + 3 * tokens +
                              (text.room_after() ? 0 : bytes.size() + PADDING);
  held_ = std::max(held_, touched);
}

Tape::~Tape() {
  Pool* const shared = pool();
  if (shared != nullptr && parser_ != nullptr) shared->give_back(Kept<simdjson::dom::parser>{std::move(parser_), held_});
}

Pass::Pass(json_access::ReceivedText text) noexcept {
  const std::string_view bytes = text.bytes();
  failed_ = true;
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max() - 2 * PADDING) return;
  Pool* const shared = pool();
  if (shared != nullptr) {
    auto kept = shared->take<PassBuffers>();
    buffers_ = std::move(kept.buffers);
    held_ = kept.held;
  }
  if (buffers_ == nullptr) {
    held_ = 0;
    buffers_.reset(new (std::nothrow) PassBuffers());
    if (buffers_ == nullptr) return;
  }
  text_ = bytes.data();
  length_ = bytes.size();
  room_after_ = text.room_after();
  window_size_ = window_bytes;
  failed_ = false;
  // The first window; a text of white space alone has no token.
  if (!next_window(1) || count_ == 0) fail();
}

Pass::~Pass() {
  if (buffers_ == nullptr) return;
  // What this read touched, at most: the token positions of its largest
  // window (4 bytes each, and the block stage 1 writes past the last), the
  // copy of a window and the unescaped strings.
  std::size_t touched = 4 * (most_tokens_ + 64);
  if (copied_) touched += buffers_->copy_size;
  if (unescaped_ != nullptr) {
    touched += static_cast<std::size_t>(unescaped_ - buffers_->unescaped.get()) + PADDING;
  }
  held_ = std::max(held_, touched);
  Pool* const shared = pool();
  if (shared != nullptr) shared->give_back(Kept<PassBuffers>{std::move(buffers_), held_});
}

char Pass::byte_beyond(std::uint32_t token) noexcept {
  if (!reach(token)) return '\0';
  return window_[index_[token - base_]];
}

bool Pass::reach(std::uint32_t token) noexcept {
  while (token - base_ >= count_) {
    if (failed_ || window_start_ + window_length_ >= length_) return false;
    if (!next_window(token - next_ + 1)) return fail();
  }
  return true;
}

namespace {

// Runs stage 1 on `length` bytes at `bytes` (readable for PADDING more).
//
// A pass is built on simdjson's own building blocks: the first stage and
// the unescaping of strings of simdjson::internal::dom_parser_implementation,
// which its DOM and On-Demand readers are made of (public, though under
// "internal", in simdjson 3.0). A newer simdjson must be checked against
// what this file expects of them: token positions relative to the bytes
// given, n_structural_indexes of them, UNCLOSED_STRING for bytes that end
// inside a string, and parse_string stopping at the closing quotation mark.
simdjson::error_code find_tokens(simdjson::internal::dom_parser_implementation& index,
                                 const char* bytes, std::size_t length) noexcept {
  if (index.capacity() < length && index.set_capacity(grown(index.capacity(), length)) !=
                                       simdjson::SUCCESS) {
    return simdjson::MEMALLOC;
  }
  return index.stage1(reinterpret_cast<const std::uint8_t*>(bytes), length,
                      simdjson::stage1_mode::regular);
}

// The last quotation mark in [from, before) not escaped by an odd run of
// backslashes, or `from` when there is none after it.
std::size_t last_unescaped_quote(const char* text, std::size_t from, std::size_t before) noexcept {
  for (std::size_t quote = before - 1; quote > from; --quote) {
    if (text[quote] != '"') continue;
    std::size_t backslash = quote;
    while (backslash > from && text[backslash - 1] == '\\') --backslash;
    if ((quote - backslash) % 2 == 0) return quote;
  }
  return from;
}

// Just after the last comma in (from, before), or `from` when there is none.
std::size_t after_last_comma(const char* text, std::size_t from, std::size_t before) noexcept {
  for (std::size_t at = before - 1; at > from; --at) {
    if (text[at] == ',') return at + 1;
  }
  return from;
}

}  // namespace

// Finds the tokens of the window that starts at the first token not yet
// read, and holds at least `needed` tokens unless it is the last. A window
// other than the last ends where a string starts outside any other string:
// the bytes before it then hold whole tokens only, and stage 1 over them
// alone finds the tokens a pass over the whole text would (it starts outside
// any string, after a whole token or white space). Stage 1 itself tells
// whether a place is outside every string: it refuses a text that ends
// inside one.
bool Pass::next_window(std::uint32_t needed) noexcept {
  if (buffers_->index == nullptr &&
      simdjson::get_active_implementation()->create_dom_parser_implementation(
          std::min(length_, window_size_) + PADDING, json_access::MAX_DEPTH, buffers_->index) !=
          simdjson::SUCCESS) {
    buffers_->index.reset();
    return false;
  }
  auto& index = *buffers_->index;
  const std::uint32_t local = next_ - base_;
  const std::size_t start =
      local < count_ ? window_start_ + index_[local] : window_start_ + window_length_;
  base_ = next_;
  count_ = 0;
  window_start_ = start;
  std::size_t limit = start + window_size_;
  std::size_t end = length_;
  while (limit + PADDING < length_) {
    // A window that ends where the last string in it starts: a key, in the
    // usual case, after a comma or an opening brace.
    std::size_t cut = last_unescaped_quote(text_, start, limit);
    while (cut > start && text_[cut - 1] != ',' && text_[cut - 1] != '{') {
      const std::size_t earlier = last_unescaped_quote(text_, start, cut);
      if (earlier == start || cut - earlier > 4096) break;
      cut = earlier;
    }
    // A window without a string: any comma in it stands outside strings.
    if (cut == start) cut = after_last_comma(text_, start, limit);
    if (cut > start) {
      auto found = find_tokens(index, text_ + start, cut - start);
      if (found == simdjson::UNCLOSED_STRING) {
        // The quotation mark ends a string: the window ends where that
        // string starts.
        cut = last_unescaped_quote(text_, start, cut);
        found = cut > start ? find_tokens(index, text_ + start, cut - start) : simdjson::EMPTY;
      }
      if (found == simdjson::SUCCESS && index.n_structural_indexes >= needed) {
        end = cut;
        break;
      }
      if (found != simdjson::SUCCESS && found != simdjson::EMPTY) return false;
    }
    // A string longer than the window, or none in it: a larger window.
    limit = start + 2 * (limit - start);
  }
  window_length_ = end - start;
  if (end == length_) {
    // The last window; stage 1 and the unescaping read up to PADDING bytes
    // past it, which a text without room after it does not have.
    window_ = text_ + start;
    if (!room_after_) {
      if (buffers_->copy_size < window_length_ + PADDING) {
        const std::size_t size = grown(buffers_->copy_size, window_length_ + PADDING);
        buffers_->copy.reset(new (std::nothrow) std::uint8_t[size]);
        buffers_->copy_size = buffers_->copy ? size : 0;
        if (!buffers_->copy) return false;
      }
      std::memcpy(buffers_->copy.get(), text_ + start, window_length_);
      std::memset(buffers_->copy.get() + window_length_, ' ', PADDING);
      window_ = reinterpret_cast<const char*>(buffers_->copy.get());
      copied_ = true;
    }
    if (find_tokens(index, window_, window_length_) != simdjson::SUCCESS) return false;
  }
  window_ = end == length_ ? window_ : text_ + start;
  index_ = index.structural_indexes.get();
  count_ = index.n_structural_indexes;
  most_tokens_ = std::max<std::size_t>(most_tokens_, count_);
  find_backslash(0);
  return count_ > 0;
}

void Pass::find_backslash(std::size_t from) noexcept {
  const void* found =
      from < window_length_ ? std::memchr(window_ + from, '\\', window_length_ - from) : nullptr;
  next_backslash_ = found != nullptr
                        ? static_cast<std::size_t>(static_cast<const char*>(found) - window_)
                        : window_length_;
}

bool Pass::unescape(std::size_t start, std::size_t end, std::string_view& content) noexcept {
  // Every unescaped string is at most as long as it is in the text, so
  // room for the text (and the look-ahead of the unescaping) holds them all.
  if (unescaped_ == nullptr) {
    if (buffers_->unescaped_size < length_ + PADDING) {
      const std::size_t size = grown(buffers_->unescaped_size, length_ + PADDING);
      buffers_->unescaped.reset(new (std::nothrow) std::uint8_t[size]);
      buffers_->unescaped_size = buffers_->unescaped ? size : 0;
      if (!buffers_->unescaped) return fail();
    }
    unescaped_ = buffers_->unescaped.get();
  }
  std::uint8_t* const written = buffers_->index->parse_string(
      reinterpret_cast<const std::uint8_t*>(window_ + start + 1), unescaped_);
  if (written == nullptr) return fail();
  content = std::string_view(reinterpret_cast<const char*>(unescaped_),
                             static_cast<std::size_t>(written - unescaped_));
  unescaped_ = written;
  find_backslash(end);
  return true;
}

bool Pass::number_at(std::uint32_t token, Number* number) noexcept {
  const char* const first = window_ + start_of(token);
  const char* last = window_ + end_of(token);
  while (last > first && is_white_space(last[-1])) --last;
  // The grammar of a JSON number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  const char* at = first;
  const bool negative = at < last && *at == '-';
  if (negative) ++at;
  const char* const digits = at;
  if (at < last && *at == '0') {
    ++at;
  } else {
    while (at < last && is_digit(*at)) ++at;
    if (at == digits) return false;
  }
  const char* const integer_end = at;
  if (at < last && *at == '.') {
    ++at;
    const char* const fraction = at;
    while (at < last && is_digit(*at)) ++at;
    if (at == fraction) return false;
  }
  bool exponent_negative = false;
  std::size_t exponent = 0;
  if (at < last && (*at == 'e' || *at == 'E')) {
    ++at;
    if (at < last && (*at == '+' || *at == '-')) exponent_negative = *at++ == '-';
    const char* const exponent_digits = at;
    for (; at < last && is_digit(*at); ++at) {
      if (exponent < 100000) exponent = exponent * 10 + static_cast<std::size_t>(*at - '0');
    }
    if (at == exponent_digits) return false;
  }
  if (at != last) return false;
  if (integer_end == last) {
    // An integer: 64 bits or refused (the document reader keeps a longer
    // one as a double, which the document path gives).
    const auto count = static_cast<std::size_t>(last - digits);
    if (number == nullptr && count < (negative ? 19U : 20U)) return true;
    std::uint64_t magnitude = 0;
    for (const char* digit = digits; digit < last; ++digit) {
      const auto value = static_cast<std::uint64_t>(*digit - '0');
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - value) / 10) return false;
      magnitude = magnitude * 10 + value;
    }
    constexpr std::uint64_t smallest = std::uint64_t{1} << 63;
    if (negative && magnitude > smallest) return false;
    if (number == nullptr) return true;
    if (!negative) {
      number->kind = Number::Kind::Unsigned;
      number->unsigned_value = magnitude;
      return true;
    }
    number->kind = Number::Kind::Signed;
    number->signed_value = magnitude == smallest ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(magnitude);
    return true;
  }
  // Below 10^308 whatever its digits: the document reader takes it (a
  // number too small for a double reads as zero there).
  const auto integer_digits = static_cast<std::size_t>(integer_end - digits);
  if (number == nullptr && (exponent_negative ? integer_digits : integer_digits + exponent) <= 307) {
    return true;
  }
  // Correctly rounded, as the document reader's; a number beyond a double's
  // range (which the document reader refuses) or below it (which it reads as
  // zero) is refused here.
  double value = 0;
  const auto [end, error] = std::from_chars(first, last, value);
  if (error != std::errc() || end != last || !std::isfinite(value)) return false;
  if (number != nullptr) {
    number->kind = Number::Kind::Floating;
    number->floating_value = value;
  }
  return true;
}

std::optional<Number> Pass::take_number(Cursor value) noexcept {
  const char lead_byte = lead(value);
  if (lead_byte != '-' && !is_digit(lead_byte)) return std::nullopt;
  Number number;
  if (lead_byte != '-' && lead_byte != '0') {
    // The usual number: an integer of fewer digits than any that could pass
    // 64 bits, right before the next token, read in the same loop that
    // checks it.
    const char* const first = window_ + start_of(next_);
    const char* const last = window_ + end_of(next_);
    if (last - first < 20) {
      std::uint64_t magnitude = 0;
      const char* at = first;
      for (; at < last && is_digit(*at); ++at) {
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(*at - '0');
      }
      if (at == last) {
        number.unsigned_value = magnitude;
        ++next_;
        return number;
      }
    }
  }
  if (!number_at(next_, &number)) {
    fail();
    return std::nullopt;
  }
  ++next_;
  return number;
}

std::optional<bool> Pass::take_boolean(Cursor value) noexcept {
  const char lead_byte = lead(value);
  if (lead_byte != 't' && lead_byte != 'f') return std::nullopt;
  const bool truth = lead_byte == 't';
  if (!literal_at(next_, truth ? "true" : "false")) {
    fail();
    return std::nullopt;
  }
  ++next_;
  return truth;
}

bool Pass::take_null(Cursor value) noexcept {
  if (lead(value) != 'n') return false;
  if (!literal_at(next_, "null")) return fail();
  ++next_;
  return true;
}

void Pass::skip_value() noexcept {
  // The kind of each container opened here, innermost last. (Not an array
  // of char: a store through a char may change any member of the pass, and
  // the compiler would read them all again after each.)
  enum class Open : std::uint8_t { Object, Array };
  std::array<Open, json_access::MAX_DEPTH + 1> opened;  // written before read
  std::size_t open = 0;
  while (true) {
    // A value.
    const char lead = byte_at(next_);
    if (lead == '{' || lead == '[') {
      if (++depth_ > json_access::MAX_DEPTH) {
        fail();
        return;
      }
      ++next_;
      const bool object = lead == '{';
      if (byte_at(next_) == (object ? '}' : ']')) {
        ++next_;
        --depth_;
      } else {
        opened[open++] = object ? Open::Object : Open::Array;
        if (object && !skip_key()) return;
        continue;
      }
    } else {
      if (!skip_scalar(lead)) return;
      ++next_;
    }
    // After a value: the containers it ends, then the next member or element.
    while (true) {
      if (open == 0) return;
      const char separator = byte_at(next_);
      const bool object = opened[open - 1] == Open::Object;
      if (separator == ',') {
        ++next_;
        if (object && !skip_key()) return;
        break;
      }
      if (separator != (object ? '}' : ']')) {
        fail();
        return;
      }
      ++next_;
      --depth_;
      --open;
    }
  }
}

bool Pass::finish() noexcept {
  if (!failed_ && next_ == 0) skip_value();
  if (failed_) return false;
  // Nothing but white space after the root value: no token in this window,
  // nor in what is left of the text.
  return !reach(next_) && !failed_;
}

bool tape_enabled() noexcept { return tape_on; }

DocumentPathOnly::DocumentPathOnly() noexcept : was_enabled_(tape_on) { tape_on = false; }
DocumentPathOnly::~DocumentPathOnly() { tape_on = was_enabled_; }

NarrowWindows::NarrowWindows(std::size_t bytes) noexcept : was_(window_bytes) {
  window_bytes = std::max<std::size_t>(bytes, 1);
}
NarrowWindows::~NarrowWindows() { window_bytes = was_; }

PathsTaken paths_taken() noexcept { return paths; }

KeptBuffers kept_buffers() noexcept {
  Pool* const shared = pool();
  return shared != nullptr ? shared->kept() : KeptBuffers{};
}

namespace detail {
void count_path(std::size_t PathsTaken::* path) noexcept { ++(paths.*path); }
}  // namespace detail

}  // namespace integrations::core::fast_json

namespace integrations::core::json_access {
namespace {

using fast_json::tape_as;
using fast_json::Value;
using simdjson::dom::element_type;

using json_pointer::array_index;
using json_pointer::unescape_token;

}  // namespace

Value member(Value value, std::string_view key) noexcept {
  if (!value.present() || value.type() != element_type::OBJECT) return {};
  // The document keeps the last of duplicate keys; so does this lookup, which
  // therefore looks at every key.
  Value found;
  const auto members = tape_as<simdjson::dom::object>(value.element());
  for (auto at = members.begin(); at != members.end(); ++at) {
    if (at.key_length() == key.size() && at.key() == key) found = Value(at.value());
  }
  return found;
}

Value at_pointer(Value value, std::string_view pointer) noexcept {
  if (!value.present()) return {};
  if (pointer.empty()) return value;
  if (pointer.front() != '/') return {};
  pointer.remove_prefix(1);
  try {
    std::string token;
    while (value.present()) {
      const auto slash = pointer.find('/');
      const std::string_view raw = pointer.substr(0, slash);
      if (!unescape_token(raw, token)) return {};
      if (value.type() == element_type::OBJECT) {
        value = member(value, token);
      } else if (value.type() == element_type::ARRAY) {
        const auto index = array_index(token);
        if (!index) return {};
        simdjson::dom::element found;
        if (tape_as<simdjson::dom::array>(value.element()).at(*index).get(found) !=
            simdjson::SUCCESS) {
          return {};
        }
        value = Value(found);
      } else {
        return {};
      }
      if (slash == std::string_view::npos) return value;
      pointer.remove_prefix(slash + 1);
    }
  } catch (...) {
    // Only allocation can throw here; an unreadable path reads as absent.
  }
  return {};
}

std::optional<std::string_view> text(Value value) noexcept {
  if (!value.present() || value.type() != element_type::STRING) return std::nullopt;
  return tape_as<std::string_view>(value.element());
}

std::optional<fast_json::Elements> array(Value value) noexcept {
  if (!value.present() || value.type() != element_type::ARRAY) return std::nullopt;
  return fast_json::Elements(tape_as<simdjson::dom::array>(value.element()));
}

std::optional<fast_json::Members> object(Value value) noexcept {
  if (!value.present() || value.type() != element_type::OBJECT) return std::nullopt;
  return fast_json::Members(tape_as<simdjson::dom::object>(value.element()));
}

std::optional<bool> boolean(Value value) noexcept {
  if (!value.present() || value.type() != element_type::BOOL) return std::nullopt;
  return tape_as<bool>(value.element());
}

bool is_null(Value value) noexcept {
  return value.present() && value.type() == element_type::NULL_VALUE;
}

std::string_view kind_name(Value value) noexcept {
  if (!value.present()) return "discarded";
  switch (value.type()) {
    case element_type::NULL_VALUE:
      return "null";
    case element_type::BOOL:
      return "boolean";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE:
      return "number";
    case element_type::STRING:
      return "string";
    case element_type::ARRAY:
      return "array";
    case element_type::OBJECT:
      return "object";
  }
  return "discarded";
}

std::string_view kind_name(fast_json::Cursor value) noexcept {
  if (!value.present()) return "discarded";
  switch (value.pass()->lead(value)) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "boolean";
    case 'n':
      return "null";
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return "number";
    default:
      return "discarded";
  }
}

namespace detail {
std::optional<TapeInteger> cursor_integer(fast_json::Cursor value) noexcept {
  if (!value.present()) return std::nullopt;
  const auto number = value.pass()->take_number(value);
  if (!number) return std::nullopt;
  switch (number->kind) {
    case fast_json::Number::Kind::Unsigned:
      return TapeInteger{true, 0, number->unsigned_value};
    case fast_json::Number::Kind::Signed:
      return TapeInteger{false, number->signed_value, 0};
    case fast_json::Number::Kind::Floating:
      break;
  }
  return std::nullopt;
}
}  // namespace detail

Json to_document(fast_json::Cursor value) {
  if (!value.present()) return Json(Json::value_t::discarded);
  fast_json::Pass& pass = *value.pass();
  const std::string_view kind = kind_name(value);
  if (kind == "object") {
    Json members = Json::object();
    auto& map = members.get_ref<Json::object_t&>();
    for_each_member(value, [&map](std::string_view key, fast_json::Cursor item) {
      map.insert_or_assign(std::string(key), to_document(item));
    });
    return members;
  }
  if (kind == "array") {
    Json list = Json::array();
    auto& elements = list.get_ref<Json::array_t&>();
    for_each_element(value, [&elements](fast_json::Cursor item) {
      elements.push_back(to_document(item));
    });
    return list;
  }
  if (const auto content = pass.take_string(value)) return Json(std::string(*content));
  if (const auto truth = pass.take_boolean(value)) return Json(*truth);
  if (pass.take_null(value)) return Json(nullptr);
  if (const auto number = pass.take_number(value)) {
    switch (number->kind) {
      case fast_json::Number::Kind::Unsigned:
        return Json(number->unsigned_value);
      case fast_json::Number::Kind::Signed:
        // Negative, or -0: the document stores both as signed.
        return Json(number->signed_value);
      case fast_json::Number::Kind::Floating:
        return Json(number->floating_value);
    }
  }
  // A fault in the text: the pass has failed, and what is made here is dropped.
  return Json(Json::value_t::discarded);
}

Json to_document(Value value) {
  if (!value.present()) return Json(Json::value_t::discarded);
  const auto element = value.element();
  switch (element.type()) {
    case element_type::NULL_VALUE:
      return Json(nullptr);
    case element_type::BOOL:
      return Json(tape_as<bool>(element));
    case element_type::INT64: {
      const std::int64_t number = tape_as<std::int64_t>(element);
      // The document stores non-negative integers as unsigned.
      if (number >= 0) return Json(static_cast<std::uint64_t>(number));
      return Json(number);
    }
    case element_type::UINT64:
      return Json(tape_as<std::uint64_t>(element));
    case element_type::DOUBLE:
      return Json(tape_as<double>(element));
    case element_type::STRING:
      return Json(std::string(tape_as<std::string_view>(element)));
    case element_type::ARRAY: {
      Json list = Json::array();
      auto& elements = list.get_ref<Json::array_t&>();
      const auto source = tape_as<simdjson::dom::array>(element);
      elements.reserve(source.size());
      for (const auto item : source) elements.push_back(to_document(Value(item)));
      return list;
    }
    case element_type::OBJECT: {
      Json members = Json::object();
      auto& map = members.get_ref<Json::object_t&>();
      for (const auto [key, item] : tape_as<simdjson::dom::object>(element)) {
        map.insert_or_assign(std::string(key), to_document(Value(item)));
      }
      return members;
    }
  }
  return Json(Json::value_t::discarded);
}

}  // namespace integrations::core::json_access

#endif  // INTEGRATIONS_NO_FAST_READER
