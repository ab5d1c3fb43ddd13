#include "integrations/core/internal/fast_json.hpp"

#include "integrations/core/internal/json_pointer.hpp"

#ifndef INTEGRATIONS_NO_FAST_READER

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <mutex>
#include <new>

namespace integrations::core::fast_json {
namespace {

// A parser whose tape stops at the library's nesting bound: simdjson counts
// the same containers as json_access, so a text it reads is never deeper
// than json_access::MAX_DEPTH.
std::unique_ptr<simdjson::dom::parser> new_parser(std::size_t capacity) noexcept {
  auto parser = std::unique_ptr<simdjson::dom::parser>(new (std::nothrow) simdjson::dom::parser());
  if (parser == nullptr) return nullptr;
  if (parser->allocate(capacity, json_access::MAX_DEPTH) != simdjson::SUCCESS) return nullptr;
  return parser;
}

// The idle sets of buffers (parsers) that reads take and give back.
class Pool {
 public:
  std::unique_ptr<simdjson::dom::parser> take() noexcept {
    const std::lock_guard lock(mutex_);
    if (count_ == 0) return nullptr;
    return std::move(idle_[--count_]);
  }

  void give_back(std::unique_ptr<simdjson::dom::parser> parser) noexcept {
    {
      const std::lock_guard lock(mutex_);
      if (count_ < idle_.size()) {
        idle_[count_++] = std::move(parser);
        return;
      }
    }
    parser.reset();  // a set beyond what is kept, freed outside the lock
  }

 private:
  std::mutex mutex_;
  std::array<std::unique_ptr<simdjson::dom::parser>, Tape::KEPT_SETS> idle_{};
  std::size_t count_ = 0;
};

// Made on first use and never destroyed, so that a read on a thread still
// running while the process exits never meets a destroyed pool. Null only
// when it could not be made; every read then has buffers of its own.
Pool* pool() noexcept {
  static Pool* const instance = new (std::nothrow) Pool();
  return instance;
}

thread_local bool tape_on = true;

}  // namespace

static_assert(json_access::ReceivedText::READ_AHEAD >= simdjson::SIMDJSON_PADDING,
              "a text with room after it must cover the tape reader's look-ahead");

Tape::Tape(json_access::ReceivedText text) noexcept {
  const std::string_view bytes = text.bytes();
  Pool* const shared = pool();
  if (shared != nullptr && bytes.size() <= REUSED_LIMIT) {
    pooled_ = true;
    parser_ = shared->take();
    if (parser_ == nullptr) {
      parser_ = new_parser(std::max<std::size_t>(bytes.size(), 4096));
    } else if (parser_->capacity() < bytes.size()) {
      // Grown at least twofold, so that texts of slowly rising sizes do not
      // each pay for new buffers.
      const std::size_t grown =
          std::min(REUSED_LIMIT, std::max(bytes.size(), 2 * parser_->capacity()));
      if (parser_->allocate(grown, json_access::MAX_DEPTH) != simdjson::SUCCESS) parser_.reset();
    }
  } else {
    parser_ = new_parser(bytes.size());
  }
  if (parser_ == nullptr) return;
  // simdjson refuses any byte after the root value but white space, a NUL
  // included. Without room after the text, it copies the text into its own
  // padded buffer first.
  simdjson::dom::element root;
  if (parser_->parse(bytes.data(), bytes.size(), !text.room_after()).get(root) ==
      simdjson::SUCCESS) {
    root_ = Value(root);
  }
}

Tape::~Tape() {
  if (pooled_ && parser_ != nullptr) pool()->give_back(std::move(parser_));
}

bool tape_enabled() noexcept { return tape_on; }

DocumentPathOnly::DocumentPathOnly() noexcept : was_enabled_(tape_on) { tape_on = false; }
DocumentPathOnly::~DocumentPathOnly() { tape_on = was_enabled_; }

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
