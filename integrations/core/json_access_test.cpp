/*
 * Tests the JSON reading rules: lookups that give nullptr outside the right kind, typed reads that
 * take only an exact kind within range, parse errors kept as valid UTF-8, refusal of any byte
 * after the value (a NUL included), and the nesting bound with its skipping of strings. Each case
 * parses a literal with parse() and checks it with REQUIRE_VALUE or REQUIRE_ERROR before looking
 * inside, so a failed parse stops the case instead of dereferencing an error.
 */
#include "integrations/core/json_access.hpp"

#include <charconv>
#include <cstring>

#include "integrations/core/text.hpp"
#include "integrations/testing/test_support.hpp"

namespace integrations::core::json_access::tests {

TEST_CASE("core::json_access::tests::member_lookup_yields_absent_outside_objects") {
  const auto document =
      parse(R"({"object": {"key": 1}, "array": [1], "text": "key", "null": null})");
  REQUIRE_VALUE(document, "should parse");
  // Each of these members exists, but none is an object, so member() on it gives nullptr, and
  // text() of that nullptr gives nullopt.
  for (const char* container : {"array", "text", "null"}) {
    CAPTURE(container);
    const Json* value = member(*document, container);
    REQUIRE(value != nullptr);
    CHECK(member(value, "key") == nullptr);
    CHECK_FALSE(text(member(value, "key")).has_value());
  }
  CHECK(member(nullptr, "key") == nullptr);
  // A member holding null gives a pointer to that null, which is_null() tells apart from a missing
  // member's nullptr.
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
  // "~1" reads as "/" and "~0" as "~"; "/data/" ends in an empty token, the key "". Array indices
  // with a leading zero, sign, space or "-", or past the end, are refused, as are a step into a
  // string, the unknown escape "~2" and a pointer without a leading slash.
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
    // dump() gives the compact form, so a match checks both that the value was found and that it
    // is the right one.
    CHECK((value == nullptr ? std::nullopt : std::optional<std::string>(value->dump())) ==
          expected);
  }
  // The empty pointer gives back the very pointer passed in, not a copy.
  CHECK(at_pointer(*document, "") == &*document);
}

TEST_CASE("core::json_access::tests::typed_reads_accept_only_the_exact_kind") {
  // 4294967295 is the largest uint32 and "big" is one more. "huge" is 2^64, past uint64, so the
  // reader keeps it as a floating number. 1.0 and 1e0 are floats too, so every integer read
  // refuses them.
  const auto document = parse(R"({"u": 4294967295, "big": 4294967296, "neg": -1, "frac": 1.5,
                                  "whole_float": 1.0, "exp": 1e0, "text": "1", "t": true, "huge": 18446744073709551616})");
  REQUIRE_VALUE(document, "should parse");
  auto u32 = [&](const char* key) { return integer<std::uint32_t>(member(*document, key)); };
  CHECK(u32("u") == std::optional<std::uint32_t>(4294967295u));
  for (const char* refused :
       {"big", "neg", "frac", "whole_float", "exp", "text", "t", "huge", "missing"}) {
    CAPTURE(refused);
    CHECK_FALSE(u32(refused).has_value());
  }
  CHECK(integer<std::int32_t>(member(*document, "neg")) == std::optional<std::int32_t>(-1));
  // 4294967296 arrives as unsigned and exceeds INT32_MAX, so it is clamped to INT32_MAX.
  CHECK(clamped_integer<std::int32_t>(member(*document, "big")) ==
        std::optional<std::int32_t>(INT32_MAX));
  const Json very_negative = -99999999999;
  // -99999999999 is stored signed. integer<int32_t> refuses it, and since it is negative,
  // clamped_integer gives INT32_MIN.
  CHECK(clamped_integer<std::int32_t>(&very_negative) == std::optional<std::int32_t>(INT32_MIN));
  CHECK_FALSE(clamped_integer<std::int32_t>(member(*document, "frac")).has_value());
  CHECK(boolean(member(*document, "t")) == std::optional<bool>(true));
  CHECK_FALSE(boolean(member(*document, "text")).has_value());
  CHECK(text(member(*document, "text")) == std::optional<std::string_view>("1"));
  CHECK(array(member(*document, "text")) == nullptr);
  // A document built in code stores positive numbers as signed integers.
  const Json built = {{"n", 7}};
  // The 7 is stored as a signed integer; the unsigned read accepts it because it is not negative
  // and fits.
  CHECK(integer<std::uint32_t>(member(built, "n")) == std::optional<std::uint32_t>(7u));
}

TEST_CASE("core::json_access::tests::parse_errors_describe_the_fault_in_valid_utf8") {
  const auto trailing_comma = parse("{\n  \"a\": 1,\n}");
  REQUIRE_ERROR(trailing_comma, "expected error");
  CHECK(trailing_comma.error().starts_with("parse error at line 3, column 1"));

  const auto bad_bytes = parse("\"\xff\xfe\"");
  REQUIRE_ERROR(bad_bytes, "expected error");
  // The quoted bytes 0xFF 0xFE are not UTF-8; a second pass through valid_utf8 changes nothing, so
  // the first one already repaired the message.
  CHECK(text::valid_utf8(bad_bytes.error()) == bad_bytes.error());

  REQUIRE_ERROR(parse(""), "empty text is not JSON");
}

TEST_CASE("core::json_access::tests::parse_refuses_anything_after_the_value_a_nul_byte_included") {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string error;  // empty: the text is one JSON value
  };
  const std::string after = ": syntax error while parsing value - invalid literal; last read: "
                            "'<U+0000>'; expected end of input";
  const Case cases[] = {
      {"123\0"s, "parse error at line 1, column 4" + after},
      {"123\0garbage"s, "parse error at line 1, column 4" + after},
      {"{\"a\":1}\0{\"b\":2}"s, "parse error at line 1, column 8" + after},
      {"{\"comments\":[]}\n \0garbage"s, "parse error at line 2, column 2" + after},
      {"\"text\" \r\n\t\0"s, "parse error at line 2, column 2" + after},
      // The other bytes after a value were always refused, by the reader itself.
      {"123 x", "parse error at line 1, column 5: syntax error while parsing value - invalid "
                "literal; last read: '123 x'; expected end of input"},
      // A NUL before or inside the value ends the text early; an escaped one is text.
      {"[1,\0 2]"s, "parse error at line 1, column 4: syntax error while parsing value - "
                     "unexpected end of input; expected '[', '{', or a literal"},
      {"\0 1"s, "parse error at line 1, column 1: syntax error while parsing value - unexpected "
                 "end of input; expected '[', '{', or a literal"},
      {"\"a\\u0000b\" \n", ""},
      {"{\"a\":1} \t\r\n", ""},
  };
  for (const auto& [text, error] : cases) {
    CAPTURE(text);
    const auto result = parse(text);
    if (error.empty()) {
      REQUIRE_VALUE(result, "should parse");
    } else {
      REQUIRE_ERROR(result, "expected error");
      CHECK(result.error() == error);
    }
  }
}

TEST_CASE("core::json_access::tests::parse_refuses_documents_nested_beyond_the_bound") {
  // 256 opening brackets reach a depth equal to MAX_DEPTH, which passes. Refusal needs a depth
  // above the bound, so one more bracket is refused.
  const std::string at_bound = std::string(MAX_DEPTH, '[') + std::string(MAX_DEPTH, ']');
  REQUIRE_VALUE(parse(at_bound), "a document at the bound should parse");
  const std::string too_deep = "[" + at_bound + "]";
  const auto refused = parse(too_deep);
  REQUIRE_ERROR(refused, "expected error");
  CHECK(refused.error() == "document nested deeper than 256 levels");
  // Brackets inside strings do not count.
  REQUIRE_VALUE(parse("\"" + std::string(1000, '[') + "\\\"\""),
                "brackets in a string should parse");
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
  // A quotation mark ends the string only after an even run of backslashes. One or three
  // backslashes keep the brackets as text. Two or four end the string, so the brackets after it
  // count and reach 257.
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
      // The depth check runs before the reader, so its fixed message is the whole error.
      REQUIRE_ERROR(result, "expected error");
      CHECK(result.error() == "document nested deeper than 256 levels");
    } else {
      REQUIRE_VALUE(result, "should parse");
    }
  }
}

}  // namespace integrations::core::json_access::tests
