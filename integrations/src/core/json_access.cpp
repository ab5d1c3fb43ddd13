#include "core/json_access.hpp"

#include <charconv>
#include <cstring>

#include "core/text.hpp"

namespace integrations::core::json_access {
namespace {

// Depth of the deepest container in `text`, counting only brackets outside
// strings. Stops early once the bound is passed.
//
// A string is skipped with memchr to its closing quotation mark, the first
// one not escaped by an odd run of backslashes, rather than byte by byte: the
// byte loop cost about a tenth of the parse that follows on answers carrying
// long texts and on the small indented issue bodies.
bool nested_deeper_than(std::string_view text, std::size_t bound) noexcept {
  std::size_t depth = 0;
  const char* at = text.data();
  const char* const end = at + text.size();
  while (at < end) {
    const char character = *at++;
    if (character == '"') {
      while (true) {
        const auto* quote =
            static_cast<const char*>(std::memchr(at, '"', static_cast<std::size_t>(end - at)));
        if (quote == nullptr) return false;  // the rest is inside an unclosed string
        const char* backslashes = quote;
        while (backslashes > at && backslashes[-1] == '\\') --backslashes;
        at = quote + 1;
        if ((quote - backslashes) % 2 == 0) break;
      }
    } else if (character == '[' || character == '{') {
      if (++depth > bound) return true;
    } else if ((character == ']' || character == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// The reader's messages start with an internal id such as
// "[json.exception.parse_error.101] "; the rest is the description.
std::string describe(const nlohmann::json::exception& error) {
  std::string_view message = error.what();
  if (message.starts_with("[json.exception.")) {
    if (const auto end = message.find("] "); end != std::string_view::npos) {
      message.remove_prefix(end + 2);
    }
  }
  // The reader quotes the offending bytes, which may be ill-formed UTF-8.
  return text::valid_utf8(message);
}

// Decodes one reference token of a JSON Pointer ("~1" is "/", "~0" is "~").
// Returns false for a "~" followed by anything else.
bool unescape_token(std::string_view token, std::string& out) {
  out.clear();
  for (std::size_t index = 0; index < token.size(); ++index) {
    if (token[index] != '~') {
      out.push_back(token[index]);
      continue;
    }
    if (index + 1 >= token.size()) return false;
    const char next = token[++index];
    if (next == '0') {
      out.push_back('~');
    } else if (next == '1') {
      out.push_back('/');
    } else {
      return false;
    }
  }
  return true;
}

std::optional<std::size_t> array_index(std::string_view token) noexcept {
  if (token.empty() || (token.size() > 1 && token.front() == '0')) return std::nullopt;
  std::size_t index = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), index);
  if (error != std::errc{} || end != token.data() + token.size()) return std::nullopt;
  return index;
}

}  // namespace

std::expected<Json, std::string> parse(std::string_view text) {
  if (nested_deeper_than(text, MAX_DEPTH)) {
    return std::unexpected("document nested deeper than " + std::to_string(MAX_DEPTH) +
                           " levels");
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(describe(error));
  } catch (const std::exception& error) {
    return std::unexpected(text::valid_utf8(error.what()));
  }
}

const Json* member(const Json* value, std::string_view key) noexcept {
  if (value == nullptr || !value->is_object()) return nullptr;
  const auto& members = value->get_ref<const Json::object_t&>();
  const auto found = members.find(key);
  return found == members.end() ? nullptr : &found->second;
}

const Json* at_pointer(const Json* value, std::string_view pointer) noexcept {
  if (value == nullptr) return nullptr;
  if (pointer.empty()) return value;
  if (pointer.front() != '/') return nullptr;
  pointer.remove_prefix(1);
  try {
    std::string token;
    while (value != nullptr) {
      const auto slash = pointer.find('/');
      const std::string_view raw = pointer.substr(0, slash);
      if (!unescape_token(raw, token)) return nullptr;
      if (value->is_object()) {
        value = member(value, token);
      } else if (value->is_array()) {
        const auto index = array_index(token);
        const auto& elements = value->get_ref<const Json::array_t&>();
        if (!index || *index >= elements.size()) return nullptr;
        value = &elements[*index];
      } else {
        return nullptr;
      }
      if (slash == std::string_view::npos) return value;
      pointer.remove_prefix(slash + 1);
    }
  } catch (...) {
    // Only allocation can throw here; an unreadable path reads as absent.
  }
  return nullptr;
}

std::optional<std::string_view> text(const Json* value) noexcept {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_ref<const Json::string_t&>());
}

const Json::array_t* array(const Json* value) noexcept {
  if (value == nullptr || !value->is_array()) return nullptr;
  return &value->get_ref<const Json::array_t&>();
}

const Json::object_t* object(const Json* value) noexcept {
  if (value == nullptr || !value->is_object()) return nullptr;
  return &value->get_ref<const Json::object_t&>();
}

std::optional<bool> boolean(const Json* value) noexcept {
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

bool is_null(const Json* value) noexcept { return value != nullptr && value->is_null(); }

std::string_view kind_name(const Json& value) noexcept {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::binary:
      return "binary";
    case Json::value_t::discarded:
      break;
  }
  return "discarded";
}

}  // namespace integrations::core::json_access

// The cases below are compiled only into the test executable.
#ifndef DOCTEST_CONFIG_DISABLE

#include "test_support.hpp"

namespace integrations::core::json_access::tests {

TEST_CASE("core::json_access::tests::member_lookup_yields_absent_outside_objects") {
  const auto document = parse(R"({"object": {"key": 1}, "array": [1], "text": "key", "null": null})");
  REQUIRE_VALUE(document, "should parse");
  for (const char* container : {"array", "text", "null"}) {
    CAPTURE(container);
    const Json* value = member(*document, container);
    REQUIRE(value != nullptr);
    CHECK(member(value, "key") == nullptr);
    CHECK_FALSE(text(member(value, "key")).has_value());
  }
  CHECK(member(nullptr, "key") == nullptr);
  const Json* null_member = member(*document, "null");
  CHECK(is_null(null_member));
  CHECK_FALSE(text(null_member).has_value());
  CHECK_FALSE(is_null(member(*document, "missing")));
}

TEST_CASE("core::json_access::tests::pointer_lookup_follows_rfc_6901") {
  const auto document = parse(R"({"data": {"items": [{"id": "a"}, {"id": "b"}], "a/b": 1, "m~n": 2,
                                  "": 3, "null": null}})");
  REQUIRE_VALUE(document, "should parse");
  struct Case {
    const char* pointer;
    std::optional<std::string> expected;  // dump() of the value, or absent
  };
  const Case cases[] = {
      {"/data/items/1/id", R"("b")"},
      {"/data/items/0", R"({"id":"a"})"},
      {"/data/a~1b", "1"},
      {"/data/m~0n", "2"},
      {"/data/", "3"},
      {"/data/missing/items", std::nullopt},
      {"/data/null/items", std::nullopt},
      {"/data/items/01", std::nullopt},
      {"/data/items/-", std::nullopt},
      {"/data/items/2", std::nullopt},
      {"/data/items/+1", std::nullopt},
      {"/data/items/ 1", std::nullopt},
      {"/data/items/99999999999999999999999", std::nullopt},
      {"/data/items/0/id/x", std::nullopt},
      {"/data/m~2n", std::nullopt},
      {"data", std::nullopt},
  };
  for (const auto& [pointer, expected] : cases) {
    CAPTURE(pointer);
    const Json* value = at_pointer(*document, pointer);
    CHECK((value == nullptr ? std::nullopt : std::optional<std::string>(value->dump())) == expected);
  }
  CHECK(at_pointer(*document, "") == &*document);
}

TEST_CASE("core::json_access::tests::typed_reads_accept_only_the_exact_kind") {
  const auto document = parse(R"({"u": 4294967295, "big": 4294967296, "neg": -1, "frac": 1.5,
                                  "whole_float": 1.0, "exp": 1e0, "text": "1", "t": true, "huge": 18446744073709551616})");
  REQUIRE_VALUE(document, "should parse");
  auto u32 = [&](const char* key) { return integer<std::uint32_t>(member(*document, key)); };
  CHECK(u32("u") == std::optional<std::uint32_t>(4294967295u));
  for (const char* refused : {"big", "neg", "frac", "whole_float", "exp", "text", "t", "huge", "missing"}) {
    CAPTURE(refused);
    CHECK_FALSE(u32(refused).has_value());
  }
  CHECK(integer<std::int32_t>(member(*document, "neg")) == std::optional<std::int32_t>(-1));
  CHECK(clamped_integer<std::int32_t>(member(*document, "big")) == std::optional<std::int32_t>(INT32_MAX));
  const Json very_negative = -99999999999;
  CHECK(clamped_integer<std::int32_t>(&very_negative) == std::optional<std::int32_t>(INT32_MIN));
  CHECK_FALSE(clamped_integer<std::int32_t>(member(*document, "frac")).has_value());
  CHECK(boolean(member(*document, "t")) == std::optional<bool>(true));
  CHECK_FALSE(boolean(member(*document, "text")).has_value());
  CHECK(text(member(*document, "text")) == std::optional<std::string_view>("1"));
  CHECK(array(member(*document, "text")) == nullptr);
  // A document built in code stores positive numbers as signed integers.
  const Json built = {{"n", 7}};
  CHECK(integer<std::uint32_t>(member(built, "n")) == std::optional<std::uint32_t>(7u));
}

TEST_CASE("core::json_access::tests::parse_errors_describe_the_fault_in_valid_utf8") {
  const auto trailing_comma = parse("{\n  \"a\": 1,\n}");
  REQUIRE_ERROR(trailing_comma, "expected error");
  CHECK(trailing_comma.error().starts_with("parse error at line 3, column 1"));

  const auto bad_bytes = parse("\"\xff\xfe\"");
  REQUIRE_ERROR(bad_bytes, "expected error");
  CHECK(text::valid_utf8(bad_bytes.error()) == bad_bytes.error());

  REQUIRE_ERROR(parse(""), "empty text is not JSON");
}

TEST_CASE("core::json_access::tests::parse_refuses_documents_nested_beyond_the_bound") {
  const std::string at_bound = std::string(MAX_DEPTH, '[') + std::string(MAX_DEPTH, ']');
  REQUIRE_VALUE(parse(at_bound), "a document at the bound should parse");
  const std::string too_deep = "[" + at_bound + "]";
  const auto refused = parse(too_deep);
  REQUIRE_ERROR(refused, "expected error");
  CHECK(refused.error() == "document nested deeper than 256 levels");
  // Brackets inside strings do not count.
  REQUIRE_VALUE(parse("\"" + std::string(1000, '[') + "\\\"\""), "brackets in a string should parse");
  // A far deeper document is refused quickly and without exhausting the stack.
  REQUIRE_ERROR(parse(std::string(1'000'000, '[')), "expected error");
}

TEST_CASE("core::json_access::tests::depth_bound_knows_where_each_string_ends") {
  // One level beyond the bound, as text inside a string or as brackets.
  const std::string open(MAX_DEPTH + 1, '[');
  const std::string close(MAX_DEPTH + 1, ']');
  struct Case {
    std::string text;
    bool refused;
  };
  const Case cases[] = {
      // An escaped quotation mark does not end the string: the brackets are text.
      {R"(["\")" + open + R"("])", false},
      {R"(["\\\")" + open + R"("])", false},
      // An escaped backslash does not escape the quotation mark after it.
      {R"(["\\", )" + open + close + "]", true},
      {R"(["\\\\", )" + open + close + "]", true},
      {R"({"a\"b": "c\\", "d": )" + open + close + "}", true},
  };
  for (const auto& [text, refused] : cases) {
    CAPTURE(text);
    const auto result = parse(text);
    if (refused) {
      REQUIRE_ERROR(result, "expected error");
      CHECK(result.error() == "document nested deeper than 256 levels");
    } else {
      REQUIRE_VALUE(result, "should parse");
    }
  }
}

}  // namespace integrations::core::json_access::tests

#endif  // DOCTEST_CONFIG_DISABLE
