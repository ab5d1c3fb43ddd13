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
  std::unique_ptr<std::uint8_t[]> copy;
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
  auto& index = buffers_->index;
  if (index == nullptr) {
    if (simdjson::get_active_implementation()->create_dom_parser_implementation(
            std::max<std::size_t>(bytes.size(), 4096), json_access::MAX_DEPTH, index) !=
        simdjson::SUCCESS) {
      index.reset();
      return;
    }
  } else if (index->capacity() < bytes.size()) {
    if (index->set_capacity(grown(index->capacity(), bytes.size())) != simdjson::SUCCESS) {
      index.reset();
      return;
    }
  }
  const char* at = bytes.data();
  if (!text.room_after()) {
    // Stage 1 reads whole blocks: a text without room after it is copied.
    if (buffers_->copy_size < bytes.size() + PADDING) {
      const std::size_t size = grown(buffers_->copy_size, bytes.size() + PADDING);
      buffers_->copy.reset(new (std::nothrow) std::uint8_t[size]);
      buffers_->copy_size = buffers_->copy ? size : 0;
      if (!buffers_->copy) return;
    }
    std::memcpy(buffers_->copy.get(), bytes.data(), bytes.size());
    std::memset(buffers_->copy.get() + bytes.size(), ' ', PADDING);
    at = reinterpret_cast<const char*>(buffers_->copy.get());
  }
  if (index->stage1(reinterpret_cast<const std::uint8_t*>(at), bytes.size(),
                    simdjson::stage1_mode::regular) != simdjson::SUCCESS) {
    return;
  }
  text_ = at;
  length_ = bytes.size();
  index_ = index->structural_indexes.get();
  count_ = index->n_structural_indexes;
  find_backslash(0);
  failed_ = count_ == 0;
}

Pass::~Pass() {
  if (buffers_ == nullptr) return;
  // What this read touched, at most: the token positions (4 bytes each, and
  // the block stage 1 writes past the last), the copy of the text and the
  // unescaped strings.
  std::size_t touched = 4 * (static_cast<std::size_t>(count_) + 64);
  if (text_ != nullptr && text_ == reinterpret_cast<const char*>(buffers_->copy.get())) {
    touched += length_ + PADDING;
  }
  if (unescaped_ != nullptr) {
    touched += static_cast<std::size_t>(unescaped_ - buffers_->unescaped.get()) + PADDING;
  }
  held_ = std::max(held_, touched);
  Pool* const shared = pool();
  if (shared != nullptr) shared->give_back(Kept<PassBuffers>{std::move(buffers_), held_});
}

void Pass::find_backslash(std::size_t from) noexcept {
  const void* found = from < length_ ? std::memchr(text_ + from, '\\', length_ - from) : nullptr;
  next_backslash_ = found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - text_)
                                     : length_;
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
      reinterpret_cast<const std::uint8_t*>(text_ + start + 1), unescaped_);
  if (written == nullptr) return fail();
  content = std::string_view(reinterpret_cast<const char*>(unescaped_),
                             static_cast<std::size_t>(written - unescaped_));
  unescaped_ = written;
  find_backslash(end);
  return true;
}

bool Pass::literal_at(std::uint32_t token, std::string_view literal) const noexcept {
  const std::size_t start = index_[token];
  std::size_t end = end_of(token);
  while (end > start && is_white_space(text_[end - 1])) --end;
  return std::string_view(text_ + start, end - start) == literal;
}

bool Pass::number_at(std::uint32_t token, Number& number) noexcept {
  const char* const first = text_ + index_[token];
  const char* last = text_ + end_of(token);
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
  if (at < last && (*at == 'e' || *at == 'E')) {
    ++at;
    if (at < last && (*at == '+' || *at == '-')) ++at;
    const char* const exponent = at;
    while (at < last && is_digit(*at)) ++at;
    if (at == exponent) return false;
  }
  if (at != last) return false;
  if (integer_end == last) {
    // An integer: 64 bits or refused (the document reader keeps a longer
    // one as a double, which the document path gives).
    std::uint64_t magnitude = 0;
    for (const char* digit = digits; digit < last; ++digit) {
      const auto value = static_cast<std::uint64_t>(*digit - '0');
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - value) / 10) return false;
      magnitude = magnitude * 10 + value;
    }
    if (!negative) {
      number.kind = Number::Kind::Unsigned;
      number.unsigned_value = magnitude;
      return true;
    }
    constexpr std::uint64_t smallest = std::uint64_t{1} << 63;
    if (magnitude > smallest) return false;
    number.kind = Number::Kind::Signed;
    number.signed_value =
        magnitude == smallest ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    return true;
  }
  // Correctly rounded, as the document reader's; beyond a double's range
  // (which the document reader refuses, or reads as zero) it is refused.
  double value = 0;
  const auto [end, error] = std::from_chars(first, last, value);
  if (error != std::errc() || end != last || !std::isfinite(value)) return false;
  number.kind = Number::Kind::Floating;
  number.floating_value = value;
  return true;
}

std::optional<Number> Pass::take_number(Cursor value) noexcept {
  const char lead_byte = lead(value);
  if (lead_byte != '-' && !is_digit(lead_byte)) return std::nullopt;
  Number number;
  if (!number_at(next_, number)) {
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
  // The closing byte of each container opened here, innermost last.
  std::array<char, json_access::MAX_DEPTH + 1> closes{};
  std::size_t open = 0;
  std::string_view ignored;
  Number number;
value:
  switch (byte_at(next_)) {
    case '{':
    case '[': {
      const char close = byte_at(next_) == '{' ? '}' : ']';
      if (++depth_ > json_access::MAX_DEPTH) {
        fail();
        return;
      }
      closes[open++] = close;
      ++next_;
      if (byte_at(next_) == close) {
        ++next_;
        --depth_;
        --open;
        goto after;
      }
      if (close == ']') goto value;
      goto member;
    }
    case '"':
      if (!string_at(next_, ignored)) return;
      ++next_;
      goto after;
    case 't':
      if (!literal_at(next_, "true")) break;
      ++next_;
      goto after;
    case 'f':
      if (!literal_at(next_, "false")) break;
      ++next_;
      goto after;
    case 'n':
      if (!literal_at(next_, "null")) break;
      ++next_;
      goto after;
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
      if (!number_at(next_, number)) break;
      ++next_;
      goto after;
    default:
      break;
  }
  fail();
  return;
member:
  if (!key(ignored)) return;
  goto value;
after:
  if (open == 0) return;
  if (byte_at(next_) == ',') {
    ++next_;
    if (closes[open - 1] == '}') goto member;
    goto value;
  }
  if (byte_at(next_) != closes[open - 1]) {
    fail();
    return;
  }
  ++next_;
  --depth_;
  --open;
  goto after;
}

bool Pass::finish() noexcept {
  if (!failed_ && next_ == 0) skip_value();
  return !failed_ && next_ == count_;
}

bool tape_enabled() noexcept { return tape_on; }

DocumentPathOnly::DocumentPathOnly() noexcept : was_enabled_(tape_on) { tape_on = false; }
DocumentPathOnly::~DocumentPathOnly() { tape_on = was_enabled_; }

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
